/*
 * Pins down how errors are told apart: is() and as() search the whole cause chain by identity or
 * type, while message() only gives the text for reading.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

const Error ErrSample = Error::sentinel("sample");
// Shares its text with ErrSample, to prove that matching ignores text.
const Error ErrOther = Error::sentinel("sample");

struct NodeNamed : ErrorDetail {
  std::string node;
};

TEST(Error, KindsAreFoundThroughTheChainNotByText) {
  Error wrapped = wrap(wrap(ErrSample, "inner {}", 1), "outer");
  EXPECT_EQ(wrapped.message(), "outer: inner 1: sample");
  EXPECT_TRUE(is(wrapped, ErrSample));
  EXPECT_FALSE(is(wrapped, ErrOther));  // same text, different value
  EXPECT_FALSE(is(Error("sample"), ErrSample));

  auto d = std::make_shared<NodeNamed>();
  d->node = "n1";
  Error full = wrap(Error("node n1 is full", d), "placing");
  ASSERT_NE(as<NodeNamed>(full), nullptr);
  EXPECT_EQ(as<NodeNamed>(full)->node, "n1");
  EXPECT_EQ(as<NodeNamed>(wrapped), nullptr);
}

TEST(Error, CauseInsideTheMessageStaysRecognisable) {
  // The message already contains the cause's text, so it is not appended again.
  Error e = Error::withCause("agent said: sample (retry)", ErrSample);
  EXPECT_EQ(e.message(), "agent said: sample (retry)");
  EXPECT_TRUE(is(e, ErrSample));
}

}  // namespace
}  // namespace qb
