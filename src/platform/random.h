// The operating system's cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace qb {

// n random bytes. A failing source ends the process: nothing here can go on without secrets.
std::string randomBytes(std::size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
std::string randomHex(std::size_t n);

}  // namespace qb
