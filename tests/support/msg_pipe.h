// An in-memory msgConn pair: what one end writes, the other reads.
#pragma once

#include <memory>
#include <utility>

#include "platform/msgconn.h"

namespace qb::test {

// Closing either end ends both: pending and later reads fail with "pipe closed" once the
// messages already written have been read.
std::pair<std::shared_ptr<msgConn>, std::shared_ptr<msgConn>> msgPipe();

}  // namespace qb::test
