// The output of `btrfs qgroup show`, as the quota reading parses it.
#include "fuzz.h"
#include "host/btrfs.h"
#include "startup/sizes.h"

QB_FUZZ_TARGET(qgroup) {
  if (auto mb = qb::parseQgroupShow(qb::fuzz::text(data, size))) (void)qb::formatMB(*mb);
}
