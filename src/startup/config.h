// The node's settings: one TOML file, completed from the environment, validated once and then
// shared read-only by everything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "startup/sizes.h"
#include "state/permissions.h"

namespace qb {

struct SlackConfig {
  std::string AppToken;
  std::string BotToken;
};

struct StorageConfig {
  std::string Min = "5G";
  std::string Max = "10G";
  std::string Limit = "50G";
  // The three above in mebibytes, worked out while loading.
  int64_t MinMB = 0;
  int64_t MaxMB = 0;
  int64_t LimitMB = 0;
};

struct DriveConfig {
  // Lexically cleaned full path.
  std::string Path;
  std::string Reserve = "0G";
  // Reserve in mebibytes, worked out while loading.
  int64_t ReserveMB = 0;
};

struct ClusterConfig {
  std::string Name;
  std::string Secret;
  std::string Listen;
  std::string Master;
  std::string MasterFingerprint;
};

struct MetricsConfig {
  // "host:port" of the metrics and health endpoint; empty: none.
  std::string Listen;
};

struct Config {
  SlackConfig Slack;
  std::string System;
  std::string MachinesDir = "/var/lib/machines";
  std::string StateDir = "/var/lib/quaybox";
  Duration IdleTimeout = std::chrono::hours(6);
  // 0 means no upper bound.
  Duration MaxIdleTimeout{0};
  bool AllowIndefinite = true;
  Duration BootTimeout = std::chrono::minutes(2);
  std::string AgentCwd = "/root";
  std::map<std::string, std::string> AgentEnv;
  std::vector<std::string> ROBinds;
  std::vector<std::string> RWBinds;
  Size Container{2048, 1};
  Size MaxContainer{8192, 4};
  Size HostReserve{2048, 1};
  StorageConfig Storage;
  std::vector<DriveConfig> Drives;
  ClusterConfig Cluster;
  // Seeds a fresh state file only; validated in master mode.
  PermissionsConfig Permissions;
  MetricsConfig Metrics;
};

// The settings of the cluster link: the master's listener and the slave's dialler.
struct LinkConfig {
  ClusterConfig Cluster;
  // Holds the link's certificate and the pinned fingerprint.
  std::string StateDir;
};

// The settings the scheduler uses (no Slack tokens).
struct SchedulingConfig {
  Size Container;
  Size MaxContainer;
  StorageConfig Storage;
  std::map<std::string, std::string> AgentEnv;
  LinkConfig Link;
};

// Reads and validates the file for the command-line mode ("master" or "slave"); the error's
// text is the message to show.
Result<Config> LoadConfig(const std::string& path, std::string_view mode);

// The settings this host's node uses, and nothing else (no Slack tokens, no cluster secret).
struct HostConfig {
  // cluster.name
  std::string Name;
  std::string System;
  std::string MachinesDir;
  std::string StateDir;
  Duration BootTimeout{0};
  std::vector<std::string> ROBinds;
  std::vector<std::string> RWBinds;
  Size HostReserve;
  std::vector<DriveConfig> Drives;
};

// The host's part of a loaded configuration; the entry point hands it to the node.
HostConfig hostConfig(const Config& c);
LinkConfig linkConfig(const Config& c);
SchedulingConfig schedulingConfig(const Config& c);

}  // namespace qb
