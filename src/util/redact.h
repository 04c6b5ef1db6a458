#pragma once

// Messages never show secrets. The user name and password written into a
// URL ("http://user:password@host/") are replaced by "xxxxx" wherever a URL
// appears in a text; and the user information of the URL-like values the
// program was given (a proxy written host[:port] without a scheme, or a
// password holding "/", "#", "?" or a blank, which no pattern can delimit in
// free text) is registered once and replaced wherever it appears.

#include <string>
#include <string_view>

namespace util {

// The user information of a URL-like value: with a scheme, what lies
// between "://" and the last "@"; without one, what lies before the last
// "@". "" when the value holds no "@".
std::string UserInfo(std::string_view value);

// Replaces `userInfo`, and its user name and password on their own (also
// percent-decoded) where they are at least three characters long, by
// "xxxxx" in `text`.
std::string MaskUserInfo(std::string text, std::string_view userInfo);

// Remembers the user information of `value` (see UserInfo), for every
// later RedactURLCredentials of this process. Safe from any thread.
void RegisterSecretsOf(std::string_view value);

// `text` with every registered secret replaced by "xxxxx".
std::string MaskRegisteredSecrets(std::string text);

// `text` with the user information of every URL in it (up to the first
// "/", "?" or "#" after the scheme), and every registered secret, replaced
// by "xxxxx".
std::string RedactURLCredentials(std::string_view text);

}  // namespace util
