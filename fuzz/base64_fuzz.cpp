// The base64 codec: every version decodes alike, and what one encodes every one decodes back.
#include <stdexcept>
#include <string>

#include "fuzz.h"
#include "platform/base64.h"

namespace {

using qb::base64::Isa;

// Sizes the buffer at three bytes for each full group of four characters, so 8 characters give 6.
// On failure n is negative and the result keeps its full zero-filled size, so callers must check n
// before using it.
std::string decoded(Isa isa, std::string_view text, ptrdiff_t& n) {
  std::string out(text.size() / 4 * 3, '\0');
  n = qb::base64::decode(isa, text.data(), text.size(), out.data());
  if (n >= 0) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

QB_FUZZ_TARGET(base64) {
  std::string_view in = qb::fuzz::text(data, size);
  const bool avx2 = qb::base64::supported(Isa::avx2);
  ptrdiff_t ns = 0, nv = 0;
  std::string scalar = decoded(Isa::scalar, in, ns);
  if (avx2) {
    std::string vector = decoded(Isa::avx2, in, nv);
    // Both must fail or both succeed; the bytes are compared only on success.
    if ((ns < 0) != (nv < 0) || (ns >= 0 && scalar != vector))
      throw std::logic_error("the versions decode differently");
  }
  std::string text(qb::base64::encodedSize(in.size()), '\0');
  qb::base64::encode(Isa::scalar, in.data(), in.size(), text.data());
  if (avx2) {
    std::string vector(text.size(), '\0');
    qb::base64::encode(Isa::avx2, in.data(), in.size(), vector.data());
    if (vector != text) throw std::logic_error("the versions encode differently");
  }
  for (Isa isa : {Isa::scalar, Isa::avx2}) {
    if (!qb::base64::supported(isa)) continue;
    ptrdiff_t n = 0;
    // The order matters: decoded() sets n on the left before the right side reads it.
    if (decoded(isa, text, n) != in || n < 0)
      throw std::logic_error("an encoding does not decode back");
  }
}
