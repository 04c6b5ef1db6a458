#include "getter/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "getter/interrupt.h"

namespace getter {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The user-information part ("user:password") of a proxy URL, or "".
std::string proxyUserInfo(std::string_view proxy) {
  auto scheme = proxy.find("://");
  if (scheme == std::string_view::npos) return "";
  auto rest = proxy.substr(scheme + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return "";
  return std::string(authority.substr(0, at));
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

std::string ProxyForURL(std::string_view url) {
  std::string proxy;
  if (startsWithNoCase(url, "https://")) {
    proxy = envAny("HTTPS_PROXY", "https_proxy");
  } else if (startsWithNoCase(url, "http://")) {
    proxy = envAny("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string RedactProxyCredentials(std::string text, std::string_view url) {
  std::string info = proxyUserInfo(ProxyForURL(url));
  if (info.empty()) return text;
  auto colon = info.find(':');
  std::string user = info.substr(0, colon);
  std::string password = colon == std::string::npos ? "" : info.substr(colon + 1);
  replaceAll(text, info, "xxxxx");
  for (const std::string& secret : {password, percentDecode(password), user, percentDecode(user)}) {
    if (secret.size() >= 3) replaceAll(text, secret, "xxxxx");
  }
  return text;
}

util::Result<std::int64_t> ParseContentLength(const std::optional<std::string>& value) {
  if (!value) return util::Fail("missing Content-Length header");
  std::string_view v = *value;
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::int64_t n = 0;
  if (ok) {
    const char* first = v.data() + (v.front() == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, v.data() + v.size(), n);
    ok = ec == std::errc() && ptr == v.data() + v.size();
  }
  if (!ok) return util::Failf("invalid Content-Length header \"{}\"", v);
  return n;
}

struct Transport::State {
  std::shared_ptr<const HttpClient> client;
  CURL* curl = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ResponseHead head;
  BodySink* sink = nullptr;
  bool begun = false;
  std::optional<util::Error> sinkError;

  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
    auto* st = static_cast<State*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (startsWithNoCase(line, "http/")) {
      // A new response (after a redirect or an interim 1xx): start afresh.
      st->head = ResponseHead{};
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) st->head.statusText = std::string(line.substr(sp + 1));
      return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos &&
        startsWithNoCase(line.substr(0, colon), "content-length") &&
        colon == std::string_view("content-length").size()) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      if (!st->head.contentLength) st->head.contentLength = std::string(value);
    }
    return size * n;
  }

  util::Status begin() {
    begun = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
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
    if (st->sink == nullptr) return total;
    if (auto s = st->sink->Write(data, total); !s) {
      st->sinkError = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return total;
  }

  static int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return InterruptSignal() != 0 ? 1 : 0;
  }

  void configure(const std::string& url) {
    curl_easy_reset(curl);
    errbuf[0] = '\0';
    head = ResponseHead{};
    begun = false;
    sinkError.reset();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &State::onProgress);
    auto minutes = client->Options().timeout.count();
    if (minutes > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(minutes * 60 * 1000));
    // The proxy is decided here and nowhere else; libcurl's own reading of
    // the environment is switched off by always setting both options.
    std::string proxy = ProxyForURL(url);
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    std::string noProxy = envAny("NO_PROXY", "no_proxy");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, noProxy.c_str());
    const char* caFile = std::getenv("SSL_CERT_FILE");
    if (caFile != nullptr && *caFile != '\0') {
      curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, caFile);
    }
    const char* caDir = std::getenv("SSL_CERT_DIR");
    if (caDir != nullptr && *caDir != '\0') {
      curl_easy_setopt(curl, CURLOPT_CAPATH, caDir);
      curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, caDir);
    }
  }

  util::Error transportError(std::string_view method, const std::string& url, CURLcode code) {
    std::string detail;
    if (code == CURLE_ABORTED_BY_CALLBACK && InterruptSignal() != 0) {
      detail = "interrupted";
    } else if (errbuf[0] != '\0') {
      detail = errbuf;
    } else {
      detail = curl_easy_strerror(code);
    }
    return util::Error(
        RedactProxyCredentials(fmt::format("{} \"{}\": {}", method, url, detail), url));
  }

  util::Result<ResponseHead> perform(std::string_view method, const std::string& url) {
    CURLcode code = curl_easy_perform(curl);
    util::Result<ResponseHead> result = head;
    if (code != CURLE_OK) {
      result = std::unexpected(sinkError ? *sinkError : transportError(method, url, code));
    } else if (!begun) {
      if (auto s = begin(); !s) result = std::unexpected(s.error());
    }
    if (result) result = head;
    sink = nullptr;
    return result;
  }
};

Transport::Transport(std::shared_ptr<const HttpClient> client) : state_(std::make_unique<State>()) {
  globalInit();
  state_->client = std::move(client);
  if (!state_->client) state_->client = std::make_shared<HttpClient>();
  state_->curl = curl_easy_init();
}

Transport::~Transport() {
  if (state_ && state_->curl != nullptr) curl_easy_cleanup(state_->curl);
}

util::Result<ResponseHead> Transport::Head(const std::string& url) {
  if (state_->curl == nullptr) return util::Fail("could not create an HTTP client handle");
  state_->configure(url);
  state_->sink = nullptr;
  curl_easy_setopt(state_->curl, CURLOPT_NOBODY, 1L);
  return state_->perform("Head", url);
}

util::Result<ResponseHead> Transport::Get(const std::string& url, BodySink& sink) {
  if (state_->curl == nullptr) return util::Fail("could not create an HTTP client handle");
  state_->configure(url);
  state_->sink = &sink;
  curl_easy_setopt(state_->curl, CURLOPT_HTTPGET, 1L);
  return state_->perform("Get", url);
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options) {
  return std::make_shared<HttpClient>(options);
}

namespace {
class StringSink : public BodySink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  util::Status Begin(const ResponseHead&) override { return {}; }
  util::Status Write(const char* data, std::size_t size) override {
    out_.append(data, size);
    return {};
  }

 private:
  std::string& out_;
};
}  // namespace

util::Result<HttpResponse> HttpGet(const std::string& url) {
  Transport transport(std::make_shared<HttpClient>());
  HttpResponse resp;
  StringSink sink(resp.body);
  auto head = transport.Get(url, sink);
  if (!head) return std::unexpected(head.error());
  resp.status = head->status;
  resp.statusText = head->statusText;
  return resp;
}

}  // namespace getter
