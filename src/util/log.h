#pragma once

// The program's log: lines stamped with the local date and time
// ("2022/07/21 14:03:09 message"), written to standard output unless another
// stream is set.

#include <fmt/format.h>

#include <ostream>
#include <string_view>
#include <utility>

namespace util {

// Sends later log lines to `out` (which must outlive its use as the log).
void SetLogOutput(std::ostream& out);

// Writes one log line; a line break is added unless `message` ends in one.
void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace util
