// The master's state file: owners, agent sessions and the saved permission rules, kept in memory
// and rewritten whole after every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "startup/sizes.h"
#include "state/permissions.h"

namespace qb {

using TimePoint = std::chrono::system_clock::time_point;

// An owner's idle timeout that means "never stopped for idleness"; 0 means the configured one.
inline constexpr Duration Indefinite{-1};

// A Slack user (kind "user") or channel (kind "channel") with its container.
struct Owner {
  std::string ID;
  OwnerKind Kind;
  std::string Machine;
  std::string Secret;
  qb::Size Size;
  TimePoint LastActive;
  std::string Node;
  std::string Drive;
  int64_t StorageMinMB = 0;
  int64_t StorageMaxMB = 0;
  Duration IdleTimeout{0};

  bool operator==(const Owner&) const = default;
};

// One agent session bound to a chat thread.
struct Session {
  std::string Channel;
  std::string ThreadTS;
  std::string OwnerID;
  std::string ACPID;
  std::string Title;
  TimePoint CreatedAt;

  bool operator==(const Session&) const = default;
};

// channel + "/" + thread timestamp.
std::string sessionKey(const std::string& channel, const std::string& threadTS);

// Every operation holds the one lock from start to end (changes through the save), so the file
// always holds a complete snapshot. Records go in and come out as copies. Safe from any thread.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<qb::Owner> Owner(const std::string& id) const;
  Status PutOwner(const qb::Owner& u);
  // These change an existing owner and save; a missing owner is no error and writes nothing.
  Status Touch(const std::string& id);
  Status SetSize(const std::string& id, qb::Size size);
  Status SetStorage(const std::string& id, int64_t minMB, int64_t maxMB);
  Status SetPlacement(const std::string& id, const std::string& node, const std::string& drive);
  Status SetIdleTimeout(const std::string& id, Duration d);
  // In no fixed order.
  std::vector<qb::Owner> Owners() const;

  std::optional<qb::Session> Session(const std::string& channel, const std::string& threadTS) const;
  Status AddSession(const qb::Session& x);
  // Newest first; at most limit when limit is above 0.
  std::vector<qb::Session> Sessions(const std::string& ownerID, int limit) const;
  // Saves even when nothing was removed.
  Status DeleteSessions(const std::string& ownerID);

  // Saves a copy of initial only when no rules are saved yet; true when it did.
  Result<bool> SeedPermissions(const PermissionsConfig& initial);
  // A copy of the saved rules; an empty record when none are saved.
  PermissionsConfig Permissions() const;

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  Status save() const;
  template <class F>
  Status change(const std::string& id, F&& f);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, qb::Owner> owners_;
  std::map<std::string, qb::Session> sessions_;
  std::optional<PermissionsConfig> permissions_;

  friend Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path);
};

// Reads the file, or starts empty when there is none (creating its folder, mode 0700). A file
// that cannot be read or decoded is an error, and is left as it is.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path);

}  // namespace qb
