#include "util/redact.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace util {
namespace {

struct Secrets {
  std::mutex mu;
  std::vector<std::string> userInfos;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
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

std::string UserInfo(std::string_view value) {
  auto scheme = value.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto at = value.rfind('@');
  if (at == std::string_view::npos || at < start) return "";
  return std::string(value.substr(start, at - start));
}

std::string MaskUserInfo(std::string text, std::string_view userInfo) {
  if (userInfo.empty()) return text;
  auto colon = userInfo.find(':');
  std::string_view user = userInfo.substr(0, colon);
  std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
  replaceAll(text, userInfo, "xxxxx");
  for (const std::string& secret :
       {std::string(password), percentDecode(password), std::string(user), percentDecode(user)}) {
    if (secret.size() >= 3) replaceAll(text, secret, "xxxxx");
  }
  return text;
}

void RegisterSecretsOf(std::string_view value) {
  std::string info = UserInfo(value);
  if (info.empty()) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  for (const auto& known : s.userInfos) {
    if (known == info) return;
  }
  s.userInfos.push_back(std::move(info));
}

std::string MaskRegisteredSecrets(std::string text) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  for (const auto& info : s.userInfos) text = MaskUserInfo(std::move(text), info);
  return text;
}

std::string RedactURLCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    auto scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t start = scheme + 3;
    // The authority ends where the path, query or fragment starts, or where
    // the URL itself ends in the surrounding text.
    std::size_t end = text.find_first_of("/?#\"' \t\r\n<>", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);
    auto at = authority.rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      out += info.find(':') == std::string_view::npos ? "xxxxx" : "xxxxx:xxxxx";
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return MaskRegisteredSecrets(std::move(out));
}

}  // namespace util
