// Small text helpers shared by all layers.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// Decodes the UTF-8 sequence at s[i] into cp and returns its length; 0 when it is not valid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 encoding of cp (at most U+10FFFF) to out.
void encodeUTF8(std::string& out, char32_t cp);

// s in double quotes with Go-style escapes (the %q of messages).
std::string quote(std::string_view s);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace qb
