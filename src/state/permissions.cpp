/*
 * Decides who may change a container, from lists of action words held in memory. Questions about a
 * channel go through superUsers, which picks the one list that governs it, and then grants, which
 * reads a user's words; questions about direct messages look only at the DM switches. The queries
 * change nothing and don't call validate, which has to be run separately to refuse unknown words.
 */
#include "state/permissions.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.h"

namespace qb {

namespace {

bool contains(const std::vector<Action>& list, const std::string& word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

Status checkList(const SuperUserList& list, const std::string& name) {
  for (const auto& [user, words] : list) {
    for (const auto& word : words) {
      // Tested apart because "all" is not in grantActions.
      if (word != "all" && !contains(grantActions, word)) {
        return fail(errorf("{}: unknown permission {} for {} (use {}, manage or all)", name,
                           quote(word), user, actionNames()));
      }
    }
  }
  return {};
}

}  // namespace

std::string actionNames() {
  return fmt::format("{}", fmt::join(allActions, ", "));
}

bool grants(const std::vector<Action>& actions, const Action& a) {
  // Must come first, or "all" below would grant "manage" as well.
  if (a == "manage") return contains(actions, "manage");
  return contains(actions, "all") || contains(actions, a);
}

Status PermissionsConfig::validate() const {
  if (Managers.empty()) {
    return fail(Error("permissions.managers must name at least one user manager"));
  }
  if (Default.empty()) {
    return fail(
        Error("[permissions.default] must name at least one super user, e.g. U0ADMIN = [\"all\"]"));
  }
  if (auto st = checkList(Default, "permissions.default"); !st) return st;
  // An empty channel list passes, since superUsers then falls back to Default.
  for (const auto& [channel, list] : Channels) {
    if (auto st = checkList(list, "permissions.channels." + channel); !st) return st;
  }
  for (const auto& [action, on] : DM) {
    // Tested against allActions, so "manage" and "all" are refused here, unlike in the lists
    // above.
    if (!contains(allActions, action)) {
      return fail(
          errorf("permissions.dm: unknown permission {} (use {})", quote(action), actionNames()));
    }
  }
  return {};
}

PermissionsConfig PermissionsConfig::clone() const {
  return *this;
}

Governing PermissionsConfig::superUsers(const std::string& channel) const {
  // A channel's own list replaces Default and is not merged with it: with Default naming U1 and
  // the channel naming only U2, U1 holds nothing there.
  if (auto it = Channels.find(channel); it != Channels.end() && !it->second.empty()) {
    return {it->second, true};
  }
  return {Default, false};
}

bool PermissionsConfig::Allowed(const OwnerKind& kind, const std::string& channel,
                                const std::string& user, const Action& a) const {
  // Channel and user play no part here; only the action's switch counts.
  if (kind == KindUser) {
    auto it = DM.find(a);
    return it == DM.end() || it->second;
  }
  auto gov = superUsers(channel);
  auto it = gov.users.find(user);
  return it != gov.users.end() && grants(it->second, a);
}

std::vector<std::string> PermissionsConfig::Holders(const std::string& channel,
                                                    const Action& a) const {
  std::vector<std::string> out;
  // The map keeps its keys in ascending byte order already.
  for (const auto& [user, words] : superUsers(channel).users) {
    if (grants(words, a)) out.push_back(user);
  }
  return out;
}

std::vector<Action> PermissionsConfig::ActionsFor(const std::string& channel,
                                                  const std::string& user) const {
  auto gov = superUsers(channel);
  auto it = gov.users.find(user);
  std::vector<Action> out;
  if (it == gov.users.end()) return out;
  // Spells out "all": ["all"] gives scale, storage, move and keep, and adding "manage" gives all
  // five.
  for (const auto& a : grantActions) {
    if (grants(it->second, a)) out.push_back(a);
  }
  return out;
}

}  // namespace qb
