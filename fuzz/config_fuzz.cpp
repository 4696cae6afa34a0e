// The configuration file (TOML) as both modes load it, and the parts handed to each layer.
#include "fuzz.h"
#include "startup/config.h"

QB_FUZZ_TARGET(config) {
  std::string path = qb::fuzz::scratchFile("quaybox.toml", qb::fuzz::text(data, size));
  for (std::string_view mode : {"master", "slave"}) {
    auto c = qb::LoadConfig(path, mode);
    if (!c) {
      (void)c.error().message();
      continue;
    }
    qb::HostConfig h = qb::hostConfig(*c);
    (void)qb::String(h.HostReserve);
    for (const auto& d : h.Drives) (void)qb::formatMB(d.ReserveMB);
    (void)qb::linkConfig(*c);
    qb::SchedulingConfig s = qb::schedulingConfig(*c);
    (void)qb::String(s.MaxContainer);
    (void)qb::human(c->IdleTimeout);
    (void)c->Permissions.validate();
  }
}
