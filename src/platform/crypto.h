// Byte encodings and secret comparison over OpenSSL, for callers outside the platform layer.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qb {

// Standard alphabet, padded.
std::string base64Encode(std::string_view bytes);
// Appends the encoding of bytes to out, without an extra copy of the encoded text.
void base64Append(std::string& out, std::string_view bytes);
// The standard alphabet, padded; anything else fails with "illegal base64 data".
Result<std::string> base64Decode(std::string_view text);
// How many bytes valid base64 text decodes to, counted without decoding it.
size_t base64DecodedSize(std::string_view text);

// Compares without leaking where the texts differ; different lengths fail at once.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qb
