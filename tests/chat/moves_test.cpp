/*
 * Checks how chat handles moving a container, with plain functions alone: no Slack server runs, no
 * node is contacted and time is a variable. The tests cover the target read from the command's
 * arguments, the progress edits made during the move, and the closing texts built from its result.
 * The empty target that the first table yields for "auto" comes back in the last one, where a move
 * without a named node gets wording about "No other node". Expected texts are compared whole, so a
 * changed word or emoji in a message fails here.
 */
#include "chat/moves.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/node.h"
#include "scheduling/errors.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace qb {
namespace {

// Case and surrounding blanks don't matter, and a leading "to" is dropped only when a word follows
// it. So "to" alone is a node name, and "to auto" names a node called "auto" instead of asking for
// an automatic choice.
TEST(MoveTarget, Table) {
  struct Case {
    std::string args;
    // An empty string means no particular node was asked for; nullopt means the arguments don't
    // form a target at all, as with a word left over in "node2 now".
    std::optional<std::string> target;
  } cases[] = {
      {"", ""},
      {"auto", ""},
      {"AUTO", ""},
      {"node2", "node2"},
      {"Node2", "node2"},
      {"to node2", "node2"},
      {"TO\tNode2", "node2"},
      {"  to   node2 ", "node2"},
      {"to auto", "auto"},
      {"to", "to"},
      {"to node2 now", std::nullopt},
      {"node2 now", std::nullopt},
      {"auto please", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(moveTarget(c.args), c.target) << c.args;
}

// Nine reports make five edits. The three-second limit counts from the last edit shown, not from
// the last report, and a change of phase ignores it.
TEST(ProgressEditor, PhaseChangesAtOnceWithinAPhaseEveryThreeSeconds) {
  // The editor reads this variable through its clock callback, so the test moves time by
  // assignment and never sleeps.
  Clock::time_point now{};
  std::vector<std::string> edits;
  ProgressEditor editor([&](const std::string& text) { edits.push_back(text); },
                        [&] { return now; });
  // Time advances before the editor is called, so each duration is the gap since the previous
  // report. Amounts are in MB, and the total of 3072 shows as "~3 GB".
  auto report = [&](const MovePhase& phase, int64_t copied, Duration after) {
    now += after;
    editor(MoveProgress{"node2", phase, copied, 3072});
  };
  report("copy", 0, 0s);
  report("copy", 100, 1s);      // within 3 s of the last edit: skipped
  report("copy", 200, 1999ms);  // still 2.999 s: skipped
  report("copy", 300, 1ms);     // 3 s: shown
  // One second after the edit at 3 s, so skipped; 400 MB never appears in the expected list.
  report("copy", 400, 1s);
  report("final", 400, 0s);  // a new phase at once
  // Same phase and no time passed, so this one is dropped too.
  report("final", 500, 0s);
  report("cleanup", 500, 0s);
  report("start", 500, 0s);
  EXPECT_THAT(
      edits,
      ElementsAre(
          ":truck: Moving to node2… copying the home folder (0 MB of ~3 GB). The container keeps "
          "running for now.",
          ":truck: Moving to node2… copying the home folder (300 MB of ~3 GB). The container "
          "keeps running for now.",
          ":truck: Moving to node2… final sync of recent changes. The container is briefly "
          "stopped.",
          ":truck: Moving to node2… copied 500 MB of ~3 GB, switching over.",
          ":truck: Moving to node2… starting it there."));
}

// A total of 0 means the size isn't known, and the "of ~" part is left out. 1536 MB is 1536 / 1024
// = 1.5 GB, while amounts below a gigabyte, zero included, stay in MB.
TEST(ProgressText, WithoutATotal) {
  EXPECT_EQ(progressText({"n", "copy", 1536, 0}),
            ":truck: Moving to n… copying the home folder (1.5 GB). The container keeps running "
            "for now.");
  EXPECT_EQ(progressText({"n", "cleanup", 0, 0}),
            ":truck: Moving to n… copied 0 MB, switching over.");
}

TEST(MoveOutcome, Table) {
  // Both flags true is the result that yields "It's running there now"; with both false, as in
  // stopped below, a successful move leaves that sentence out.
  MoveResult full{"node1", "node2", true, true, 1536, std::nullopt};
  MoveResult partial{"node1", "node2", true, false, 0, std::nullopt};
  MoveResult stopped{"node1", "node2", false, false, 700, std::nullopt};
  // The last field is a failure to delete the old copy. The move still counts as done, and the
  // error only adds a warning line to the final text.
  MoveResult leftOld{"node1", "node2", false, false, 700, errorf("device busy")};
  // Wrapping puts the new words before the cause, giving "moved to node2, but starting it there
  // failed: boom", which the final text then quotes in full.
  Error startFailed = wrap(errorf("boom"), "moved to node2, but starting it there failed");
  struct Case {
    std::string name;
    std::string target;
    // The result and the error are independent: an error can come with a result, when the move
    // broke off midway or the start failed. The special wording for offline appears only without a
    // result.
    MigrateResult r;
    // Where the container is after the attempt, empty when there is none. Among the errors that
    // come with a result, node2 here reads as moved with problems, and node1 as staying on the old
    // node.
    std::string nodeNow;
    std::string final, outcome;
  } cases[] = {
      {"no container",
       "",
       {std::nullopt, fail(ErrNoContainer)},
       "",
       "There's no container here yet. Send me a message to create one.",
       ":x: didn't move"},
      {"same node",
       "node1",
       {std::nullopt, fail(wrap(ErrSameNode, "moving"))},
       "node1",
       "The container is already on node1.",
       ":x: didn't move"},
      {"unknown",
       "zz",
       {std::nullopt, fail(unknownNode("zz"))},
       "node1",
       "There's no node called zz. Send `nodes` to see them.",
       ":x: didn't move"},
      {"unknown, named with markup",
       "<!here>",
       {std::nullopt, fail(unknownNode("<!here>"))},
       "node1",
       "There's no node called &lt;!here&gt;. Send `nodes` to see them.",
       ":x: didn't move"},
      {"offline",
       "node3",
       {std::nullopt, fail(nodeOffline("node3"))},
       "node1",
       "node3 is offline right now, so nothing can move there.",
       ":x: didn't move"},
      {"full",
       "node3",
       {std::nullopt, fail(nodeFull("node3"))},
       "node1",
       ":no_entry: node3 doesn't have room for this container. Send `nodes` to see what's free.",
       ":x: didn't move"},
      {"maxed out",
       "",
       {std::nullopt, fail(ErrMaxedOut)},
       "node1",
       ":no_entry: No other node has room for this container right now. Send `nodes` to see what's "
       "free.",
       ":x: didn't move"},
      {"storage full",
       "",
       {std::nullopt, fail(ErrStorageFull)},
       "node1",
       ":no_entry: No other node has room for this container right now. Send `nodes` to see what's "
       "free.",
       ":x: didn't move"},
      {"migrating",
       "",
       {std::nullopt, fail(ErrMigrating)},
       "node1",
       ":truck: This container is being moved right now. Try again in a moment.",
       ":x: didn't move"},
      // With a result, a node error is any other error.
      {"offline midway",
       "",
       {partial, fail(nodeOffline("node2"))},
       "node1",
       ":warning: The move didn't work, so the container stays on its old node: node node2 is "
       "offline",
       ":x: didn't move"},
      {"start failed",
       "",
       {full, fail(startFailed)},
       "node2",
       ":warning: Moved to node2, but: moved to node2, but starting it there failed: boom",
       ":warning: moved to node2 with problems"},
      {"rolled back",
       "node2",
       {partial, fail(errorf("stream broke"))},
       "node1",
       ":warning: The move didn't work, so the container stays on its old node: stream broke",
       ":x: didn't move"},
      {"other, no result",
       "",
       {std::nullopt, fail(errorf("import refused"))},
       "node1",
       ":warning: The move didn't work, so the container stays on its old node: import refused",
       ":x: didn't move"},
      {"done running",
       "",
       {full, {}},
       "node2",
       ":white_check_mark: Moved from node1 to node2 (1.5 GB copied). It's running there now, and "
       "its sessions came along.",
       ":white_check_mark: done, now on node2"},
      {"done stopped",
       "node2",
       {stopped, {}},
       "node2",
       ":white_check_mark: Moved from node1 to node2 (700 MB copied).",
       ":white_check_mark: done, now on node2"},
      {"old copy left",
       "",
       {leftOld, {}},
       "node2",
       ":white_check_mark: Moved from node1 to node2 (700 MB copied).\n:warning: The old copy on "
       "node1 couldn't be deleted: device busy",
       ":white_check_mark: done, now on node2"},
  };
  for (auto& c : cases) {
    MoveOutcome o = moveOutcome(c.target, c.r, c.nodeNow);
    EXPECT_EQ(o.final, c.final) << c.name;
    EXPECT_EQ(o.outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace qb
