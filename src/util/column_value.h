#pragma once

// One value of a database column, as a driver hands it over and accepts it:
// null, text, a byte string, an integer, a floating-point number or a bool.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace util {

using ColumnValue = std::variant<std::monostate /* null */, std::string, std::vector<std::uint8_t>,
                                 std::int64_t, double, bool>;

}  // namespace util
