// The loop of one batch: starting items in its slots and in those of the
// batches named ahead, driving libcurl, and its end.

#include <algorithm>

#include "getter/batch_state.h"
#include "util/interrupt.h"

#ifndef VNTL_HTTP2_CONNECTIONS
#define VNTL_HTTP2_CONNECTIONS 1
#endif

namespace getter {
namespace {

// HTTP/2 connections to one service that carry the transfers in flight.
constexpr std::size_t kHttp2Connections = VNTL_HTTP2_CONNECTIONS;
// libcurl's own limit of streams on one connection.
constexpr long kDefaultStreams = 100;

}  // namespace

using namespace batching;

void Batch::Impl::fillSlots(std::size_t limit) {
  if (probing) return fillProbe();
  while (active.size() < std::min(limit, slots)) {
    auto now = Clock::now();
    auto due = std::min_element(waiting.begin(), waiting.end(),
                                [](Item* a, Item* b) { return a->wakeAt < b->wakeAt; });
    if (due != waiting.end() && (*due)->wakeAt <= now) {
      Item* item = *due;
      waiting.erase(due);
      launch(*item, Step::Get);
      continue;
    }
    if (next >= downloads.size()) break;
    std::size_t i = next++;
    startItem(live.emplace_back(), downloads[i]);
  }
  sweep();
}

void Batch::Impl::fillProbe() {
  if (probe == nullptr && !waiting.empty()) {
    probe = *std::min_element(waiting.begin(), waiting.end(),
                              [](Item* a, Item* b) { return a->wakeAt < b->wakeAt; });
  }
  if (probe == nullptr) {
    while (probe == nullptr && next < downloads.size()) {
      Item& item = live.emplace_back();
      startItem(item, downloads[next++]);
      if (!item.done) probe = &item;
    }
  } else if (auto it = std::find(waiting.begin(), waiting.end(), probe);
             it != waiting.end() && probe->wakeAt <= Clock::now()) {
    waiting.erase(it);
    launch(*probe, Step::Get);
  }
  sweep();
}

void Batch::Impl::sweep() {
  live.remove_if([](const Item& item) { return item.done; });
}

void Batch::Impl::stopAll() {
  stopping = true;
  for (auto& t : active) {
    Item& item = *t->item;
    const char* method = t->step == Step::Get ? "Get" : "Head";
    release(*t);
    t->file = util::File();
    if (t->step == Step::Get) keepOrDropPartial(item);
    fail(item, TransportError(method, item.dl->URL, CURLE_ABORTED_BY_CALLBACK, nullptr,
                              engine.Options()));
  }
  active.clear();
  for (Item* item : waiting) {
    keepOrDropPartial(*item);
    fail(*item, util::Error("interrupted"));
  }
  waiting.clear();
  if (next < downloads.size()) outcome.errors.push_back(util::Error("interrupted"));
  sweep();
}

bool Batch::Impl::takeDone(Transfer* t, CURLcode code) {
  auto it = std::find_if(active.begin(), active.end(), [&](const auto& p) { return p.get() == t; });
  if (it == active.end()) return false;
  std::unique_ptr<Transfer> owned = std::move(*it);
  active.erase(it);
  transferDone(*owned, code);
  owned.reset();
  sweep();
  return true;
}

void Batch::Impl::resumePaused() {
  for (auto& t : active) {
    if (!t->paused) continue;
    t->paused = false;
    curl_easy_pause(t->curl, CURLPAUSE_CONT);
  }
}

void Batch::Impl::fillAhead(const std::vector<Impl*>& aheads, std::size_t limit) {
  std::size_t inFlight = active.size();
  for (const Impl* a : aheads) inFlight += a->active.size();
  for (Impl* a : aheads) {
    if (inFlight >= limit) return;
    const std::size_t before = a->active.size();
    a->fillSlots(before + (limit - inFlight));
    inFlight += a->active.size() - before;
    if (a->stopping || !a->outcome.errors.empty() || a->next < a->downloads.size()) return;
  }
}

// At most one connection per slot, kept open for the next batch. Over
// HTTP/1.1 each carries one transfer at a time; where the service speaks
// HTTP/2 (negotiated over TLS), transfers share a connection as streams.
//
// The batches reserved to run next, prepared already, in the order they
// will run, may start their transfers in the slots this one leaves free
// once its own items have all started, while nothing has failed: one of
// them only once every batch before it has started all its items without a
// failure. None holds a slot that an item of a batch before it could use,
// and together they keep no more transfers in flight than the largest of
// their concurrencies (a short list, such as the index or a few checkpoint
// files, leaves room for the batches after it).
void Batch::Impl::takeAheads(Loop& loop) {
  if (!engine.BatchesAhead(loop.seenAhead, loop.ready) && loop.limit != 0) return;
  loop.aheads.clear();
  std::size_t now = slots;
  for (Batch* b : loop.ready) {
    loop.aheads.push_back(b->impl_.get());
    now = std::max({now, concurrency, loop.aheads.back()->concurrency});
  }
  if (now == loop.limit) return;
  loop.limit = now;
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(loop.limit));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(loop.limit));
}

// Built with more than one HTTP/2 connection (a benchmark's build), the
// streams spread over that many once the service is known to speak HTTP/2,
// so that a lost packet stalls only the streams of its own connection; over
// HTTP/1.1 (or before anything is known), one connection per slot. As
// shipped, one connection carries them all.
void Batch::Impl::spreadStreams(Loop& loop) {
  if (kHttp2Connections < 2) return;
  const bool multiplexed = engine.Seen().http2 && !engine.Seen().http1;
  if (loop.spreading == multiplexed) return;
  loop.spreading = multiplexed;
  const long perConnection =
      multiplexed ? static_cast<long>((loop.limit + kHttp2Connections - 1) / kHttp2Connections)
                  : kDefaultStreams;
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, std::max(perConnection, 1L));
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    multiplexed ? static_cast<long>(kHttp2Connections) : 0L);
}

bool Batch::Impl::step(Loop& loop) {
  if (!stopping && util::InterruptSignal() != 0) stopAll();
  if (!stopping) fillSlots(slots);
  if (active.empty() && waiting.empty() && (stopping || next >= downloads.size())) return false;
  if (!stopping) takeAheads(loop);
  if (!loop.aheads.empty() && !stopping && !probing && outcome.errors.empty() &&
      next >= downloads.size())
    fillAhead(loop.aheads, loop.limit);

  int running = 0;
  CURLMcode mc = curl_multi_perform(multi, &running);
  if (mc != CURLM_OK) {
    outcome.errors.push_back(
        util::Error(fmt::format("curl_multi_perform: {}", curl_multi_strerror(mc))));
    stopAll();
    return false;
  }
  const bool anyDone = endTransfers(loop);
  if (anyDone) spreadStreams(loop);
  if (StreamHasher* hasher = engine.Hasher(false)) recordDigests(hasher->Take());
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(pollTimeout(loop, anyDone).count()), nullptr);
  return true;
}

bool Batch::Impl::endTransfers(Loop& loop) {
  std::vector<std::pair<Transfer*, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
    done.emplace_back(t, msg->data.result);
  }
  for (auto [t, code] : done) {
    if (takeDone(t, code)) continue;
    for (Impl* a : loop.aheads) {
      if (a->takeDone(t, code)) break;
    }
  }
  return !done.empty();
}

std::chrono::milliseconds Batch::Impl::pollTimeout(Loop& loop, bool anyDone) {
  auto timeout = std::chrono::milliseconds(kPollMs);
  if (engine.Rate().Limited()) {
    auto wait = engine.Rate().Wait();
    if (wait.count() == 0) {
      resumePaused();
      for (Impl* a : loop.aheads) a->resumePaused();
    } else {
      timeout = std::min(timeout, wait);
    }
  }
  if (!waiting.empty() && active.size() < slots) {
    auto now = Clock::now();
    for (Item* item : waiting) {
      if (probing && item != probe) continue;  // not started while probing
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(item->wakeAt - now);
      timeout = std::min(timeout, std::max(left, std::chrono::milliseconds(0)));
    }
  }
  // Whatever ended may let something start at once.
  return anyDone ? std::chrono::milliseconds(0) : timeout;
}

void Batch::Impl::removeUnclaimedTemporaries() {
  // Only the engine's own kinds go: other ".vntl-" names (the run's lock, a
  // staging directory) belong to whoever made them.
  for (const auto& [name, size] : temporaries) {
    (void)size;
    const bool ours = name.ends_with(kPartSuffix) || name.ends_with(kMetaSuffix) ||
                      name.ends_with(util::kWriterSuffix);
    if (ours && claimed.count(name) == 0)
      (void)util::RemoveFile(util::JoinPath({destination, name}));
  }
}

Batch::Outcome Batch::Impl::run() {
  if (downloads.empty()) return std::move(outcome);
  if (multi == nullptr) multi = curl_multi_init();
  if (multi == nullptr) {
    outcome.errors.push_back(util::Error("could not create an HTTP client handle"));
    return std::move(outcome);
  }
  Loop loop;
  takeAheads(loop);
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  spreadStreams(loop);
  becomeCurrent();
  while (step(loop)) {
  }
  // Every file placed whole by this batch is in the record of hashed
  // files before it returns.
  if (StreamHasher* hasher = engine.Hasher(false)) recordDigests(hasher->TakeAll());
  // Temporary files of earlier runs that no item of this batch resumed.
  if (!stopping) removeUnclaimedTemporaries();
  return std::move(outcome);
}

Batch::Batch(BatchHost& engine, const DownloadSlice& items, std::string destination, int workers,
             int retries, std::unordered_map<std::string, std::int64_t> listing,
             std::unordered_map<std::string, std::int64_t> temporaries)
    : impl_(std::make_unique<Impl>(engine, items, std::move(destination), workers, retries,
                                   std::move(listing), std::move(temporaries))) {}

Batch::~Batch() = default;

Batch::Outcome Batch::Run() { return impl_->run(); }

void Batch::Abandon() { impl_->stopAll(); }

bool Batch::WroteFiles() const { return impl_->outcome.wroteFiles; }

const std::string& Batch::Destination() const { return impl_->destination; }

}  // namespace getter
