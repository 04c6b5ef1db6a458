#include "getter/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "fixture.h"
#include "getter/cached_downloader.h"
#include "getter/transport.h"

namespace getter::testing {
namespace {

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void ClearProxyEnv(Env& env) {
  for (const char* name :
       {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(name, nullptr);
  }
}

TEST(Proxy, ChosenByTheURLsScheme) {
  Env env;
  ClearProxyEnv(env);
  EXPECT_EQ(ProxyForURL("http://h/x"), "");
  env.Set("http_proxy", "lower:1");
  EXPECT_EQ(ProxyForURL("http://h/x"), "http://lower:1");
  env.Set("HTTP_PROXY", "proxy.example:3128");
  env.Set("HTTPS_PROXY", "https://secure.example:443");
  EXPECT_EQ(ProxyForURL("http://h/x"), "http://proxy.example:3128");
  EXPECT_EQ(ProxyForURL("HTTPS://h/x"), "https://secure.example:443");
  EXPECT_EQ(ProxyForURL("ftp://h/x"), "");
  // A configured proxy serves http and https URLs alike, ahead of the
  // environment's.
  EXPECT_EQ(ProxyForURL("https://h/x", "given:8080"), "http://given:8080");
  EXPECT_EQ(ProxyForURL("http://h/x", "https://given"), "https://given");
}

TEST(Proxy, CredentialsNeverAppearInMessages) {
  Env env;
  ClearProxyEnv(env);
  env.Set("HTTP_PROXY", "http://agent:s3cr3t-pw@127.0.0.1:1");
  auto resp = HttpGet("http://127.0.0.1:9/x");
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message().find("s3cr3t-pw"), std::string::npos) << resp.error().Message();
  EXPECT_EQ(RedactProxyCredentials("via http://agent:s3cr3t-pw@127.0.0.1:1", "http://x/"),
            "via http://xxxxx@127.0.0.1:1");
  ClearProxyEnv(env);
  auto configured =
      HttpGet("https://127.0.0.1:9/x", {.proxy = "http://agent:s3cr3t-pw@127.0.0.1:1"});
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().Message().find("s3cr3t-pw"), std::string::npos)
      << configured.error().Message();
}

class Http : public ServedTree {};

TEST_F(Http, GetReturnsStatusAndBody) {
  Env env;
  ClearProxyEnv(env);
  auto body = Serve("/bioc/v4/2/bioconductor.json", 500);
  auto ok = HttpGet(URL("/bioc/v4/2/bioconductor.json"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusText, "200 OK");
  EXPECT_EQ(ok->body, body);
  auto missing = HttpGet(URL("/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusText, "404 Not Found");
}

TEST_F(Http, RequestsGoThroughTheProxyUnlessExempted) {
  Env env;
  ClearProxyEnv(env);
  Serve("/f", 10);
  env.Set("HTTP_PROXY", "127.0.0.1:9");  // nothing listens there
  auto viaProxy = HttpGet(URL("/f"));
  EXPECT_FALSE(viaProxy);
  EXPECT_EQ(server_->Requests("GET", "/f"), 0);
  ClearProxyEnv(env);
  EXPECT_FALSE(HttpGet(URL("/f"), {.proxy = "127.0.0.1:9"}));
  EXPECT_EQ(server_->Requests("GET", "/f"), 0);
  env.Set("NO_PROXY", "localhost,127.0.0.1");
  auto direct = HttpGet(URL("/f"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200);
  EXPECT_TRUE(HttpGet(URL("/f"), {.proxy = "127.0.0.1:9"}));
}

TEST_F(Http, PlainGetKeepsToItsBudgetAndLeavesNoTemporaryFile) {
  Env env;
  ClearProxyEnv(env);
  util::TempDir tmp = *util::TempDir::Create("http-tmp");
  env.Set("TMPDIR", tmp.Path().c_str());
  auto body = Serve("/bioc/v4/1/config.yaml", 1024 * 1024);
  auto start = std::chrono::steady_clock::now();
  auto resp = HttpGet(URL("/bioc/v4/1/config.yaml"), {.rate = RateLimit(512 * 1024)});
  // 1 MiB at 512 KiB/s, with at most half a second of burst.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, body);
  EXPECT_TRUE(ListDir(tmp.Path()).empty());
}

TEST_F(Http, AnAnswerOverTheBoundFailsAsSoonAsItSaysSo) {
  // With a bound of 1 MiB. The answers that break it stall after what they
  // sent (none of the body when they announce their length): only a client
  // that stops as soon as it knows fails with this message.
  Env env;
  ClearProxyEnv(env);
  util::TempDir tmp = *util::TempDir::Create("http-tmp");
  env.Set("TMPDIR", tmp.Path().c_str());
  constexpr std::int64_t kBound = 1 << 20;
  struct Case {
    const char* name;
    std::size_t size;
    tools::Fault fault;
    std::string error;  // the message after "Get "<url>": "; empty: success
  };
  for (const auto& c : std::vector<Case>{
           {"announced",
            2 << 20,
            {.stallAfterBytes = 0},
            "the answer is larger than 1 MiB (2097152 bytes)"},
           {"unannounced",
            2 << 20,
            {.stallAfterBytes = 3 << 19, .bodyWithoutLength = true},
            "the answer is larger than 1 MiB (at least "},
           {"announced-at-bound", kBound, {}, ""},
           {"unannounced-at-bound", kBound, {.bodyWithoutLength = true}, ""},
       }) {
    SCOPED_TRACE(c.name);
    const std::string rel = "/distros/v1/" + std::string(c.name) + ".json";
    auto body = Serve(rel, c.size);
    server_->SetFault(rel, c.fault);
    auto resp = HttpGet(URL(rel), {.stallLimit = std::chrono::seconds(5), .maxBody = kBound});
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body, body);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().Message(),
                  ::testing::StartsWith("Get \"" + URL(rel) + "\": " + c.error));
    }
    EXPECT_TRUE(ListDir(tmp.Path()).empty());
  }
}

TEST(ContentLength, ParsesDecimalIntegersOnly) {
  EXPECT_EQ(*ParseContentLength(std::string("0")), 0);
  EXPECT_EQ(*ParseContentLength(std::string("9223372036854775807")), INT64_MAX);
  for (const char* bad : {"", "12a", "0x10", " 1", "9223372036854775808"}) {
    EXPECT_FALSE(ParseContentLength(std::string(bad))) << bad;
  }
  EXPECT_FALSE(ParseContentLength(std::nullopt));
}

}  // namespace
}  // namespace getter::testing
