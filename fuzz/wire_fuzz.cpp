// The cluster link's frames and the records inside them, decoded and encoded back.
#include <stdexcept>

#include "cluster/wire.h"
#include "fuzz.h"

// Input that fails to decode is simply passed over; std::logic_error is thrown only when two
// decoders disagree or encoded output can't be read back.
QB_FUZZ_TARGET(wire) {
  std::string_view in = qb::fuzz::text(data, size);
  auto f = qb::decodeFrame(in);
  auto taken = qb::takeFrame(std::string(in));
  // Only acceptance is compared here, not the decoded fields.
  if (f.has_value() != taken.has_value())
    throw std::logic_error("decodeFrame and takeFrame differ");
  (void)qb::callParamsID(in);
  // The same bytes are tried under both data forms, and each round trip decodes with the form it
  // started from.
  for (auto as : {qb::DataAs::bytes, qb::DataAs::base64}) {
    if (auto p = qb::decodeCallParams(in, "p", as)) {
      auto back = qb::decodeCallParams(qb::encodeCallParams(*p), "p", as);
      if (!back) throw std::logic_error("encoded call parameters do not decode");
    }
  }
  if (auto n = qb::decodeNodeInfo(in)) {
    auto back = qb::decodeNodeInfo(qb::encodeNodeInfo(*n));
    if (!back) throw std::logic_error("an encoded report does not decode");
  }
  if (auto s = qb::decodeStartSpec(in)) {
    auto back = qb::decodeStartSpec(qb::encodeStartSpec(*s));
    if (!back) throw std::logic_error("an encoded start does not decode");
  }
  // Comes after the record checks, so input that is no frame still reaches those decoders.
  if (!f) return;
  // A frame's raw parts are decoded again by whoever takes them.
  (void)qb::decodeCallParams(f->Params.empty() ? "{}" : f->Params, "p");
  (void)qb::decodeCallParams(f->Result, "r", qb::DataAs::base64);
  (void)qb::decodeNodeInfo(f->Params);
  // Checks that the encoded frame decodes, not that its fields are unchanged.
  auto again = qb::decodeFrame(qb::encodeFrame(*f));
  if (!again) throw std::logic_error("an encoded frame does not decode");
}
