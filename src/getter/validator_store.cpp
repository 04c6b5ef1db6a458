/*
 * Keeps, for each copied file, the validators its answer carried together with the file's identity
 * at that moment, and reads and writes them as JSON. Load replaces the entries in memory, Lookup
 * gives out validators only while the file still matches, and Put and Forget update the map and
 * mark it changed. Save writes whenever it is called, so it is for the caller to ask Changed
 * first. The object has no lock of its own.
 */
#include "getter/validator_store.h"

#include <nlohmann/json.hpp>

#include "util/atomic_file.h"
#include "util/read_file.h"

namespace getter {
namespace {

// A store larger than this is not the program's: it is not read.
constexpr std::size_t kMostBytes = std::size_t{64} << 20;

// Load takes a document with another number, or with none, as an empty store.
constexpr int kFormat = 1;

// Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A header value that can go into a request as it is: no control
// characters (a line break would start a header of its own).
bool plainValue(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return v.size() <= 1024;
}

}  // namespace

// At most one header is made, the ETag going first. The value is inserted unchanged, which is why
// Load and Put both check it with plainValue.
std::string ConditionalHeader(const ResponseValidators& v) {
  if (!v.etag.empty()) return "If-None-Match: " + v.etag;
  if (!v.lastModified.empty()) return "If-Modified-Since: " + v.lastModified;
  return "";
}

// The change time is included because a program can rewrite a file and set its modification time
// back, but the change time still moves on.
ValidatorStore::Identity ValidatorStore::identityOf(const struct stat& st) {
  return {.dev = static_cast<std::uint64_t>(st.st_dev),
          .ino = static_cast<std::uint64_t>(st.st_ino),
          .size = static_cast<std::int64_t>(st.st_size),
          .mtimeNs = nanoseconds(st.st_mtim),
          .ctimeNs = nanoseconds(st.st_ctim)};
}

void ValidatorStore::Load(const std::string& path) {
  // Emptied first, so that each early return below leaves an empty store and not the entries of an
  // earlier Load.
  entries_.clear();
  changed_ = false;
  auto file = util::File::OpenRegular(path);
  if (!file) return;
  auto text = util::ReadFile(*file, path);
  if (!text || text->size() > kMostBytes) return;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("format", 0) != kFormat) return;
  const auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return;
  for (const auto& [key, e] : files->items()) {
    if (!e.is_object()) continue;
    // at() throws when a field is missing and get() when it has the wrong type. Caught per entry,
    // this loses one entry and keeps the others.
    try {
      Entry entry;
      entry.copy.dev = e.at("dev").get<std::uint64_t>();
      entry.copy.ino = e.at("ino").get<std::uint64_t>();
      entry.copy.size = e.at("size").get<std::int64_t>();
      entry.copy.mtimeNs = e.at("mtime_ns").get<std::int64_t>();
      entry.copy.ctimeNs = e.at("ctime_ns").get<std::int64_t>();
      entry.validators.etag = e.value("etag", "");
      entry.validators.lastModified = e.value("last_modified", "");
      if (entry.validators.Empty() || !plainValue(entry.validators.etag) ||
          !plainValue(entry.validators.lastModified))
        continue;
      entries_.emplace(key, std::move(entry));
    } catch (const nlohmann::json::exception&) {
      // An entry that does not parse is none.
    }
  }
}

util::Status ValidatorStore::Save(const std::string& path) {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, e] : entries_) {
    nlohmann::json entry = {{"dev", e.copy.dev},
                            {"ino", e.copy.ino},
                            {"size", e.copy.size},
                            {"mtime_ns", e.copy.mtimeNs},
                            {"ctime_ns", e.copy.ctimeNs}};
    if (!e.validators.etag.empty()) entry["etag"] = e.validators.etag;
    if (!e.validators.lastModified.empty()) entry["last_modified"] = e.validators.lastModified;
    files[key] = std::move(entry);
  }
  const nlohmann::json doc = {{"format", kFormat}, {"files", std::move(files)}};
  // A path that is not UTF-8 is written with replacement characters: its
  // entry then matches no file, and that file is fetched with a plain GET.
  const std::string text = doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto st = util::WriteFileAtomic(path, text, 0666);
  // The mark stays after a failed write, so a later Save is still known to be needed.
  if (st) changed_ = false;
  return st;
}

std::optional<ResponseValidators> ValidatorStore::Lookup(const std::string& key,
                                                         const struct stat& st) const {
  // A symbolic link fails the regular-file test, as `st` then describes the link itself.
  auto it = entries_.find(key);
  if (it == entries_.end() || !S_ISREG(st.st_mode) || it->second.copy != identityOf(st))
    return std::nullopt;
  return it->second.validators;
}

void ValidatorStore::Put(const std::string& key, const struct stat& st,
                         const ResponseValidators& v) {
  // An entry left in place here would describe the bytes held before, so unusable validators
  // remove it.
  if (v.Empty() || !S_ISREG(st.st_mode) || !plainValue(v.etag) || !plainValue(v.lastModified)) {
    Forget(key);
    return;
  }
  Entry entry{identityOf(st), v};
  auto it = entries_.find(key);
  // Storing what is already there does not mark the store as changed, which spares a rewrite.
  if (it != entries_.end() && it->second.copy == entry.copy &&
      it->second.validators.etag == v.etag && it->second.validators.lastModified == v.lastModified)
    return;
  entries_.insert_or_assign(key, std::move(entry));
  changed_ = true;
}

void ValidatorStore::Forget(const std::string& key) {
  if (entries_.erase(key) > 0) changed_ = true;
}

}  // namespace getter
