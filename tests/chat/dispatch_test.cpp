/*
 * Drives Commands with real Store and Manager objects, while FakeNode stands in for the machine
 * and FakeChat for the chat service. Text enters through command(), button presses through
 * onInteraction() or onAction(), and idle stops through reapOnce(). Each path is judged by what it
 * leaves behind: replies and calls recorded in FakeChat, actions recorded by the node, and owner
 * records in the store. The fixture seeds one set of permissions before each test, and the
 * expected refusals and holder lists depend on it.
 */
#include "chat/dispatch.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/common.h"
#include "support/fake_node.h"
#include "support/paths.h"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

namespace qb {
namespace {

// One recorded say() call. The defaulted equality lets matchers such as ElementsAre compare whole
// replies. Ordinary command replies are expected with an empty thread, even though the helpers
// below pass "9.9" to command().
struct Said {
  std::string channel, thread, text;
  bool operator==(const Said&) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print a Said when a
// matcher fails, so it has to stay in the same namespace as the type.
std::ostream& operator<<(std::ostream& os, const Said& s) {
  return os << s.channel << "/" << s.thread << ": " << s.text;
}

// The bot's side as the dispatcher sees it, recording what it is asked.
class FakeChat : public ChatPort {
 public:
  void say(const Context&, const std::string& channel, const std::string& thread,
           const std::string& text) override {
    said.push_back({channel, thread, text});
  }
  Status post(const Context&, const std::string& channel, const ChatMessage& m) override {
    posted.emplace_back(channel, m);
    return {};
  }
  // An unknown user falls back to the bare ID, so a test that expects a name needs an entry in
  // names.
  std::string displayName(const Context&, const std::string& userID) override {
    auto it = names.find(userID);
    return it == names.end() ? userID : it->second;
  }
  std::optional<std::string> permalink(const Context&, const std::string& channel,
                                       const std::string& ts) override {
    // The timestamp "0.0" stands for a message without a link; SessionsNewestFifteen gives it to
    // one session to get a title that is not linked.
    if (ts == "0.0") return std::nullopt;
    return "https://slack.test/" + channel + "/" + ts;
  }
  // Records the machine name, such as "u-u1" for U1 or "c-c1" for C1, and not the owner ID.
  void dropClient(const Owner& u) override { dropped.push_back(u.Machine); }
  // Looked up by machine name, so a test has to put "u-ud" in busy, not "UD".
  bool isBusy(const std::string& machine) override { return busy.contains(machine); }
  // The prefix shows which replies went through explain(). Errors that Commands words itself carry
  // ":warning:" instead, and the tests tell the two apart.
  std::string explain(const Context&, const Error& err) override {
    return "explained: " + err.message();
  }
  void deadSlave(const Context&, const std::string& channel, const std::string& replaceTS,
                 const std::string& ownerID, const std::string& node) override {
    // Joined with single spaces, so an empty replaceTS shows up as two spaces in a row: "C1  C1
    // slave1" is channel C1, no message to replace, owner C1, node slave1.
    prompts.push_back(channel + " " + replaceTS + " " + ownerID + " " + node);
  }
  void addWaiting(const std::string& node, const std::string& channel) override {
    waits.push_back(node + " " + channel);
  }
  // The unnamed bool is left out of the record, so the moves list says nothing about it.
  bool offerMove(const Context&, const std::string& channel, const std::string& user,
                 const std::string& text, bool, const std::string& replyThread) override {
    moves.push_back(channel + " " + user + " " + text + " " + replyThread);
    return true;
  }

  std::vector<Said> said;
  std::vector<std::pair<std::string, ChatMessage>> posted;
  // The names sort the opposite way to the IDs: U1 is zoe and U2 is amy. A holder list reading
  // "zoe, amy" is therefore in ID order and cannot have been sorted by name.
  std::map<std::string, std::string> names = {{"U1", "zoe"}, {"U2", "amy"}};
  std::vector<std::string> dropped;
  std::set<std::string> busy;
  std::vector<std::string> prompts;
  std::vector<std::string> moves;
  std::vector<std::string> waits;
};

// Storage figures are in MB: 5120 is the 5 GB guaranteed, 10240 the 10 GB maximum and 51200 the 50
// GB ceiling seen in the replies. Everything else keeps the defaults of Config, and the tests rely
// on those too: 2 GB RAM and 1 CPU to start with, at most 8 GB and 4 CPUs, and 6h until an unused
// container stops.
std::shared_ptr<Config> testConfig() {
  auto cfg = std::make_shared<Config>();
  cfg->Storage.MinMB = 5120;
  cfg->Storage.MaxMB = 10240;
  cfg->Storage.LimitMB = 51200;
  return cfg;
}

using test::openStore;

// C1 has its own list, in which U2 holds only scale and keep while U1 holds everything; U9, used
// throughout the tests, is in no list. The DM table names only move, and a permission missing from
// it counts as allowed. U0BOSS is a manager, yet the holder lists expected below do not include
// it.
PermissionsConfig rules() {
  PermissionsConfig p;
  p.Managers = {"U0BOSS"};
  p.Default = {{"U1", {"all"}}};
  p.Channels["C1"] = {{"U2", {"scale", "keep"}}, {"U1", {"all"}}};
  p.DM = {{"move", false}};
  return p;
}

// Members are built in the order they are declared and destroyed in reverse, and that order
// matters: the store's file lies in dir, mgr is built on store and local, and cmds on store, mgr
// and chat. Moving a member above something it is built from would hand over an object that does
// not exist yet. GoogleTest makes a new fixture for each test, so no state carries over.
class DispatchTest : public ::testing::Test {
 protected:
  // ASSERT macros return from the enclosing function and so need one returning void, which rules
  // out the constructor. A failure here also keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(store->SeedPermissions(rules())); }

  // A DM from U1.
  bool dm(const std::string& text) { return cmds.command(ctx, "D1", "U1", "9.9", text, true); }
  // A mention in channel C1 by user.
  bool in(const std::string& user, const std::string& text) {
    return cmds.command(ctx, "C1", user, "9.9", text, false);
  }
  // Gives an empty string when nothing was said, so a missing reply shows as a failed comparison
  // and not as a call to back() on an empty vector.
  std::string lastSaid() { return chat.said.empty() ? "" : chat.said.back().text; }
  // Builds the expected text for the local node with describeNode(), so that the tests need not
  // spell out its free resources. It takes the first view, which is the local node even after a
  // remote one is added.
  std::string localLine() {
    auto views = mgr.Views(ctx);
    EXPECT_TRUE(views);
    return describeNode(views->at(0));
  }

  test::TempDir dir;
  std::shared_ptr<Config> cfg = testConfig();
  std::unique_ptr<Store> store = openStore(dir / "state.json");
  std::shared_ptr<test::FakeNode> local = std::make_shared<test::FakeNode>(
      "local", Size{16384, 8}, std::vector<DriveInfo>{test::emptyDrive("/d1", 100000)});
  Manager mgr{std::make_shared<SchedulingConfig>(schedulingConfig(*cfg)), *store, local};
  FakeChat chat;
  Commands cmds{cfg, *store, mgr, chat};
  Context ctx = Context::background();
};

// U9 holds no permission and still gets help. The inputs cover empty text, upper case and trailing
// punctuation.
TEST_F(DispatchTest, HelpAtTheTopLevel) {
  for (std::string text : {"", "?", "HELP!", "help"}) {
    // Cleared on each round so that ElementsAre proves exactly one reply per text.
    chat.said.clear();
    EXPECT_TRUE(in("U9", text)) << text;
    EXPECT_THAT(chat.said, ElementsAre(Said{"C1", "", helpText()})) << text;
  }
}

// A command word alone does not make a command: the rest must fit as well, otherwise command()
// returns false and stays silent. "keep 5" and "disk 20" lack a unit, while "keep 5 days" and
// "disk 20G" are taken as commands in other tests. As U9 holds no permission, the empty said list
// also shows that no refusal is sent for such text.
TEST_F(DispatchTest, NoCommandGoesToTheAgent) {
  for (std::string text : {"hello there", "status please", "help me", "stop it", "nodes all",
                           "sessions x", "permissions here", "status\tnow", "keep 5",
                           "keep tomorrow", "storage foo", "disk 20", "scale please", "scale 4"}) {
    EXPECT_FALSE(in("U9", text)) << text;
  }
  EXPECT_THAT(chat.said, IsEmpty());
  EXPECT_THAT(chat.posted, IsEmpty());
  EXPECT_THAT(local->actions(), IsEmpty());
}

// The same malformed "scale 8g 8g" is sent by two users. U9 sees only the refusal and U2, who
// holds scale, sees the parse error, so the permission check comes before any complaint about
// arguments.
TEST_F(DispatchTest, RefusalsNameTheHolders) {
  // U9 holds nothing in C1: refused before anything changes, holders in the order of their IDs.
  EXPECT_TRUE(in("U9", "scale 8g 8g"));
  EXPECT_EQ(lastSaid(),
            ":lock: Only super users with *scale* permission can do that here: zoe, amy.");
  EXPECT_TRUE(in("U2", "storage 20G"));
  EXPECT_EQ(lastSaid(), ":lock: Only super users with *storage* permission can do that here: zoe.");
  // Neither the refused scale nor the refused storage may leave an owner record for C1.
  EXPECT_FALSE(store->Owner("C1"));
  // A holder gets the parse error instead.
  EXPECT_TRUE(in("U2", "scale 8g 8g"));
  EXPECT_EQ(lastSaid(),
            ":warning: memory was given twice. Try `scale 8G 4cpu`, `scale +2G`, `scale -1cpu` or "
            "`scale up`.");
  // In a DM only the switches count.
  EXPECT_TRUE(dm("move auto"));
  // The move switch is off in DMs, yet the text still reaches offerMove(): command() passes it on
  // without a refusal of its own. The refusal checked below comes from permitted().
  EXPECT_THAT(chat.moves, ElementsAre("D1 U1 move auto 9.9"));
  // permitted() both answers and speaks: on false it posts the reason into the thread it was
  // given, here "7.7". Scale passes because the DM table does not mention it.
  EXPECT_TRUE(cmds.permitted(ctx, "D1", "7.7", "U1", KindUser, "scale"));
  EXPECT_FALSE(cmds.permitted(ctx, "D1", "7.7", "U1", KindUser, "move"));
  EXPECT_EQ(chat.said.back(),
            (Said{"D1", "7.7", ":lock: Changing *move* from DMs is turned off on this server."}));
}

// U1 holds every permission in C1, so the move is the only thing that can stop these commands.
// Both replies come through explain().
TEST_F(DispatchTest, RefusedWhileMovingBeforeArgumentsAreRead) {
  auto mark = mgr.markMigrating("C1");
  ASSERT_TRUE(mark);
  EXPECT_TRUE(in("U1", "stop now"));
  EXPECT_TRUE(in("U1", "storage 20G"));
  EXPECT_THAT(chat.said, ElementsAre(Said{"C1", "", "explained: this container is being moved"},
                                     Said{"C1", "", "explained: this container is being moved"}));
  // Other commands are not held up.
  EXPECT_FALSE(in("U1", "status please"));
  EXPECT_TRUE(in("U1", "status"));
  // Status goes out through post() with blocks and not through say(), so it is counted in posted.
  EXPECT_EQ(chat.posted.size(), 1u);
  // No owner record for C1 exists at any point: the move mark works on the bare ID, and status
  // does not create a record.
  EXPECT_FALSE(store->Owner("C1"));
}

TEST_F(DispatchTest, OfflineNodeGetsThePrompt) {
  auto remote = std::make_shared<test::FakeNode>(
      "slave1", Size{8192, 4}, std::vector<DriveInfo>{test::emptyDrive("/d9", 100000)});
  mgr.addRemote(remote);
  // Called so that C1 has a record in the store, which is then placed on slave1 and read back
  // further down.
  ASSERT_TRUE(mgr.Owner("C1", KindChannel));
  ASSERT_TRUE(store->SetPlacement("C1", "slave1", "/d9"));
  remote->setOnline(false);
  EXPECT_TRUE(in("U1", "scale up"));
  EXPECT_TRUE(in("U9", "stop"));
  // The prompt takes the place of a reply for both commands. U9 gets it as well, because stop
  // needs no permission.
  EXPECT_THAT(chat.prompts, ElementsAre("C1  C1 slave1", "C1  C1 slave1"));
  EXPECT_THAT(chat.said, IsEmpty());
  // "scale up" must not store a new size when the node cannot be reached, so the record still has
  // the configured default.
  EXPECT_EQ(store->Owner("C1")->Size, cfg->Container);
  // Read-only commands still answer.
  EXPECT_TRUE(in("U9", "nodes"));
  EXPECT_EQ(lastSaid(), "*Nodes* (what's free on each):\n• " + localLine() +
                            "\n• *slave1*: offline ← this container\nSend `move <node>` to move "
                            "this container, or `move auto` to let me pick.");
}

TEST_F(DispatchTest, NodesShowsAHomeNoOwnerPointsTo) {
  // U1's home is its current one; u-gone's owner has no record here.
  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  local->setHome("/d1", "u-gone", 300);
  EXPECT_TRUE(dm("nodes"));
  // Only u-gone is flagged. The 300 given to setHome() appears as 300 MB, so homes are measured in
  // MB.
  EXPECT_EQ(lastSaid(), "*Nodes* (what's free on each):\n• " + localLine() +
                            " ← this container\n    :warning: old home `u-gone` on /d1 (300 MB) "
                            "belongs to no container; kept, not started\nSend `move <node>` to "
                            "move this container, or `move auto` to let me pick.");
}

// Runs the same command against a stopped and then a running container. While stopped, only the
// stored size changes and the reply speaks of the next start; once it runs, the new size also goes
// to the node as SetLimits.
TEST_F(DispatchTest, ScaleStoppedAndRunning) {
  EXPECT_TRUE(dm("scale 4g 2cpu"));
  EXPECT_EQ(
      lastSaid(),
      "Done! The container will start with 4 GB RAM, 2 CPUs next time (was 2 GB RAM, 1 CPU).");
  EXPECT_EQ(store->Owner("U1")->Size, (Size{4096, 2}));
  // Units may stand apart from their numbers. This reads as 4096 MB and 2 CPUs again, which is the
  // stored size, hence "No change".
  EXPECT_TRUE(dm("scale 4 G 2 cpus"));
  EXPECT_EQ(lastSaid(), "No change. The container already has 4 GB RAM, 2 CPUs.");
  // 16 GB is over the 8 GB maximum. The change is refused, not cut down to fit, and the next reply
  // still gives 4 GB as the old size.
  EXPECT_TRUE(dm("scale 16g"));
  EXPECT_EQ(lastSaid(), "That's bigger than allowed. The max is 8 GB RAM, 4 CPUs.");

  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  // Goes from 4096 MB and 2 CPUs to 2048 MB and 1 CPU. The warning about stopped programs belongs
  // to shrinking a running container; growing one, as in the Buttons test, does not add it.
  EXPECT_TRUE(dm("scale down"));
  EXPECT_EQ(lastSaid(),
            "Done! The container now has 2 GB RAM, 1 CPU (was 4 GB RAM, 2 CPUs). If it was using "
            "more memory than the new limit, some programs in it may be stopped.");
  EXPECT_THAT(local->actions(), Contains("SetLimits u-u1 2048 1"));
}

TEST_F(DispatchTest, StopOnlyARunningContainer) {
  EXPECT_TRUE(dm("stop"));
  EXPECT_EQ(lastSaid(), "The container isn't running.");
  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  // Case and a final full stop do not matter.
  EXPECT_TRUE(dm("Stop."));
  EXPECT_EQ(lastSaid(),
            "Shutting down the container. Its files are kept. Message me anytime to start it "
            "again.");
  EXPECT_THAT(chat.dropped, ElementsAre("u-u1"));
  EXPECT_TRUE(dm("stop"));
  EXPECT_EQ(lastSaid(), "The container isn't running.");
  // The exact list proves that the stops before the start and after the shutdown did not reach the
  // node. A Start entry reads machine, drive, MB of memory, CPUs.
  EXPECT_THAT(local->actions(), ElementsAre("Start u-u1 /d1 2048 1", "Poweroff u-u1"));
}

// IdleTimeout has two special values: zero means the server's default, shown as "6h (default)",
// and Indefinite means the container is not stopped for being unused. Any other value is the time
// itself, so "keep 3 days" stores 72h.
TEST_F(DispatchTest, KeepStoresAndShows) {
  EXPECT_TRUE(dm("keep"));
  EXPECT_EQ(lastSaid(), "This container stops when unused for 6h (default).");
  EXPECT_TRUE(dm("keep 3 days"));
  EXPECT_EQ(lastSaid(), "Done! This container stops when unused for 3d.");
  EXPECT_EQ(store->Owner("U1")->IdleTimeout, 72h);
  EXPECT_TRUE(dm("keep 9m"));
  EXPECT_EQ(lastSaid(), "That's too short. The minimum is 10m.");
  // A negative time fails while the text is parsed and so gets the ":warning:" form, whereas 9m
  // parses and only then falls below the 10m minimum.
  EXPECT_TRUE(dm("keep -5m"));
  EXPECT_EQ(lastSaid(), ":warning: the time has to be more than zero");
  EXPECT_TRUE(dm("keep forever"));
  EXPECT_EQ(lastSaid(),
            "Done! This container won't be stopped for being unused. Send `stop` when you're "
            "finished, or `keep default` to go back to normal.");
  EXPECT_EQ(store->Owner("U1")->IdleTimeout, Indefinite);
  EXPECT_TRUE(dm("keep default"));
  EXPECT_EQ(lastSaid(), "Done! This container stops when unused for 6h (default).");
  // "keep default" stores zero and not 6h, so the record does not pin the default of the moment.
  EXPECT_EQ(store->Owner("U1")->IdleTimeout, Duration{0});
}

TEST_F(DispatchTest, KeepWhileMovingIsRefused) {
  ASSERT_TRUE(dm("keep 3 days"));
  auto mark = mgr.markMigrating("U1");
  ASSERT_TRUE(mark);
  // Even the bare "keep", which only shows the setting, is refused during a move.
  for (std::string text : {"keep 5 days", "keep", "keep default"}) {
    EXPECT_TRUE(dm(text)) << text;
    EXPECT_EQ(chat.said.back(), (Said{"D1", "", "explained: this container is being moved"}))
        << text;
  }
  EXPECT_EQ(store->Owner("U1")->IdleTimeout, 72h);
  // Words that are no keep request still go to the agent.
  EXPECT_FALSE(dm("keep going with the refactor"));
}

TEST_F(DispatchTest, KeepIndefiniteTurnedOff) {
  // A copy is changed so that the fixture's own cfg stays as it was. The second Commands shares
  // store, mgr and chat, which is why lastSaid() and the store see what it does.
  auto off = std::make_shared<Config>(*cfg);
  off->AllowIndefinite = false;
  Commands c{off, *store, mgr, chat};
  EXPECT_TRUE(c.command(ctx, "D1", "U1", "1.1", "keep forever", true));
  EXPECT_EQ(lastSaid(), "Keeping containers indefinitely is turned off on this server.");
  EXPECT_EQ(store->Owner("U1")->IdleTimeout, Duration{0});
}

TEST_F(DispatchTest, Storage) {
  EXPECT_TRUE(in("U1", "storage"));
  EXPECT_EQ(lastSaid(), "Home folder storage: 5 GB guaranteed, up to 10 GB.");
  // Bare "storage" creates the owner record, unlike "status".
  EXPECT_TRUE(store->Owner("C1"));
  // "disk" is another word for storage. A single size sets the maximum only, so the 5 GB guarantee
  // stays.
  EXPECT_TRUE(in("U1", "disk 20G"));
  EXPECT_EQ(lastSaid(),
            "Done! Home folder: 5 GB guaranteed, up to 20 GB (was 5 GB guaranteed, up to 10 GB).");
  // A size without a keyword counts as the maximum, so two of them are a duplicate and not a
  // range.
  EXPECT_TRUE(in("U1", "storage 20G 30G"));
  EXPECT_EQ(lastSaid(),
            ":warning: max was given twice. Try `storage 20G`, `storage +5G` or `storage min 8G "
            "max 20G`.");
  EXPECT_TRUE(in("U1", "storage min"));
  EXPECT_EQ(lastSaid(),
            ":warning: min needs a size after it, like `min 10G`. Try `storage 20G`, `storage "
            "+5G` or `storage min 8G max 20G`.");
  EXPECT_TRUE(in("U1", "storage 100G"));
  EXPECT_EQ(lastSaid(), "The max can't go above 50 GB.");
  // 20 GB is 20 * 1024 = 20480 MB, set by the "disk 20G" above. The three rejected commands after
  // it changed nothing.
  EXPECT_EQ(store->Owner("C1")->StorageMaxMB, 20480);
}

TEST_F(DispatchTest, StatusForANewChannel) {
  EXPECT_TRUE(in("U9", "status"));
  ASSERT_EQ(chat.posted.size(), 1u);
  EXPECT_EQ(chat.posted[0].first, "C1");
  const ChatMessage& m = chat.posted[0].second;
  EXPECT_EQ(m.text,
            "*This channel's container:* not created\n*Size:* 2 GB RAM, 1 CPU\n*Stops when unused "
            "for:* 6h (default)\n*Home folder:* 5 GB guaranteed, up to 10 GB\n*Nodes:*\n• " +
                localLine());
  // Without a container there is only the text block and no row of buttons.
  EXPECT_EQ(nlohmann::json::parse(m.blocks).size(), 1u);
  // Asking for the status of an unknown channel must not create its record.
  EXPECT_FALSE(store->Owner("C1"));
}

TEST_F(DispatchTest, StatusOfARunningContainer) {
  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  // 3072 MB becomes the "3 GB used" in the text.
  local->setHome("/d1", "u-u1", 3072);
  EXPECT_TRUE(dm("status"));
  ASSERT_EQ(chat.posted.size(), 1u);
  const ChatMessage& m = chat.posted[0].second;
  // Only the start is compared, because the text goes on with the node's current figures.
  EXPECT_TRUE(
      m.text.starts_with("*Your container:* running\n*Size:* 2 GB RAM, 1 CPU\n*Runs on:* "
                         "local\n*Unused for:* 0m\n*Stops when unused for:* 6h "
                         "(default)\n*Home folder:* 3 GB used, 5 GB guaranteed, up to 10 "
                         "GB (on local:/d1)\n*Nodes:*\n• *local*: "))
      << m.text;
  auto blocks = nlohmann::json::parse(m.blocks);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1]["elements"][0]["action_id"], "stop");
  // The button's value is the owner ID, U1, and not the DM channel D1. A press sends it back, and
  // the Buttons test shows that it must match the presser or the channel.
  EXPECT_EQ(blocks[1]["elements"][0]["value"], "U1");
  EXPECT_EQ(blocks[1]["elements"][1]["action_id"], "scale");
}

// Stores one session more than the list shows. Session i is dated i hours after t0, so t15 is the
// newest and t0 the one that must drop out.
TEST_F(DispatchTest, SessionsNewestFifteen) {
  auto t0 = std::chrono::system_clock::now() - 100h;
  for (int i = 0; i < 16; ++i) {
    // The newest session gets the timestamp "0.0", for which FakeChat has no permalink, so its
    // title must appear as plain text while the others are links.
    ASSERT_TRUE(store->AddSession({"D1", i == 15 ? "0.0" : fmt::format("{}.1", i), "U1", "s",
                                   fmt::format("t{}", i), t0 + std::chrono::hours(i)}));
  }
  EXPECT_TRUE(dm("sessions"));
  std::string text = lastSaid();
  EXPECT_TRUE(text.starts_with(
      "*Sessions* (open one and reply in its thread to pick it back up):\n• t15 · "))
      << text;
  EXPECT_NE(text.find("\n• <https://slack.test/D1/14.1|t14> · "), std::string::npos);
  EXPECT_NE(text.find("\n• <https://slack.test/D1/1.1|t1> · "), std::string::npos);
  EXPECT_EQ(text.find("|t0>"), std::string::npos);
  // Each of the 15 sessions starts with a line break, which makes 15; the sixteenth belongs to one
  // further line in the message.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 16);

  // The sessions stored for D1 do not show up in C1.
  EXPECT_TRUE(in("U1", "sessions"));
  EXPECT_EQ(lastSaid(), "No sessions here yet. Send me a message to start one.");
}

TEST_F(DispatchTest, NodesAndPermissions) {
  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  EXPECT_TRUE(dm("nodes"));
  EXPECT_EQ(lastSaid(), "*Nodes* (what's free on each):\n• " + localLine() +
                            " ← this container\nSend `move <node>` to move this container, or "
                            "`move auto` to let me pick.");
  // U1's "all" is spelled out as the four permissions, and U9 may look at the list without holding
  // any of them.
  EXPECT_TRUE(in("U9", "permissions"));
  EXPECT_EQ(lastSaid(),
            "*Super users here*, from this channel's own list:\n• zoe: scale, storage, move, "
            "keep\n• amy: scale, keep\nEveryone can talk to the agent and use `status`, `nodes`, "
            "`sessions` and `stop`.");
  EXPECT_TRUE(dm("permissions"));
  EXPECT_EQ(lastSaid(),
            "*In DMs, you can change your own container:*\n• *scale*: allowed\n• *storage*: "
            "allowed\n• *move*: turned off\n• *keep*: allowed");
}

// Four running containers, one for each outcome: UA is an hour over its limit, UB an hour under,
// UC has no limit, and UD is far past the 6h default but busy.
TEST_F(DispatchTest, ReaperStopsIdleContainersOnly) {
  for (std::string id : {"UA", "UB", "UC", "UD"}) {
    ASSERT_TRUE(mgr.Ensure(ctx, id, KindUser).Err) << id;
  }
  // Ages a container by rewriting its stored record, which has to happen after Ensure() has
  // started it. An ASSERT inside a lambda leaves only the lambda, so a failed write here does not
  // end the test.
  auto age = [&](const std::string& id, Duration unused, Duration idle) {
    Owner o = *store->Owner(id);
    o.LastActive = std::chrono::system_clock::now() - unused;
    o.IdleTimeout = idle;
    ASSERT_TRUE(store->PutOwner(o));
  };
  age("UA", 25h, 24h);
  age("UB", 23h, 24h);
  age("UC", 1000h, Indefinite);
  age("UD", 1000h, Duration{0});
  chat.busy = {"u-ud"};
  cmds.reapOnce(ctx);
  EXPECT_THAT(local->actions(), Contains("Poweroff u-ua"));
  for (std::string m : {"u-ub", "u-uc", "u-ud"}) {
    EXPECT_THAT(local->actions(), Not(Contains("Poweroff " + m)));
  }
  EXPECT_THAT(chat.dropped, ElementsAre("u-ua"));
  // The reply names the limit of 24h, as "1d", and not the 25h that really passed. It goes to the
  // user ID as the channel, outside any thread.
  EXPECT_THAT(chat.said,
              ElementsAre(Said{"UA", "",
                               "I stopped the container after 1d without use. Its files are "
                               "kept. Message me anytime to start it again, or use `keep` to "
                               "change how long it waits."}));
  // Once the prompt is over, the next pass stops it, naming the default.
  chat.busy.clear();
  cmds.reapOnce(ctx);
  EXPECT_THAT(local->actions(), Contains("Poweroff u-ud"));
  EXPECT_EQ(lastSaid(),
            "I stopped the container after 6h without use. Its files are kept. Message me "
            "anytime to start it again, or use `keep` to change how long it waits.");
  // Being stopped does not reset the owner's own keep setting.
  EXPECT_EQ(store->Owner("UA")->IdleTimeout, 24h);
}

// Both containers are equally overdue, so the move mark is the only difference. The marked one is
// passed over and the same pass still stops the other.
TEST_F(DispatchTest, ReaperLeavesContainersBeingMoved) {
  for (std::string id : {"UA", "UB"}) {
    ASSERT_TRUE(mgr.Ensure(ctx, id, KindUser).Err) << id;
    Owner o = *store->Owner(id);
    o.LastActive = std::chrono::system_clock::now() - 1000h;
    ASSERT_TRUE(store->PutOwner(o));
  }
  auto mark = mgr.markMigrating("UA");
  ASSERT_TRUE(mark);
  cmds.reapOnce(ctx);
  EXPECT_THAT(local->actions(), Not(Contains("Poweroff u-ua")));
  EXPECT_THAT(local->actions(), Contains("Poweroff u-ub"));
  EXPECT_THAT(chat.dropped, ElementsAre("u-ub"));
}

TEST_F(DispatchTest, Buttons) {
  ASSERT_TRUE(mgr.Ensure(ctx, "U1", KindUser).Err);
  // Builds a block_actions payload and sends it through text and parseJson(), as the malformed
  // ones below are. The braces matter: the extra pair around the action makes "actions" an array
  // holding one object.
  auto press = [&](const std::string& channel, const std::string& user, const std::string& action,
                   const std::string& value) {
    nlohmann::json payload = {{"type", "block_actions"},
                              {"user", {{"id", user}}},
                              {"channel", {{"id", channel}}},
                              {"actions", {{{"action_id", action}, {"value", value}}}}};
    cmds.onInteraction(ctx, *parseJson(payload.dump()));
  };
  // A button made for someone else, or for another channel, does nothing at all.
  press("D2", "U2", "stop", "U1");
  press("C1", "U2", "scale", "C2");
  // Nor do the offline-node buttons, nor payloads of the wrong shape.
  press("D1", "U1", "recreate", "U2");
  press("C1", "U1", "wait", "U2");
  // Wrong at different depths: not an object, an array, a user that is a string, action entries of
  // wrong types, a numeric user ID with "actions" as a plain object, and a valid press under
  // another payload type. The last one would stop U1's running container if the type were ignored.
  for (auto bad : {nlohmann::json(nullptr), nlohmann::json::array({1}),
                   nlohmann::json{{"type", "block_actions"}, {"user", "U1"}},
                   nlohmann::json{{"type", "block_actions"},
                                  {"user", {{"id", "U1"}}},
                                  {"channel", {{"id", "D1"}}},
                                  {"actions", {1, "x", nullptr, {{"action_id", 5}}}}},
                   nlohmann::json{{"type", "block_actions"},
                                  {"user", {{"id", 1}}},
                                  {"channel", {{"id", "D1"}}},
                                  {"actions", {{"action_id", "stop"}, {"value", "U1"}}}},
                   nlohmann::json{{"type", "view_submission"},
                                  {"user", {{"id", "U1"}}},
                                  {"channel", {{"id", "D1"}}},
                                  {"actions", {{{"action_id", "stop"}, {"value", "U1"}}}}}}) {
    auto payload = parseJson(bad.dump());
    ASSERT_TRUE(payload) << payload.error().message();
    cmds.onInteraction(ctx, *payload);
  }
  EXPECT_THAT(chat.said, IsEmpty());
  // The only action is the Start from Ensure() at the top, so none of the presses reached the
  // node.
  EXPECT_THAT(local->actions(), ElementsAre("Start u-u1 /d1 2048 1"));

  // "Scale up" needs the permission in a channel.
  press("C1", "U9", "scale", "C1");
  EXPECT_EQ(lastSaid(),
            ":lock: Only super users with *scale* permission can do that here: zoe, amy.");
  EXPECT_FALSE(store->Owner("C1"));
  // U2 holds scale in C1. The channel has no container yet, so the larger size is only stored, and
  // the node's action list at the end has no entry for it.
  press("C1", "U2", "scale", "C1");
  EXPECT_EQ(
      lastSaid(),
      "Done! The container will start with 4 GB RAM, 2 CPUs next time (was 2 GB RAM, 1 CPU).");
  // The owner's own buttons in a DM.
  press("D1", "U1", "scale", "U1");
  EXPECT_EQ(lastSaid(), "Done! The container now has 4 GB RAM, 2 CPUs (was 2 GB RAM, 1 CPU).");
  press("D1", "U1", "stop", "U1");
  EXPECT_EQ(lastSaid(),
            "Shutting down the container. Its files are kept. Message me anytime to start it "
            "again.");
  // Each accepted press on U1's running container reached the node exactly once, in this order.
  EXPECT_THAT(local->actions(),
              ElementsAre("Start u-u1 /d1 2048 1", "SetLimits u-u1 4096 2", "Poweroff u-u1"));
}

// Covers the two buttons for a container whose node is offline, wait and recreate. C1 and U1 are
// placed on slave1 before it goes offline; C2 is left without a node.
TEST_F(DispatchTest, OfflineNodeButtons) {
  auto remote = std::make_shared<test::FakeNode>(
      "slave1", Size{8192, 4}, std::vector<DriveInfo>{test::emptyDrive("/d9", 100000)});
  mgr.addRemote(remote);
  for (auto id : {"C1", "U1"}) {
    ASSERT_TRUE(mgr.Owner(id, id[0] == 'C' ? KindChannel : KindUser));
    ASSERT_TRUE(store->SetPlacement(id, "slave1", "/d9"));
  }
  ASSERT_TRUE(store->AddSession(Session{"C1", "1.1", "C1", "sess-1", "t", {}}));
  remote->setOnline(false);
  // Calls onAction() directly, past the payload decoding that the Buttons test covers.
  auto press = [&](const std::string& channel, const std::string& user, const std::string& action,
                   const std::string& value) { cmds.onAction(ctx, channel, user, action, value); };

  // "Wait" needs no permission; an owner without a node waits for nothing.
  press("C1", "U9", "wait", "C1");
  press("D1", "U1", "wait", "U1");
  ASSERT_TRUE(mgr.Owner("C2", KindChannel));
  press("C2", "U9", "wait", "C2");
  // The wait is stored under the channel the button was pressed in, so U1's entry reads D1. C2
  // adds neither a wait nor a reply.
  EXPECT_THAT(chat.waits, ElementsAre("slave1 C1", "slave1 D1"));
  EXPECT_THAT(chat.said, ElementsAre(Said{"C1", "",
                                          "OK, waiting for slave1. I'll post here when "
                                          "it's back up."},
                                     Said{"D1", "",
                                          "OK, waiting for slave1. I'll post here when "
                                          "it's back up."}));

  // "Create new container" needs "move": off in DMs here, and U9 holds nothing in C1.
  chat.said.clear();
  press("D1", "U1", "recreate", "U1");
  press("C1", "U9", "recreate", "C1");
  EXPECT_THAT(chat.said, ElementsAre(Said{"D1", "",
                                          ":lock: Changing *move* from DMs is turned off on this "
                                          "server."},
                                     Said{"C1", "",
                                          ":lock: Only super users with *move* permission can do "
                                          "that here: zoe."}));
  // The refused presses must leave the placement alone; recreating is what clears it.
  EXPECT_EQ(store->Owner("C1")->Node, "slave1");
  press("C1", "U1", "recreate", "C1");
  EXPECT_EQ(lastSaid(),
            "OK. Your next message starts a fresh container on a healthy node. Old threads start "
            "new sessions when you reply in them.");
  // An empty Node means not placed, which lets the next message pick a healthy node. The stored
  // session goes too, and so does the client for c-c1.
  EXPECT_EQ(store->Owner("C1")->Node, "");
  EXPECT_FALSE(store->Session("C1", "1.1"));
  EXPECT_THAT(chat.dropped, ElementsAre("c-c1"));
  // Refused while the container is being moved.
  auto mark = mgr.markMigrating("C1");
  press("C1", "U1", "recreate", "C1");
  // This refusal has the ":warning:" form and not "explained:", so unlike the one for typed
  // commands it does not pass through FakeChat::explain().
  EXPECT_EQ(lastSaid(), ":warning: this container is being moved");
}

}  // namespace
}  // namespace qb
