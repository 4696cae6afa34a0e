/*
 * Checks the permission rules with tables of cases: the exact text of validation errors, which
 * words grant which action, and who may do what in a channel or a direct message. Two builders
 * supply the data: valid() gives a small configuration that passes validate(), and rules() gives
 * one with a default list, a channel with its own list and a channel with an empty entry. Both
 * return a fresh value, so a test can change its copy without touching another test. The lookups
 * take plain string IDs, and the expected answers are written out by hand.
 */
#include "state/permissions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

// One manager and one default super user are both needed, as validate() refuses a configuration
// without either. A case that changes one thing here therefore fails for that thing alone.
PermissionsConfig valid() {
  PermissionsConfig p;
  p.Managers = {"U0BOSS"};
  p.Default = {{"U1ADMIN", {"all"}}};
  return p;
}

struct ValidateCase {
  std::string name;
  PermissionsConfig config;
  std::string want;  // empty: valid
};

TEST(PermissionsValidate, Messages) {
  // Each case edits its own fresh copy, so clearing Default in one cannot leak into the next. The
  // parameter is auto because every lambda has a type of its own.
  auto with = [](auto change) {
    PermissionsConfig p = valid();
    change(p);
    return p;
  };
  // This ending belongs to errors from the default and channel lists. Errors for dm offer a
  // shorter choice without manage and all, so those cases spell out their text.
  const std::string use = "(use scale, storage, move, keep, manage or all)";
  std::vector<ValidateCase> cases = {
      {"minimal", valid(), ""},
      {"every word, empty list, dm switches", with([](PermissionsConfig& p) {
         p.Default["U2"] = {"scale", "storage", "move", "keep", "manage", "all"};
         // A user without words is valid, and so is a channel without users (C2 below), whereas an
         // empty Default is refused.
         p.Default["U3"] = {};
         p.Channels["C1"] = {{"U4", {"move"}}};
         p.Channels["C2"] = {};
         p.DM = {{"scale", false}, {"storage", true}, {"move", false}, {"keep", true}};
       }),
       ""},
      {"managers first, even with an empty default", PermissionsConfig{},
       "permissions.managers must name at least one user manager"},
      {"empty default", with([](PermissionsConfig& p) { p.Default.clear(); }),
       "[permissions.default] must name at least one super user, e.g. U0ADMIN = [\"all\"]"},
      {"default word", with([](PermissionsConfig& p) {
         // The first word is valid and the second is not, so the check has to go through the whole
         // list. Case matters, and the bad word is reported as it was written.
         p.Default["U1ADMIN"] = {"all", "Scale"};
       }),
       "permissions.default: unknown permission \"Scale\" for U1ADMIN " + use},
      {"words are not trimmed",
       with([](PermissionsConfig& p) { p.Default["U1ADMIN"] = {" keep"}; }),
       "permissions.default: unknown permission \" keep\" for U1ADMIN " + use},
      {"channel word", with([](PermissionsConfig& p) {
         p.Channels["C0DEV"] = {{"U5", {"scale", "admin"}}};
       }),
       "permissions.channels.C0DEV: unknown permission \"admin\" for U5 " + use},
      {"dm manage", with([](PermissionsConfig& p) { p.DM["manage"] = true; }),
       "permissions.dm: unknown permission \"manage\" (use scale, storage, move, keep)"},
      {"dm all", with([](PermissionsConfig& p) { p.DM["all"] = false; }),
       "permissions.dm: unknown permission \"all\" (use scale, storage, move, keep)"},
  };
  for (const auto& c : cases) {
    auto st = c.config.validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // Stops the test here if validation passed, before error() is asked of a successful result.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

// The word "all" stands for the four actions but not for "manage", which has to be listed by name.
// In turn "manage" does not bring "scale" with it.
TEST(Permissions, ActionNamesAndGrants) {
  EXPECT_EQ(actionNames(), "scale, storage, move, keep");
  struct Case {
    std::vector<Action> list;
    Action a;
    bool want;
  };
  std::vector<Case> cases = {
      {{"all"}, "scale", true},           {{"all"}, "keep", true},
      {{"all"}, "manage", false},         {{"manage"}, "manage", true},
      {{"manage"}, "scale", false},       {{"move", "keep"}, "keep", true},
      {{"move", "keep"}, "scale", false}, {{}, "scale", false},
      {{"Scale"}, "scale", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grants(c.list, c.a), c.want) << c.a << " in " << c.list.size() << " words";
  }
}

// A server-wide list, a channel with its own list, and a channel whose entry is empty.
PermissionsConfig rules() {
  PermissionsConfig p;
  p.Managers = {"U0BOSS"};
  // U9ZED is entered first although it sorts last, so the ordered results expected from Holders
  // cannot come from the order of entry.
  p.Default = {{"U9ZED", {"all"}}, {"U1ANN", {"all", "manage"}}, {"U5ROB", {"scale"}}};
  // C1OWN names none of the default users, which shows that its list replaces Default instead of
  // adding to it: U9ZED has "all" in Default and still gets nothing in C1OWN.
  p.Channels = {{"C1OWN", {{"U7KIM", {"move", "keep"}}, {"U3LEE", {"all"}}}}, {"C2EMPTY", {}}};
  // Storage and keep have no switch here. An absent switch counts as on, so both are allowed in
  // direct messages while scale is refused.
  p.DM = {{"scale", false}, {"move", true}};
  return p;
}

// The own flag tells which list governs the channel: true for its own list, false when Default
// applies. An entry without users falls back to Default just as a missing entry does.
TEST(Permissions, SuperUsers) {
  auto p = rules();
  auto own = p.superUsers("C1OWN");
  EXPECT_TRUE(own.own);
  EXPECT_EQ(own.users, p.Channels["C1OWN"]);
  for (std::string channel : {"C2EMPTY", "C3NONE"}) {
    auto gov = p.superUsers(channel);
    EXPECT_FALSE(gov.own) << channel;
    EXPECT_EQ(gov.users, p.Default) << channel;
  }
}

TEST(Permissions, Allowed) {
  struct Case {
    OwnerKind kind;
    std::string channel, user;
    Action a;
    bool want;
  };
  std::vector<Case> cases = {
      // DMs: only the switches count, not the lists.
      {KindUser, "D1", "U9ZED", "scale", false},
      {KindUser, "D1", "U9ZED", "storage", true},
      {KindUser, "D1", "U9ZED", "move", true},
      {KindUser, "D1", "UNOBODY", "keep", true},
      {KindUser, "D1", "UNOBODY", "scale", false},
      // Default list: "all" covers the four actions but not "manage".
      {KindChannel, "C3NONE", "U9ZED", "scale", true},
      {KindChannel, "C3NONE", "U9ZED", "keep", true},
      {KindChannel, "C3NONE", "U9ZED", "manage", false},
      {KindChannel, "C3NONE", "U1ANN", "manage", true},
      {KindChannel, "C3NONE", "U5ROB", "scale", true},
      {KindChannel, "C3NONE", "U5ROB", "move", false},
      {KindChannel, "C3NONE", "UNOBODY", "scale", false},
      // An empty channel entry is governed by the default list.
      {KindChannel, "C2EMPTY", "U9ZED", "storage", true},
      // A channel's own list replaces the default one.
      {KindChannel, "C1OWN", "U7KIM", "move", true},
      {KindChannel, "C1OWN", "U7KIM", "scale", false},
      {KindChannel, "C1OWN", "U3LEE", "storage", true},
      {KindChannel, "C1OWN", "U9ZED", "scale", false},
      // Any kind other than "user" is judged by the lists.
      {"", "C3NONE", "U9ZED", "scale", true},
  };
  auto p = rules();
  for (const auto& c : cases) {
    EXPECT_EQ(p.Allowed(c.kind, c.channel, c.user, c.a), c.want)
        << c.kind << " " << c.channel << " " << c.user << " " << c.a;
  }
}

// Holders goes from an action to its users and ActionsFor from a user to their actions. Both read
// the list that governs the channel, so their answers have to agree.
TEST(Permissions, HoldersAndActionsFor) {
  using Strings = std::vector<std::string>;
  auto p = rules();
  struct HoldersCase {
    std::string channel;
    Action a;
    Strings want;
  };
  // Users come back in ID order. Nobody holds "manage" in C1OWN, because U1ANN has it in Default
  // and that list does not apply there.
  std::vector<HoldersCase> holders = {
      {"C3NONE", "scale", {"U1ANN", "U5ROB", "U9ZED"}},
      {"C3NONE", "move", {"U1ANN", "U9ZED"}},
      {"C3NONE", "manage", {"U1ANN"}},
      {"C2EMPTY", "keep", {"U1ANN", "U9ZED"}},
      {"C1OWN", "move", {"U3LEE", "U7KIM"}},
      {"C1OWN", "scale", {"U3LEE"}},
      {"C1OWN", "manage", {}},
  };
  for (const auto& c : holders) {
    EXPECT_EQ(p.Holders(c.channel, c.a), c.want) << c.channel << " " << c.a;
  }
  struct ActionsCase {
    std::string channel, user;
    Strings want;
  };
  // Words are expanded into action names, with "manage" last: U1ANN's two words become five names.
  // A user missing from the governing list gets an empty result, not an error.
  std::vector<ActionsCase> actions = {
      {"C3NONE", "U9ZED", {"scale", "storage", "move", "keep"}},
      {"C3NONE", "U1ANN", {"scale", "storage", "move", "keep", "manage"}},
      {"C3NONE", "U5ROB", {"scale"}},
      {"C3NONE", "UNOBODY", {}},
      {"C1OWN", "U7KIM", {"move", "keep"}},
      {"C1OWN", "U9ZED", {}},
  };
  for (const auto& c : actions) {
    EXPECT_EQ(p.ActionsFor(c.channel, c.user), c.want) << c.channel << " " << c.user;
  }
}

// Without rules the two kinds go opposite ways: an absent switch means yes in a direct message,
// and an empty list means no one in a channel.
TEST(Permissions, EmptyRulesAllowDMsAndRefuseChannels) {
  PermissionsConfig none;
  for (const auto& a : allActions) {
    EXPECT_TRUE(none.Allowed(KindUser, "D1", "U1", a)) << a;
    EXPECT_FALSE(none.Allowed(KindChannel, "C1", "U1", a)) << a;
    EXPECT_TRUE(none.Holders("C1", a).empty()) << a;
  }
}

TEST(Permissions, CloneIsAnIndependentCopy) {
  auto p = rules();
  auto c = p.clone();
  EXPECT_EQ(c, p);
  // These edits reach nested lists and maps as well as top-level members, so a copy that shared
  // its inner parts with p would change p and fail the last comparison.
  c.Default["U9ZED"].push_back("manage");
  c.Channels["C1OWN"].clear();
  c.DM["keep"] = false;
  c.Managers.push_back("U2");
  EXPECT_EQ(p, rules());
}

}  // namespace
}  // namespace qb
