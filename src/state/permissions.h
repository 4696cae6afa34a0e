// Who may change what: super users per channel (or server-wide), and per-action switches for
// changes made from direct messages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/error.h"

namespace qb {

// One permission word: "scale", "storage", "move", "keep", "manage"; lists may also hold "all".
using Action = std::string;

// "user" (a user's direct-message container) or "channel" (a channel's container).
using OwnerKind = std::string;
inline const OwnerKind KindUser = "user";
inline const OwnerKind KindChannel = "channel";

// The guarded actions, and the actions that may be granted; both in this fixed order.
inline const std::vector<Action> allActions = {"scale", "storage", "move", "keep"};
inline const std::vector<Action> grantActions = {"scale", "storage", "move", "keep", "manage"};

// User ID -> the action words granted to that user.
using SuperUserList = std::map<std::string, std::vector<Action>>;

// The list that governs a channel; own is true when it is the channel's own list.
struct Governing {
  SuperUserList users;
  bool own = false;
};

struct PermissionsConfig {
  std::vector<std::string> Managers;
  SuperUserList Default;
  std::map<std::string, SuperUserList> Channels;
  // Action -> switch for changes made from DMs; an action not listed is on.
  std::map<Action, bool> DM;

  // The first failed check, with its message.
  Status validate() const;
  PermissionsConfig clone() const;
  Governing superUsers(const std::string& channel) const;
  bool Allowed(const OwnerKind& kind, const std::string& channel, const std::string& user,
               const Action& a) const;
  // User IDs in ascending byte order.
  std::vector<std::string> Holders(const std::string& channel, const Action& a) const;
  // In the order of grantActions.
  std::vector<Action> ActionsFor(const std::string& channel, const std::string& user) const;

  bool operator==(const PermissionsConfig&) const = default;
};

// "scale, storage, move, keep".
std::string actionNames();

// Whether a user's list of words grants a ("all" grants everything except "manage").
bool grants(const std::vector<Action>& actions, const Action& a);

}  // namespace qb
