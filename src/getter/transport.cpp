/*
 * Carries out HEAD and GET requests through libcurl, with one easy handle and one multi handle per
 * Transport so that connections last between requests. Head and Get first call configure, which
 * clears the state and options of the request before, then set the method and call perform, which
 * drives the loop in run. libcurl calls back into State meanwhile: header lines fill the
 * ResponseHead, and body pieces are charged to the rate budget and passed to the sink. An error
 * met in a callback is kept in State, as the callback itself can only tell libcurl to stop.
 */
#include "getter/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "getter/request.h"
#include "project/project.h"
#include "util/interrupt.h"
#include "util/redact.h"

namespace getter {
namespace {

// The upper-case name wins when both are set. A variable set to an empty value counts as unset, so
// the other name is still tried.
std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

// Only `s` is lowered, so `prefix` must be given in lower case: with "HTTP/" as the prefix nothing
// would match.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The static is set once, even when several threads call at the same time, and its outcome is
// remembered: a failed setup is reported again by later calls, not retried.
util::Status globalInit() {
  static CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return util::Failf("curl_global_init: {}", curl_easy_strerror(rc));
  return {};
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// The colon's position must equal the length of the name, so "etag-old: x" (colon at 8) is not
// taken for "etag" (length 4). `name` must be in lower case.
bool headerIs(std::string_view line, std::size_t colon, std::string_view name) {
  return colon == name.size() && startsWithNoCase(line.substr(0, colon), name);
}

}  // namespace

std::string ProxyForURL(std::string_view url, std::string_view configured) {
  std::string proxy(configured);
  if (!proxy.empty()) {
    // Given for every request: only the URLs the client can fetch use it.
    if (!startsWithNoCase(url, "https://") && !startsWithNoCase(url, "http://")) return "";
  } else if (startsWithNoCase(url, "https://")) {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (startsWithNoCase(url, "http://")) {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// The credentials are found by working out the proxy again, so `url` and `configured` must be
// those the request was made with; otherwise the user info of another proxy, or none, would be
// masked.
std::string RedactProxyCredentials(std::string text, std::string_view url,
                                   std::string_view configured) {
  return util::MaskUserInfo(std::move(text), util::UserInfo(ProxyForURL(url, configured)));
}

util::Result<std::int64_t> ParseContentLength(const std::optional<std::string>& value) {
  if (!value) return util::Fail("missing Content-Length header");
  std::string_view v = *value;
  std::string_view digits = v;
  // One sign is allowed. from_chars takes a minus but no plus, so a plus is stepped over by hand
  // below: "+12" gives 12, "-5" gives -5 (a negative number is not an error here), and "+-5" fails
  // because the digit test meets the second sign.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t n = 0;
  if (ok) {
    const char* first = v.data() + (v.front() == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, v.data() + v.size(), n);
    // Digits alone are not enough: 9223372036854775808 passes the digit test but is one above the
    // largest 64-bit value, so from_chars reports it as out of range.
    ok = ec == std::errc() && ptr == v.data() + v.size();
  }
  if (!ok) return util::Failf("invalid Content-Length header \"{}\"", v);
  return n;
}

void ReadHeaderLine(std::string_view line, ResponseHead& head) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line clears what an earlier response left, so that the Content-Length or ETag of a
  // redirect does not pass for the final answer's. "HTTP/1.1 200 OK" leaves "200 OK" as the status
  // text.
  if (startsWithNoCase(line, "http/")) {
    head = ResponseHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) head.statusText = std::string(line.substr(sp + 1));
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  auto value = std::string(trimBlanks(line.substr(colon + 1)));
  // The first value of a repeated header stays; later ones are ignored.
  auto keep = [&](std::optional<std::string>& field) {
    if (!field) field = value;
  };
  if (headerIs(line, colon, "content-length")) keep(head.contentLength);
  if (headerIs(line, colon, "content-range")) keep(head.contentRange);
  if (headerIs(line, colon, "etag")) keep(head.etag);
  if (headerIs(line, colon, "last-modified")) keep(head.lastModified);
}

std::optional<ContentRange> ParseContentRange(const std::optional<std::string>& value) {
  if (!value || !startsWithNoCase(*value, "bytes ")) return std::nullopt;
  std::string_view v = trimBlanks(std::string_view(*value).substr(6));
  auto number = [](std::string_view s, std::int64_t& out) {
    // Eighteen digits always fit a signed 64-bit integer, with room left to add one to the result
    // or to sum two of them.
    if (s.empty() || s.size() > 18) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
  };
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return std::nullopt;
  ContentRange r;
  if (!number(v.substr(0, dash), r.first) ||
      !number(v.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
    return std::nullopt;
  auto total = v.substr(slash + 1);
  // `last` is the position of the last byte, counted from 0, so a total must be greater than it:
  // "0-9/10" is valid, "0-9/9" is not. With "*" the total keeps its default of -1.
  if (total != "*" && (!number(total, r.total) || r.total <= r.last)) return std::nullopt;
  return r;
}

namespace {
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}
}  // namespace

// The environment is read here, once per object. The timeout's count is multiplied by 60,000 to
// get milliseconds (2 becomes 120000); zero or less becomes 0, for which Apply sets no limit, and
// a negative stall limit is treated likewise. A bare scheme is enough for ProxyForURL, which looks
// only at the start of the URL.
RequestSettings::RequestSettings(const HttpClientOptions& options)
    : timeoutMs_(
          options.timeout.count() > 0 ? static_cast<long>(options.timeout.count() * 60 * 1000) : 0),
      stallSeconds_(
          static_cast<long>(std::max<std::chrono::seconds::rep>(options.stallLimit.count(), 0))),
      httpProxy_(ProxyForURL("http://", options.proxy)),
      httpsProxy_(ProxyForURL("https://", options.proxy)),
      noProxy_(envAny("NO_PROXY", "no_proxy")),
      caFile_(envValue("SSL_CERT_FILE")),
      caDir_(envValue("SSL_CERT_DIR")) {}

util::Status RequestSettings::Apply(CURL* curl) const {
  util::Status st;
  // Once one option fails, the later calls do nothing, so the status returned at the end is that
  // of the first failure.
  auto set = [&](CURLoption option, std::string_view name, auto value) {
    if (st) st = SetOption(curl, option, name, value);
  };
  set(CURLOPT_NOSIGNAL, "NOSIGNAL", 1L);
  set(CURLOPT_FOLLOWLOCATION, "FOLLOWLOCATION", 1L);
  set(CURLOPT_MAXREDIRS, "MAXREDIRS", 10L);
  set(CURLOPT_PROTOCOLS_STR, "PROTOCOLS_STR", "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "REDIR_PROTOCOLS_STR", "http,https");
  set(CURLOPT_TCP_KEEPALIVE, "TCP_KEEPALIVE", 1L);
  // Proxies and the service's logs can tell this client and its version.
  static const std::string userAgent = "vntl-offline-downloader/" + std::string(project::Version());
  set(CURLOPT_USERAGENT, "USERAGENT", userAgent.c_str());
  if (timeoutMs_ > 0) set(CURLOPT_TIMEOUT_MS, "TIMEOUT_MS", timeoutMs_);
  // A transfer that receives nothing for the stall limit is broken off: less
  // than one byte a second over that time, as libcurl reckons the speed over
  // its last few seconds. libcurl leaves a paused transfer out of this check,
  // so one that waits for the rate limit's budget, however long, goes on.
  if (stallSeconds_ > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, "LOW_SPEED_LIMIT", 1L);
    set(CURLOPT_LOW_SPEED_TIME, "LOW_SPEED_TIME", stallSeconds_);
  }
  // libcurl's own reading of the environment is switched off by always
  // setting both proxy options (the proxy itself with the URL).
  set(CURLOPT_NOPROXY, "NOPROXY", noProxy_.c_str());
  // The same certificates are used for the server and for a proxy reached over TLS. Without these
  // variables libcurl keeps its built-in locations.
  if (!caFile_.empty()) {
    set(CURLOPT_CAINFO, "CAINFO", caFile_.c_str());
    set(CURLOPT_PROXY_CAINFO, "PROXY_CAINFO", caFile_.c_str());
  }
  if (!caDir_.empty()) {
    set(CURLOPT_CAPATH, "CAPATH", caDir_.c_str());
    set(CURLOPT_PROXY_CAPATH, "PROXY_CAPATH", caDir_.c_str());
  }
  return st;
}

util::Status RequestSettings::SetURL(CURL* curl, const std::string& url) const {
  // The proxy is decided here and nowhere else (the rules of ProxyForURL).
  static const std::string none;
  // An empty string tells libcurl to use no proxy, while a null pointer would let it look in the
  // environment; hence a pointer to an empty string and not null.
  const std::string* proxy = &none;
  if (startsWithNoCase(url, "https://")) {
    proxy = &httpsProxy_;
  } else if (startsWithNoCase(url, "http://")) {
    proxy = &httpProxy_;
  }
  if (auto st = SetOption(curl, CURLOPT_URL, "URL", url.c_str()); !st) return st;
  return SetOption(curl, CURLOPT_PROXY, "PROXY", proxy->c_str());
}

// The reset drops the options of the previous request but keeps the handle's live connections.
// libcurl copies the strings it is given, so `settings` may end with this function; `errbuf` is
// not copied and must outlive the handle's use of it.
util::Status SetRequestOptions(CURL* curl, const std::string& url, const HttpClientOptions& options,
                               char* errbuf) {
  curl_easy_reset(curl);
  errbuf[0] = '\0';
  if (auto st = SetOption(curl, CURLOPT_ERRORBUFFER, "ERRORBUFFER", errbuf); !st) return st;
  RequestSettings settings(options);
  if (auto st = settings.Apply(curl); !st) return st;
  return settings.SetURL(curl, url);
}

util::Error TransportError(std::string_view method, const std::string& url, CURLcode code,
                           const char* errbuf, const HttpClientOptions& options) {
  std::string detail;
  // In order of preference: the interrupt, then the text libcurl wrote for this very failure, then
  // the general text for the code. The buffer was emptied before the request, so it holds no
  // message from an earlier one.
  if (code == CURLE_ABORTED_BY_CALLBACK && util::InterruptSignal() != 0) {
    detail = "interrupted";
  } else if (errbuf != nullptr && errbuf[0] != '\0') {
    detail = errbuf;
  } else {
    detail = curl_easy_strerror(code);
  }
  // The whole message is masked, not just the URL, as libcurl's own detail can mention the proxy.
  return util::Error(RedactProxyCredentials(fmt::format("{} \"{}\": {}", method, url, detail), url,
                                            options.proxy));
}

namespace {

// A size in the largest binary unit that holds it whole: "256 MiB".
std::string sizeText(std::int64_t bytes) {
  // 1572864 bytes is one and a half MiB, so it is not a whole number of them and is shown as "1536
  // KiB"; 0 falls through to "0 bytes".
  if (bytes > 0 && bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes > 0 && bytes % (1 << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

util::Error BodyTooLarge(const std::string& url, std::int64_t limit, std::int64_t size,
                         bool whole) {
  return util::Error(fmt::format("Get \"{}\": the answer is larger than {} ({}{} bytes)", url,
                                 sizeText(limit), whole ? "" : "at least ", size));
}

// libcurl holds raw pointers to this object and to `errbuf`, so it must stay at one address while
// the handles are in use. `sink` is borrowed from the caller of Get and cleared when perform ends.
struct Transport::State {
  std::shared_ptr<const HttpClient> client;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ResponseHead head;
  BodySink* sink = nullptr;
  bool begun = false;
  // Set by a callback before it stops the transfer; perform prefers it to libcurl's code, which
  // would only say that writing failed.
  std::optional<util::Error> sinkError;
  RateLimit rate;       // the client's budget (a handle on it)
  bool paused = false;  // until the budget has room again
  std::string url;
  std::int64_t maxBody = -1;  // negative: any size
  std::int64_t received = 0;  // body bytes of this request so far

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    ReadHeaderLine(std::string_view(data, size * n), st->head);
    // An answer that announces too large a body fails before its body.
    if (st->maxBody >= 0 && st->head.contentLength) {
      // A length that does not parse is let through here; the count kept in onBody still enforces
      // the bound.
      auto length = ParseContentLength(st->head.contentLength);
      if (length && *length > st->maxBody) {
        st->sinkError = BodyTooLarge(st->url, st->maxBody, *length, true);
        // Taking fewer bytes than were offered makes libcurl end the transfer.
        return 0;
      }
    }
    return size * n;
  }

  util::Status begin() {
    // Set before the sink is called, so that Begin is not repeated even if it fails.
    begun = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    // Makes the text start with the code: an empty text with code 204 becomes "204", and "OK" with
    // code 200 becomes "200 OK".
    if (head.statusText.empty() ||
        !std::isdigit(static_cast<unsigned char>(head.statusText.front()))) {
      head.statusText =
          std::to_string(code) + (head.statusText.empty() ? "" : " " + head.statusText);
    }
    if (sink == nullptr) return {};
    return sink->Begin(head);
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    std::size_t total = size * n;
    if (!st->begun) {
      if (auto s = st->begin(); !s) {
        st->sinkError = s.error();
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (total == 0) return total;
    // Only worked out here, and stored once the budget has accepted the piece, so a piece that is
    // refused and handed over again is not counted twice. With a bound of 100 and 90 received, a
    // piece of 20 gives 110 and fails before the sink sees any of it.
    const std::int64_t after = st->received + static_cast<std::int64_t>(total);
    if (st->maxBody >= 0 && after > st->maxBody) {
      st->sinkError = BodyTooLarge(st->url, st->maxBody, after, false);
      return CURL_WRITEFUNC_ERROR;
    }
    // libcurl hands the same bytes again when the transfer goes on.
    if (!st->rate.Take(total)) {
      // run looks at this flag, waits until the budget has room and then resumes the transfer.
      st->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    st->received = after;
    if (st->sink == nullptr) return total;
    if (auto s = st->sink->Write(data, total); !s) {
      st->sinkError = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }

  // A result other than zero makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which
  // TransportError words as "interrupted". This covers the time spent inside libcurl, between
  // run's own checks.
  static int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return util::InterruptSignal() != 0 ? 1 : 0;
  }

  // Must come before the method option and the callbacks are set, because SetRequestOptions resets
  // the handle and would wipe them.
  util::Status configure(const std::string& requestURL, std::int64_t bodyLimit) {
    head = ResponseHead{};
    begun = false;
    sinkError.reset();
    paused = false;
    url = requestURL;
    maxBody = bodyLimit;
    received = 0;
    if (auto st = SetRequestOptions(curl, url, client->Options(), errbuf); !st) return st;
    util::Status st;
    auto set = [&](CURLoption option, std::string_view name, auto value) {
      if (st) st = SetOption(curl, option, name, value);
    };
    set(CURLOPT_HEADERFUNCTION, "HEADERFUNCTION", &State::onHeader);
    set(CURLOPT_HEADERDATA, "HEADERDATA", this);
    set(CURLOPT_WRITEFUNCTION, "WRITEFUNCTION", &State::onBody);
    set(CURLOPT_WRITEDATA, "WRITEDATA", this);
    set(CURLOPT_NOPROGRESS, "NOPROGRESS", 0L);
    set(CURLOPT_XFERINFOFUNCTION, "XFERINFOFUNCTION", &State::onProgress);
    // Small pieces keep a limited request close to its budget. libcurl may
    // refuse a new buffer size on a handle whose connection it keeps: the
    // request then goes on with the size it has.
    (void)SetOption(curl, CURLOPT_BUFFERSIZE, "BUFFERSIZE", rate.Piece());
    return st;
  }

  // Runs the request, looking at the interrupt flag at least every kPollMs
  // while it waits for the network or for the budget.
  CURLcode run() {
    // The multi interface reports its own kind of error, so a failure here or in
    // curl_multi_perform is translated into a CURLcode that perform can handle.
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        break;
      }
      int queued = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      // `running` is tested as well, so the loop ends even when no completion message was queued.
      if (done || running == 0) break;
      if (util::InterruptSignal() != 0) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int waitMs = kPollMs;
      if (paused) {
        // While paused, the wait is the shorter of the poll interval and the time until the budget
        // has room.
        auto wait = rate.Wait();
        if (wait.count() == 0) {
          // Cleared before resuming, because curl_easy_pause may call onBody at once, and onBody
          // may set the flag again.
          paused = false;
          curl_easy_pause(curl, CURLPAUSE_CONT);
          waitMs = 0;
        } else {
          waitMs = static_cast<int>(std::min<std::int64_t>(waitMs, wait.count()));
        }
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // The easy handle must be taken out after each run, or the next run could not add it. The
    // connections stay with the multi handle for reuse.
    curl_multi_remove_handle(multi, curl);
    return result;
  }

  util::Result<ResponseHead> perform(std::string_view method) {
    CURLcode code = run();
    util::Result<ResponseHead> result = head;
    if (code != CURLE_OK) {
      result = std::unexpected(
          sinkError ? *sinkError : TransportError(method, url, code, errbuf, client->Options()));
    } else if (!begun) {
      // With an empty body onBody had nothing to deliver, so the sink gets its Begin here.
      if (auto s = begin(); !s) result = std::unexpected(s.error());
    }
    // begin may have filled in the status after `result` was first copied from `head`, so it is
    // copied again.
    if (result) result = head;
    sink = nullptr;
    return result;
  }
};

// A null client is replaced by one with default options. A constructor has no status to return, so
// a failed setup leaves the handles null, and Head and Get report it.
Transport::Transport(std::shared_ptr<const HttpClient> client) : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  if (!state_->client) state_->client = std::make_shared<HttpClient>();
  state_->rate = state_->client->Options().rate;
  if (globalInit()) {
    state_->curl = curl_easy_init();
    state_->multi = curl_multi_init();
  }
}

// run has already taken the easy handle out of the multi handle, so each can be freed by itself.
// Both go before `state_` does, as they hold pointers into it.
Transport::~Transport() {
  if (state_->multi != nullptr) curl_multi_cleanup(state_->multi);
  if (state_->curl != nullptr) curl_easy_cleanup(state_->curl);
}

util::Result<ResponseHead> Transport::Head(const std::string& url) {
  if (auto st = globalInit(); !st) return std::unexpected(st.error());
  if (state_->curl == nullptr || state_->multi == nullptr)
    return util::Fail("could not create an HTTP client handle");
  // No bound: the Content-Length of a HEAD answer describes a body that is not sent.
  if (auto st = state_->configure(url, -1); !st) return std::unexpected(st.error());
  state_->sink = nullptr;
  if (auto st = SetOption(state_->curl, CURLOPT_NOBODY, "NOBODY", 1L); !st)
    return std::unexpected(st.error());
  return state_->perform("Head");
}

util::Result<ResponseHead> Transport::Get(const std::string& url, BodySink& sink,
                                          std::int64_t maxBody) {
  if (auto st = globalInit(); !st) return std::unexpected(st.error());
  if (state_->curl == nullptr || state_->multi == nullptr)
    return util::Fail("could not create an HTTP client handle");
  if (auto st = state_->configure(url, maxBody); !st) return std::unexpected(st.error());
  state_->sink = &sink;
  if (auto st = SetOption(state_->curl, CURLOPT_HTTPGET, "HTTPGET", 1L); !st)
    return std::unexpected(st.error());
  return state_->perform("Get");
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<HttpClient>(options);
}

}  // namespace getter
