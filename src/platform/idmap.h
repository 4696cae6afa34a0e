// Whether this host can give a container a user namespace of its own with idmapped binds.
#pragma once

#include <string>

#include "platform/error.h"

namespace qb {

// Makes a user namespace and an ID-mapped clone of the mount at path for it, as systemd-nspawn
// does for a "--bind=...:idmap", and drops both again. Fails with the kernel's refusal (no user
// namespaces, or a file system that can't be mounted with an ID mapping); needs root.
Status checkIdmap(const std::string& path);

}  // namespace qb
