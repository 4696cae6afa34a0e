// The master's state file: owners, agent sessions and the saved permission rules, kept in memory
// and rewritten whole after changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/time.h"
#include "startup/sizes.h"
#include "state/permissions.h"

namespace qb {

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
  // The offset from UTC that CreatedAt is stored and shown in: the one it was stored with, so
  // that a later change of the local zone's offset moves no listed time; when none is given,
  // AddSession takes the local zone's at CreatedAt.
  std::optional<std::chrono::seconds> CreatedOffset = std::nullopt;

  bool operator==(const Session&) const = default;
};

// channel + "/" + thread timestamp.
std::string sessionKey(const std::string& channel, const std::string& threadTS);

// Queries answer from memory and never wait for the disk. A change updates memory and returns
// once a save that holds it is on the disk (file and folder synced); changes that arrive while
// a save is being written go out together in the next one. Every file written is a complete
// snapshot, and a later one is never replaced by an earlier one. A failed save keeps the changes
// in memory and gives its error to every change it carried; the next save writes them too.
// Records go in and come out as copies. Safe from any thread.
class Store {
 public:
  ~Store();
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

  // An error when the last save failed or the file's folder cannot be written.
  Status CanSave() const;

 private:
  class State;
  explicit Store(std::unique_ptr<State> state);
  template <class F>
  Status commit(F&& apply);
  template <class F>
  Status change(const std::string& id, F&& f);

  std::unique_ptr<State> state_;

  friend Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path);
};

// Reads the file, or starts empty when there is none (creating its folder, mode 0700). A file
// that cannot be read or decoded is an error, and is left as it is.
Result<std::unique_ptr<Store>> OpenStore(const std::filesystem::path& path);

}  // namespace qb
