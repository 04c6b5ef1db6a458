// HttpGet: a plain GET whose body is received into an unnamed temporary file
// and read from there once whole and within its bound, so that a large or
// endless answer costs disk rather than memory and leaves nothing behind.

#include "getter/http.h"
#include "getter/transport.h"
#include "util/fs.h"
#include "util/read_file.h"

namespace getter {
namespace {

class TempFileSink : public BodySink {
 public:
  TempFileSink(const std::string& url, const util::File& file, const std::string& name)
      : url_(url), file_(file), name_(name) {}
  util::Status Begin(const ResponseHead&) override { return {}; }
  util::Status Write(const char* data, std::size_t size) override {
    auto st = file_.WriteAll(data, size, name_);
    if (!st) return util::Fail(util::Wrapf(st.error(), "Get \"{}\"", url_));
    return st;
  }

 private:
  const std::string& url_;
  const util::File& file_;
  const std::string& name_;
};

}  // namespace

util::Result<HttpResponse> HttpGet(const std::string& url, const HttpClientOptions& options,
                                   std::size_t spare) {
  // Messages name the directory: the file has no name of its own.
  const std::string where = util::TempBase();
  auto file = util::CreateUnnamedTempFile();
  if (!file) return std::unexpected(util::Wrapf(file.error(), "Get \"{}\"", url));
  TempFileSink sink(url, *file, where);
  Transport transport(std::make_shared<HttpClient>(options));
  auto head = transport.Get(url, sink, options.maxBody);
  if (!head) return std::unexpected(head.error());
  auto body = util::ReadFile(*file, where, spare);
  if (!body) return std::unexpected(util::Wrapf(body.error(), "Get \"{}\"", url));
  return HttpResponse{
      .status = head->status, .statusText = head->statusText, .body = std::move(*body)};
}

}  // namespace getter
