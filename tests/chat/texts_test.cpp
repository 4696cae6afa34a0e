/*
 * Compares the bot's Slack answers, and its decisions to stop idle containers, with the exact
 * strings and values expected. Small builders supply the config, nodes, owners and permission
 * rules; the tests pass these to the text functions and check the text, and for status messages
 * also the JSON blocks. Because the wording is matched to the byte, a change to a text has to be
 * made here too. The node builders and their expected lines are shared by several tests and have
 * to change together. The last tests cover the reaper, first its decision for one owner and then
 * its loop.
 */
#include "chat/texts.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/reaper.h"
#include "host/node.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

// Sizes are in MB, so 5120 shows as 5 GB and 10240 as 10 GB. Everything else keeps the defaults of
// Config, and the tests count on those: an idle limit of 6h and a new container of 2 GB and 1 CPU.
Config textsConfig() {
  Config cfg;
  cfg.Storage.MinMB = 5120;
  cfg.Storage.MaxMB = 10240;
  cfg.Storage.LimitMB = 51200;
  return cfg;
}

// A time given in the local zone, as the state file writes them.
TimePoint localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  // tm counts months from 0, so March is 2, and years from 1900.
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // A negative value lets mktime work out whether daylight saving applies on that date. With 0, a
  // summer time could come out an hour off.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Shown as lineA. Free RAM is 8192 - 2048 = 6144 MB, or 6 GB, and free CPUs are 4 - 0.5. The
// drives are added up: 153600 MB less 10240 is 143360, shown as 140 GB of 150 GB. The total of 4
// is the sum of the drives' counts, 3 + 1.
NodeView nodeA() {
  NodeView v;
  v.Name = "a";
  v.Usable = {8192, 4};
  v.Used = {2048, 0.5};
  // The caps on /d1 add up to 204800 MB on a drive of 102400, which brings the overbooked warning.
  // /d2 has no caps and gets none.
  v.Drives = {{"/d1", 102400, 10240, 204800, 3}, {"/d2", 51200, 0, 0, 1}};
  v.Running = 2;
  return v;
}

NodeView nodeB() {
  NodeView v;
  v.Name = "b";
  v.Usable = {1024, 1};
  v.Used = {4096, 2.5};  // more than usable: nothing is free, never less
  // Here 2000 MB are used of 1000, so free space stops at 0. The caps equal the drive's size, and
  // that does not yet count as overbooked. 1000 MB stays in MB, while the node's 1024 MB of RAM
  // shows as 1 GB.
  v.Drives = {{"/srv", 1000, 2000, 1000, 0}};
  return v;
}

const std::string lineA =
    "*a*: 3.5 of 4 CPUs free · 6 GB of 8 GB RAM free · 140 GB of 150 GB storage free · 2 "
    "running, 4 total · :warning: /d1 overbooked (caps add up to 200 GB of 100 GB)";
const std::string lineB =
    "*b*: 0 of 1 CPUs free · 0 MB of 1 GB RAM free · 0 MB of 1000 MB storage free · 0 running, 0 "
    "total";

TEST(Texts, Help) {
  EXPECT_EQ(helpText(),
            "I pass your messages to an agent running in its own container.\n"
            "• In a DM, the container is yours alone. In a channel, it belongs to the channel and "
            "anyone here can use it by @mentioning me.\n"
            "• Every new message starts a new session. Reply in its thread to keep going.\n"
            "*Commands* (send as a new message, not in a thread):\n"
            "• `status`: state, size and idle limit, with buttons\n"
            "• `sessions`: past sessions, with links\n"
            "• `stop`: shut the container down (files are kept)\n"
            "• `scale up` / `scale down`: double or halve RAM and CPU\n"
            "• `scale 8G 4cpu`: set an exact size. `scale +2G` or `scale -1cpu`: change by that "
            "much\n"
            "• `keep 24h` (or `3d`, `1d12h`, `2w`): stop after that long unused\n"
            "• `keep indefinite`: never stop for being unused. `keep default`: back to normal. "
            "`keep`: show it\n"
            "• `storage 20G` / `storage +5G`: set or change the home folder's max size\n"
            "• `storage min 8G`: set the guaranteed space. `storage`: show usage\n"
            "• `nodes`: every node and what's free on it\n"
            "• `move <node>`: move the container to that node. `move auto`: let me pick the best "
            "one. Works in threads too\n"
            "• `permissions`: who can scale, change storage, move or set timeouts here\n"
            "• `help`: this message");
}

// One owner setting with the limit it leads to and the words that describe it.
struct IdleCase {
  std::optional<Duration> own;  // none: no owner record
  Duration limit;
  bool indefinite;
  std::string text;
};

// A missing owner record and a timeout of zero both mean the default of 6h. An owner's own limit
// is written in days, hours and minutes with the zero parts left out: 36h gives 1d12h, and 24h
// gives 1d.
TEST(Texts, IdleLimit) {
  Config cfg = textsConfig();
  std::vector<IdleCase> cases = {
      {std::nullopt, 6h, false, "6h (default)"},
      {Duration{0}, 6h, false, "6h (default)"},
      {Indefinite, Duration{0}, true, "never (kept indefinitely)"},
      {36h, 36h, false, "1d12h"},
      {90min, 90min, false, "1h30m"},
      {24h, 24h, false, "1d"},
  };
  for (const auto& c : cases) {
    Owner o;
    if (c.own) o.IdleTimeout = *c.own;
    // A null pointer stands for an owner with no record, which is different from a record whose
    // timeout is zero.
    const Owner* p = c.own ? &o : nullptr;
    IdleLimit got = idleLimit(p, cfg);
    EXPECT_EQ(got.limit, c.limit) << c.text;
    EXPECT_EQ(got.indefinite, c.indefinite) << c.text;
    EXPECT_EQ(describeIdle(p, cfg), c.text);
  }
}

TEST(Texts, DescribeNode) {
  EXPECT_EQ(describeNode(nodeA()), lineA);
  EXPECT_EQ(describeNode(nodeB()), lineB);
}

// Without a record the sizes come from the config, and with one from the owner. The place is added
// once node and drive are set, and the used space goes in front when it is known: 3072 MB shows as
// 3 GB.
TEST(Texts, DescribeStorage) {
  Config cfg = textsConfig();
  EXPECT_EQ(describeStorage(nullptr, cfg, std::nullopt), "5 GB guaranteed, up to 10 GB");
  Owner o;
  o.StorageMinMB = 8192;
  o.StorageMaxMB = 20480;
  EXPECT_EQ(describeStorage(&o, cfg, std::nullopt), "8 GB guaranteed, up to 20 GB");
  o.Node = "a";
  o.Drive = "/d1";
  EXPECT_EQ(describeStorage(&o, cfg, std::nullopt), "8 GB guaranteed, up to 20 GB (on a:/d1)");
  EXPECT_EQ(describeStorage(&o, cfg, 3072), "3 GB used, 8 GB guaranteed, up to 20 GB (on a:/d1)");
}

// Every inner pair starts with a string, so nlohmann::json makes an object of the list and not an
// array.
json section(const std::string& text) {
  return {{"type", "section"}, {"text", {{"type", "mrkdwn"}, {"text", text}}}};
}

// JSON equality takes in every field, so emoji and verbatim have to be listed even though they are
// false. The value carries the owner's ID.
json button(const std::string& label, const std::string& id, const std::string& value) {
  return {
      {"type", "button"},
      {"text", {{"type", "plain_text"}, {"text", label}, {"emoji", false}, {"verbatim", false}}},
      {"action_id", id},
      {"value", value}};
}

// in.owner stays null, so the size and the idle limit come from the config. The expected blocks
// hold a single section: without a container there are no buttons.
TEST(Texts, StatusNeverCreated) {
  Config cfg = textsConfig();
  StatusInput in;
  in.ownerID = "U1";
  in.kind = KindUser;
  in.state = State::NotCreated;
  in.storage = "5 GB guaranteed, up to 10 GB";
  in.views = {nodeA()};
  in.offline = {"c", "d"};
  in.now = std::chrono::system_clock::now();
  ChatMessage m = statusMessage(in, cfg);
  std::string want =
      "*Your container:* not created\n*Size:* 2 GB RAM, 1 CPU\n*Stops when unused for:* 6h "
      "(default)\n*Home folder:* 5 GB guaranteed, up to 10 GB\n*Nodes:*\n• " +
      lineA + "\n• c: offline\n• d: offline";
  EXPECT_EQ(m.text, want);
  // Parsed before comparing, so key order and spacing in the string do not matter.
  EXPECT_EQ(json::parse(m.blocks), json::array({section(want)}));
}

TEST(Texts, StatusOfABigClusterFitsSlacksSections) {
  Config cfg = textsConfig();
  StatusInput in;
  in.ownerID = "U1";
  in.kind = KindUser;
  in.state = State::NotCreated;
  in.storage = "S";
  for (int i = 0; i < 40; ++i) {
    NodeView v = nodeA();
    v.Name = "node-" + std::to_string(i);
    in.views.push_back(v);
  }
  in.now = std::chrono::system_clock::now();
  ChatMessage m = statusMessage(in, cfg);
  // Makes sure that the text needs at least three sections; a shorter one would not put the
  // splitting to the test.
  ASSERT_GT(m.text.size(), 2 * kSectionTextMax);
  // Every line shows, in order, in sections within Slack's limit.
  std::string shown;
  for (const json& b : json::parse(m.blocks)) {
    if (b["type"] != "section") continue;
    std::string text = b["text"]["text"];
    EXPECT_LE(text.size(), kSectionTextMax);
    EXPECT_FALSE(text.empty());
    // A split falls between lines and drops the line feed there, so it is put back here. The
    // joined text can then be compared with the whole message.
    shown += (shown.empty() ? "" : "\n") + text;
  }
  EXPECT_EQ(shown, m.text);

  // One line longer than a section is cut at a character.
  std::string blocks;
  JsonWriter w(blocks);
  w.beginArray();
  std::string e;
  for (int i = 0; i < 1600; ++i) e += "é";
  writeSection(w, "x" + e);
  w.endArray();
  json parsed = json::parse(blocks);
  ASSERT_EQ(parsed.size(), 2u);
  // The text is 1 + 3200 bytes. After the x each é starts at an odd offset, so a cut at byte 3000
  // would go through one. The first section ends at 1 + 2998 = 2999 bytes, and the other 202
  // follow in the second.
  EXPECT_EQ(parsed[0]["text"]["text"], "x" + e.substr(0, 2998));
  EXPECT_EQ(parsed[1]["text"]["text"], e.substr(2998));
}

TEST(Texts, StatusRunningChannel) {
  Config cfg = textsConfig();
  Owner o;
  o.ID = "C9";
  o.Size = {4096, 2};
  o.Node = "a";
  o.Drive = "/d1";
  o.IdleTimeout = 24h;
  StatusInput in;
  in.ownerID = "C9";
  in.kind = KindChannel;
  in.owner = &o;
  in.state = State::Running;
  in.storage = "S";
  in.now = std::chrono::system_clock::now();
  // The seconds are dropped in the text: 90 minutes and 10 seconds show as 1h30m.
  o.LastActive = in.now - 90min - 10s;
  ChatMessage m = statusMessage(in, cfg);
  std::string want =
      "*This channel's container:* running\n*Size:* 4 GB RAM, 2 CPUs\n*Runs on:* a\n*Unused "
      "for:* 1h30m\n*Stops when unused for:* 1d\n*Home folder:* S\n*Nodes:*";
  // With no views and no offline nodes the text ends at the "Nodes" heading.
  EXPECT_EQ(m.text, want);
  json stop = button("Stop container", "stop", "C9");
  stop["style"] = "danger";
  // The size is below the maximum, so "Scale up" stands beside "Stop container", and both carry
  // the channel's ID.
  EXPECT_EQ(json::parse(m.blocks),
            json::array({section(want),
                         {{"type", "actions"},
                          {"block_id", "container"},
                          {"elements", {stop, button("Scale up", "scale", "C9")}}}}));
}

TEST(Texts, StatusStoppedButtons) {
  Config cfg = textsConfig();
  Owner o;
  o.ID = "U1";
  o.Node = "b";
  StatusInput in;
  in.ownerID = "U1";
  in.kind = KindUser;
  // The input holds a pointer, so the later changes to o.Size reach the next statusMessage without
  // setting it again.
  in.owner = &o;
  in.state = State::Stopped;
  // Below the maximum in CPUs only: "Scale up" alone, and no time unused.
  o.Size = {8192, 2};
  ChatMessage m = statusMessage(in, cfg);
  EXPECT_EQ(m.text.find("Unused for"), std::string::npos);
  EXPECT_NE(m.text.find("*Runs on:* b\n"), std::string::npos);
  json blocks = json::parse(m.blocks);
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["elements"], json::array({button("Scale up", "scale", "U1")}));
  // At the configured maximum: no buttons at all.
  o.Size = cfg.MaxContainer;
  // The actions block is left out altogether, not sent with an empty list.
  EXPECT_EQ(json::parse(statusMessage(in, cfg).blocks).size(), 1u);
  // On an offline node the state says so, and nothing is offered but scaling.
  in.state = State::OnOfflineNode;
  // Back below the maximum, or "Scale up" would be missing because of the size and not tell
  // anything about the offline node.
  o.Size = {2048, 1};
  m = statusMessage(in, cfg);
  EXPECT_TRUE(m.text.starts_with("*Your container:* on an offline node\n"));
  EXPECT_EQ(json::parse(m.blocks)[1]["elements"], json::array({button("Scale up", "scale", "U1")}));
}

// The last argument names the node that holds this container. The arrow follows that node whether
// it is online or offline, and an empty name, as in the last check, marks none. Offline nodes come
// after the others.
TEST(Texts, NodesList) {
  const std::string tail =
      "\nSend `move <node>` to move this container, or `move auto` to let me pick.";
  EXPECT_EQ(nodesList({nodeA(), nodeB()}, {"c"}, "c"),
            "*Nodes* (what's free on each):\n• " + lineA + "\n• " + lineB +
                "\n• *c*: offline ← this container" + tail);
  EXPECT_EQ(nodesList({nodeA(), nodeB()}, {"c"}, "b"),
            "*Nodes* (what's free on each):\n• " + lineA + "\n• " + lineB +
                " ← this container\n• *c*: offline" + tail);
  EXPECT_EQ(nodesList({}, {}, ""), "*Nodes* (what's free on each):" + tail);
}

TEST(Texts, SessionList) {
  EXPECT_EQ(sessionList({}, [](const Session&) { return std::optional<std::string>(); }),
            "No sessions here yet. Send me a message to start one.");
  // These times are built in the local zone and carry no offset of their own, so the expected
  // hours hold in whatever zone the test runs.
  std::vector<Session> s = {
      {"C1", "111.1", "C1", "s1", "Fix the build", localTime(2026, 3, 5, 9, 7)},
      {"C1", "222.2", "C1", "s2", "untitled", localTime(2026, 12, 15, 23, 59)},
  };
  std::vector<std::string> asked;
  auto permalink = [&](const Session& x) -> std::optional<std::string> {
    asked.push_back(x.Channel + "/" + x.ThreadTS);
    if (x.ThreadTS == "111.1") return "https://slack.test/archives/C1/p1111";
    // No link for this session: its title then shows as plain text, and the session stays in the
    // list.
    return std::nullopt;
  };
  EXPECT_EQ(sessionList(s, permalink),
            "*Sessions* (open one and reply in its thread to pick it back up):\n"
            "• <https://slack.test/archives/C1/p1111|Fix the build> · Mar 5, 09:07\n"
            "• untitled · Dec 15, 23:59\n");
  // The link is asked for once per session, in list order, with the session's own channel and
  // thread.
  EXPECT_EQ(asked, (std::vector<std::string>{"C1/111.1", "C1/222.2"}));
}

TEST(Texts, SessionTimesShowInTheOffsetTheyWereStoredWith) {
  using namespace std::chrono;
  // One instant, 00:30 UTC, for all three sessions. An offset of 1h gives 01:30 and one of 2h
  // gives 02:30, while -9h30m gives 15:00 on the day before, so the date has to follow the offset
  // as well as the hour.
  const auto at = sys_days(2026y / 3 / 29) + 0h + 30min;
  std::vector<Session> s = {
      {"C1", "1.1", "C1", "s1", "winter", at, 1h},
      {"C1", "2.2", "C1", "s2", "summer", at, 2h},
      {"C1", "3.3", "C1", "s3", "west", at, -9h - 30min},
  };
  EXPECT_EQ(sessionList(s, [](const Session&) { return std::optional<std::string>(); }),
            "*Sessions* (open one and reply in its thread to pick it back up):\n"
            "• winter · Mar 29, 01:30\n"
            "• summer · Mar 29, 02:30\n"
            "• west · Mar 28, 15:00\n");
}

// Escaping keeps a title from acting as markup or as a mention of the channel. Inside a link the
// bar would also end the address and start the label, so a full-width bar takes its place.
TEST(Texts, SessionTitlesShowAsWritten) {
  std::vector<Session> s = {
      {"C1", "111.1", "C1", "s1", "Vec<String> | a && b", localTime(2026, 3, 5, 9, 7)},
      {"C1", "222.2", "C1", "s2", "<!channel>", localTime(2026, 3, 5, 9, 8)},
  };
  auto permalink = [&](const Session& x) -> std::optional<std::string> {
    if (x.ThreadTS == "111.1") return "https://slack.test/archives/C1/p1111";
    return std::nullopt;
  };
  EXPECT_EQ(sessionList(s, permalink),
            "*Sessions* (open one and reply in its thread to pick it back up):\n"
            "• <https://slack.test/archives/C1/p1111|Vec&lt;String&gt; ｜ a &amp;&amp; b> · Mar 5, "
            "09:07\n"
            "• &lt;!channel&gt; · Mar 5, 09:08\n");
}

// Rules for the refusal and permission tests. C1 has a list of its own, in which "all" covers
// scale, storage, move and keep, and "manage" grants none of these four. U5 appears in the default
// list alone.
PermissionsConfig listedRules() {
  PermissionsConfig p;
  p.Managers = {"U0BOSS"};
  p.Default = {{"U5", {"all"}}};
  // Display names sort the other way round from the IDs.
  p.Channels["C1"] = {{"U2", {"scale", "keep"}}, {"U1", {"all"}}, {"U3", {"manage"}}, {"U4", {}}};
  // The entry exists but is empty, which has to act the same as no entry.
  p.Channels["C2"] = {};
  // Turns off one action in DMs; the ones not named stay allowed.
  p.DM = {{"scale", false}};
  return p;
}

std::string nameOf(const std::string& id) {
  static const std::map<std::string, std::string> names = {
      {"U1", "zoe"}, {"U2", "amy"}, {"U3", "max"}, {"U5", "bo"}};
  auto it = names.find(id);
  // An ID without a name comes back unchanged, which is how U4 shows up as itself in the
  // permissions list.
  return it == names.end() ? id : it->second;
}

// An empty want means that the action is allowed; otherwise it is the refusal the user reads.
struct RefusalCase {
  OwnerKind kind;
  std::string channel, user;
  Action action;
  std::optional<std::string> want;
};

// In a DM the rules for DMs decide and the user lists play no part. In a channel the refusal names
// those who hold the permission, ordered by ID: zoe is U1 and so comes before amy, who is U2.
TEST(Texts, Refusals) {
  std::vector<RefusalCase> cases = {
      {KindUser, "D1", "U9", "storage", std::nullopt},
      {KindUser, "D1", "U5", "scale",
       ":lock: Changing *scale* from DMs is turned off on this server."},
      {KindChannel, "C1", "U2", "scale", std::nullopt},
      {KindChannel, "C1", "U1", "move", std::nullopt},
      {KindChannel, "C1", "U9", "scale",
       ":lock: Only super users with *scale* permission can do that here: zoe, amy."},
      {KindChannel, "C1", "U2", "storage",
       ":lock: Only super users with *storage* permission can do that here: zoe."},
      // The channel's own list governs: the default list's holder is no holder here.
      {KindChannel, "C1", "U5", "move",
       ":lock: Only super users with *move* permission can do that here: zoe."},
      // An empty list of its own counts as none: the default list governs.
      {KindChannel, "C2", "U9", "keep",
       ":lock: Only super users with *keep* permission can do that here: bo."},
      {KindChannel, "C2", "U5", "keep", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusalFor(listedRules(), c.kind, c.channel, c.user, c.action, nameOf), c.want)
        << c.channel << " " << c.user << " " << c.action;
  }
  PermissionsConfig none = listedRules();
  // A list with one entry is not empty, so the default list stays out of it, and "manage" alone
  // does not include move. That leaves nobody to name.
  none.Channels["C1"] = {{"U3", {"manage"}}};
  EXPECT_EQ(refusalFor(none, KindChannel, "C1", "U3", "move", nameOf),
            ":lock: Nobody here has *move* permission. An admin can grant it in the config.");
  // Nothing saved: every DM change is allowed, every channel change refused.
  EXPECT_EQ(refusalFor({}, KindUser, "D1", "U1", "scale", nameOf), std::nullopt);
  EXPECT_EQ(refusalFor({}, KindChannel, "C1", "U1", "scale", nameOf),
            ":lock: Nobody here has *scale* permission. An admin can grant it in the config.");
}

TEST(Texts, PermissionsList) {
  EXPECT_EQ(permissionsList(listedRules(), "D1", KindUser, nameOf),
            "*In DMs, you can change your own container:*\n• *scale*: turned off\n• *storage*: "
            "allowed\n• *move*: allowed\n• *keep*: allowed");
  const std::string everyone =
      "Everyone can talk to the agent and use `status`, `nodes`, `sessions` and `stop`.";
  // "all" is written out as its four actions. A user with an empty list still gets a line, with
  // nothing after the colon.
  EXPECT_EQ(permissionsList(listedRules(), "C1", KindChannel, nameOf),
            "*Super users here*, from this channel's own list:\n"
            "• zoe: scale, storage, move, keep\n"
            "• amy: scale, keep\n"
            "• max: manage\n"
            "• U4: \n" +
                everyone);
  // The heading says which list is in force, so a channel with an empty list is told that the
  // default one applies.
  EXPECT_EQ(permissionsList(listedRules(), "C2", KindChannel, nameOf),
            "*Super users here*, from the server-wide default list (this channel has no list of "
            "its own):\n• bo: scale, storage, move, keep\n" +
                everyone);
}

// Builds an owner last active the given time before now. The tests pass one fixed now to both this
// and reapDecision, so the idle time is exact.
Owner runningOwner(std::string id, Duration idle, Duration unused, TimePoint now) {
  Owner o;
  o.ID = id;
  o.Kind = KindUser;
  o.Machine = MachineName(id, KindUser);
  o.Node = "n1";
  o.IdleTimeout = idle;
  o.LastActive = now - unused;
  return o;
}

// UB is stopped at exactly 24h, so reaching the limit is enough, while UA at 23h stays. UD has a
// timeout of zero and is one second over the default of 6h; UF is still under it. UC is kept
// indefinitely, however long it goes unused.
TEST(Reaper, Decisions) {
  Config cfg = textsConfig();
  TimePoint now = std::chrono::system_clock::now();
  std::vector<Owner> running = {
      runningOwner("UA", 24h, 23h, now),
      runningOwner("UB", 24h, 24h, now),
      runningOwner("UC", Indefinite, 10000h, now),
      runningOwner("UD", Duration{0}, 6h + 1s, now),
      runningOwner("UE", Duration{0}, 10000h, now),
      runningOwner("UF", Duration{0}, 5h, now),
  };
  // The check gets the machine's name, not the owner's ID. UE is far past its limit and is spared
  // just because its machine is busy.
  auto busy = [](const std::string& machine) { return machine == "u-ue"; };
  std::vector<Reap> got;
  for (const auto& o : running) {
    if (auto r = reapDecision(o, now, cfg, busy)) got.push_back(*r);
  }
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].owner.ID, "UB");
  EXPECT_EQ(got[0].limit, 24h);
  EXPECT_EQ(got[0].notice,
            "I stopped the container after 1d without use. Its files are kept. Message me anytime "
            "to start it again, or use `keep` to change how long it waits.");
  EXPECT_EQ(got[1].owner.ID, "UD");
  EXPECT_EQ(got[1].limit, 6h);
  EXPECT_EQ(got[1].notice,
            "I stopped the container after 6h without use. Its files are kept. Message me anytime "
            "to start it again, or use `keep` to change how long it waits.");
  // To the second, with its offset.
  Time since = std::chrono::floor<std::chrono::seconds>(running[1].LastActive);
  EXPECT_EQ(got[0].logLine,
            "cleanup: stopping u-ub on n1 (idle since " + formatRFC3339(since) + ")");
  // The clock has fractions of a second, and a point in the line would mean that they got into the
  // time.
  EXPECT_EQ(got[0].logLine.find('.'), std::string::npos);
}

TEST(Reaper, FirstPassAtOnceThenEveryPeriod) {
  // With a long period, returning at all shows that the first pass did not wait for a tick.
  Context ctx = Context::background().withCancel();
  // Cancelling inside the pass ends the loop after it, so the count also shows that no second pass
  // began.
  int passes = 0;
  reaper(
      ctx,
      [&] {
        ++passes;
        ctx.cancel();
      },
      24h);
  EXPECT_EQ(passes, 1);

  Context ctx2 = Context::background().withCancel();
  std::atomic<int> n = 0;
  reaper(
      ctx2,
      [&] {
        // Cancels during the third pass. The count must then stay at 3, so a cancelled context
        // lets no further pass start even with a period as short as 1 ms.
        if (++n == 3) ctx2.cancel();
      },
      1ms);
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace qb
