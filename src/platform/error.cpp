/*
 * Builds errors that can be recognised later: a sentinel gets a detail object of its own, wrappers
 * link a cause behind the new message, and is() walks that chain comparing detail pointers, not
 * texts.
 */
#include "platform/error.h"

namespace qb {

namespace {
// Gives a fixed error value an identity that copies share.
class SentinelDetail : public ErrorDetail {};
}  // namespace

Error Error::sentinel(std::string message) {
  return Error(std::move(message), std::make_shared<SentinelDetail>());
}

Error Error::wrapping(std::string text, Error cause) {
  std::string message = text + ": " + cause.message();
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool is(const Error& err, const Error& target) {
  // Errors made from text alone have no detail, and two null pointers would otherwise match.
  if (target.detail() == nullptr) return false;
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->detail() == target.detail()) return true;
  }
  return false;
}

}  // namespace qb
