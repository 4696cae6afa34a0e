// Small text helpers shared by all layers.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// s in double quotes with Go-style escapes (the %q of messages).
std::string quote(std::string_view s);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace qb
