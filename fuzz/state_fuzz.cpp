// The state file as the master loads it at start, then read and saved again as it runs.
#include "fuzz.h"
#include "state/store.h"

QB_FUZZ_TARGET(state) {
  std::string path = qb::fuzz::scratchFile("state.json", qb::fuzz::text(data, size));
  auto store = qb::OpenStore(path);
  if (!store) {
    (void)store.error().message();
    return;
  }
  qb::Store& s = **store;
  for (const qb::Owner& o : s.Owners()) {
    (void)qb::String(o.Size);
    (void)qb::human(o.IdleTimeout);
    for (const qb::Session& x : s.Sessions(o.ID, 0)) (void)s.Session(x.Channel, x.ThreadTS);
  }
  qb::PermissionsConfig p = s.Permissions();
  (void)p.validate();
  // A save writes back everything that was loaded.
  if (auto owners = s.Owners(); !owners.empty()) (void)s.Touch(owners.front().ID);
  (void)s.SeedPermissions(qb::PermissionsConfig{});
}
