// Durations in the text form people type and read: "1h30m0s", "2m0s", "1.5s", "250ms".
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace qb {

// Hours, minutes and seconds with a fraction, as in "1h30m0s"; below a second "1.5ms", "0s".
std::string formatDuration(Duration d);

// Decimal numbers with units ("ns", "us", "µs", "ms", "s", "m", "h"), an optional sign; "0"
// alone is allowed. Errors read like `time: invalid duration "x"`.
Result<Duration> parseDuration(std::string_view s);

}  // namespace qb
