// The reply streamer and the edit budget against the test Slack server.
#include "chat/stream.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/slack_server.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

// Reply text goes in the second field and a tool's title in the third; a field the update kind
// does not use stays empty.
Update chunk(std::string text) {
  return Update{"agent_message_chunk", std::move(text), "", ""};
}
Update tool(std::string title) {
  return Update{"tool_call", "", std::move(title), "pending"};
}

// GoogleTest builds a new fixture for each test, so recorded calls and injected faults do not
// carry over from one test to the next. slack_ has to be declared before api_, because members are
// built in that order and api_ takes its URL from the server.
class StreamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(slack_.error(), ""); }

  // A placeholder in a fresh thread; its ts.
  std::string placeholder(const std::string& thread) {
    auto ts = api_.PostMessage(Context::background(), "C1", "_working…_", thread);
    EXPECT_TRUE(ts) << ts.error().message();
    // The EXPECT above only records a failed post, since an ASSERT cannot return from a function
    // with a result. The caller then goes on with an empty ts.
    return ts ? *ts : "";
  }

  // The messages of the thread other than the first, each as its versions' texts.
  std::vector<std::vector<std::string>> thread(const std::string& threadTS) {
    std::vector<std::vector<std::string>> out;
    for (auto& m : slack_.replies("C1", threadTS)) {
      std::vector<std::string> v;
      // Versions are kept oldest first, so front() is the text as posted and back() is what a
      // reader sees in the end.
      for (auto& x : m["versions"]) v.push_back(x["text"]);
      out.push_back(v);
    }
    return out;
  }

  // Until the server has answered a 429; false when it does not within 10 s.
  bool waitFor429() {
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      auto record = slack_.record();
      for (auto& c : record["calls"]) {
        // The default of 0 lets a call recorded without a status pass as no match instead of
        // throwing.
        if (c.value("status", 0) == 429) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::SlackServer slack_;
  WebAPI api_{slack_.apiURL(), "xoxb-test", "xapp-test"};
};

// A message is split at 3500 bytes. In the line feed case 1800 + 1 + 1000 + 1 + 1000 bytes are too
// many, so the first message stops before the second line feed, at 2801 bytes, and that line feed
// opens the next message. With the line feed already at byte 1000 the cut comes at the full length
// instead: 1000 + 1 + 2499 bytes, leaving 501.
TEST_F(StreamTest, SplitAndNoteRules) {
  const std::string x3500(3500, 'x');
  std::string e1750;
  // Each é takes two bytes in UTF-8, so this is 3500 bytes. With an x in front it has 3501, and a
  // cut at 3500 would halve the last é; the first message therefore ends at 3499.
  for (int i = 0; i < 1750; ++i) e1750 += "é";
  // Lengths count after escaping: 3497 x's plus the four bytes of "&lt;" would make 3501, so the
  // whole entity moves to the next message.
  struct Case {
    std::string name;
    std::vector<Update> updates;
    std::string stopReason;
    std::optional<Error> err;
    std::vector<std::string> finals;  // each message's last text, placeholder first
  } cases[] = {
      {"plain", {chunk("Hel"), chunk("lo")}, "end_turn", {}, {"Hello"}},
      {"exactly the limit", {chunk(x3500)}, "end_turn", {}, {x3500}},
      {"one byte over", {chunk(x3500 + "y")}, "end_turn", {}, {x3500, "y"}},
      {"cut at the last line feed",
       {chunk(std::string(1800, 'a') + "\n" + std::string(1000, 'b') + "\n" +
              std::string(1000, 'c'))},
       "end_turn",
       {},
       {std::string(1800, 'a') + "\n" + std::string(1000, 'b'), "\n" + std::string(1000, 'c')}},
      {"a line feed too early is not used",
       {chunk(std::string(1000, 'a') + "\n" + std::string(3000, 'b'))},
       "end_turn",
       {},
       {std::string(1000, 'a') + "\n" + std::string(2499, 'b'), std::string(501, 'b')}},
      {"never inside a character",
       {chunk("x" + e1750)},
       "end_turn",
       {},
       {"x" + e1750.substr(0, 3498), "é"}},
      {"three messages", {chunk(x3500 + x3500 + "z")}, "end_turn", {}, {x3500, x3500, "z"}},
      {"tool calls on lines of their own",
       {chunk("Looking"), tool("Reading a"), tool("Reading b"), chunk("Done")},
       "end_turn",
       {},
       {"Looking\n> :wrench: Reading a\n> :wrench: Reading b\nDone"}},
      {"only tools, no note", {tool("Build")}, "end_turn", {}, {"> :wrench: Build\n"}},
      {"untitled tool calls and other kinds change nothing",
       {tool(""), Update{"agent_thought_chunk", "hmm", "", ""},
        Update{"tool_call_update", "", "t", "completed"}},
       "end_turn",
       {},
       {"_(no reply)_"}},
      {"error before any text", {}, "", Error("boom"), {":warning: boom"}},
      {"error after text",
       {chunk("partial")},
       "end_turn",
       Error("boom"),
       {"partial\n\n:warning: boom"}},
      {"max_turn_requests",
       {chunk("text")},
       "max_turn_requests",
       {},
       {"text\n\n_(stopped: hit the agent's length limit. Reply to keep going.)_"}},
      {"max_tokens",
       {},
       "max_tokens",
       {},
       {"_(stopped: hit the agent's length limit. Reply to keep going.)_"}},
      {"refusal", {chunk("no")}, "refusal", {}, {"no\n\n_(the agent declined this one)_"}},
      {"cancelled", {}, "cancelled", {}, {"_(cancelled)_"}},
      {"white space only", {chunk("  \n ")}, "end_turn", {}, {"…"}},
      {"the agent's text shows as written",
       {chunk("#include <vector> && <!here> <@U1>"), tool("Read <a|b>")},
       "end_turn",
       {},
       {"#include &lt;vector&gt; &amp;&amp; &lt;!here&gt; &lt;@U1&gt;\n> :wrench: Read "
        "&lt;a|b&gt;\n"}},
      {"an agent's error too",
       {},
       "",
       Error("agent error 1: <!channel>"),
       {":warning: agent error 1: &lt;!channel&gt;"}},
      {"never inside an entity",
       {chunk(std::string(3497, 'x') + "<>")},
       "end_turn",
       {},
       {std::string(3497, 'x'), "&lt;&gt;"}},
  };
  // Gives each case a thread of its own, 1600000000.100000, then .100001 and so on, so that
  // thread() returns the messages of one case.
  int n = 0;
  for (auto& c : cases) {
    std::string threadTS = "1600000000." + std::to_string(100000 + n++);
    std::string ph = placeholder(threadTS);
    // A budget of its own, so that the cases do not wait for each other.
    WebAPI api{slack_.apiURL(), "xoxb-test", "xapp-test"};
    Streamer s(api, "C1", threadTS, ph);
    // The updates follow each other without a pause, and Finish comes right after. The count of
    // two versions below depends on no timed flush falling in between.
    for (auto& u : c.updates) s.Update(u);
    s.Finish(c.stopReason, c.err);
    auto msgs = thread(threadTS);
    std::vector<std::string> finals;
    for (auto& m : msgs) finals.push_back(m.back());
    EXPECT_EQ(finals, c.finals) << c.name;
    // One edit per message: a frozen message is not edited again; continuations start as "…".
    for (size_t i = 0; i < msgs.size(); ++i) {
      EXPECT_EQ(msgs[i].size(), 2u) << c.name << " message " << i;
      if (i > 0) {
        EXPECT_EQ(msgs[i].front(), "…") << c.name;
      }
    }
  }
}

TEST_F(StreamTest, FlushesEveryInterval) {
  std::string ph = placeholder("1600000001.000001");
  Streamer s(api_, "C1", "1600000001.000001", ph);
  s.Update(chunk("a"));
  // The extra 500 ms leave time for the edit to reach the server after the flush is due.
  std::this_thread::sleep_for(flushEvery + 500ms);
  EXPECT_EQ(slack_.versions("C1", ph), (std::vector<std::string>{"_working…_", "a"}));
  // Nothing changed: no call.
  std::this_thread::sleep_for(flushEvery + 200ms);
  EXPECT_EQ(slack_.versions("C1", ph).size(), 2u);
  s.Update(chunk("b"));
  s.Finish("end_turn", std::nullopt);
  // An edit replaces the whole message, so the last version holds "ab" and not just the new "b".
  // Finish sends it without waiting for the next interval.
  EXPECT_EQ(slack_.versions("C1", ph), (std::vector<std::string>{"_working…_", "a", "ab"}));
}

TEST(EditBudget, BurstThenRateAndUrgentFirst) {
  EditBudget b(600, 3);  // one token every 100 ms
  auto ctx = Context::background();
  auto start = Clock::now();
  // These three use up the burst. The fourth take below has to wait for a refill, and its bound of
  // 90 ms leaves a little slack under the 100 ms interval.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.take(ctx));
  EXPECT_LT(Clock::now() - start, 50ms);
  ASSERT_TRUE(b.take(ctx));
  EXPECT_GE(Clock::now() - start, 90ms);

  // A waiting urgent taker goes before ordinary ones.
  std::atomic<int> order{0};
  // Plain ints are enough here: each is written by one thread and read after that thread is
  // joined.
  int urgentAt = 0, plainAt = 0;
  std::jthread plain([&] {
    ASSERT_TRUE(b.take(ctx));
    plainAt = ++order;
  });
  // Lets the ordinary taker start waiting first, so that arrival order alone would give the
  // opposite result. The urgent one still has to arrive before the next token does.
  std::this_thread::sleep_for(10ms);
  std::jthread urgent([&] {
    ASSERT_TRUE(b.take(ctx, true));
    urgentAt = ++order;
  });
  plain.join();
  urgent.join();
  EXPECT_EQ(urgentAt, 1);
  EXPECT_EQ(plainAt, 2);

  // A pause holds back every taker; a context's end stops the wait.
  b.pause(1s);
  // The context ends after 200 ms, well inside the pause of 1 s, so take can only give up.
  auto short_ = Context::background().withTimeout(200ms);
  EXPECT_FALSE(b.take(short_));
}

TEST_F(StreamTest, RateLimitedEditIsRetriedAfterRetryAfterAndPausesTheBudget) {
  std::string ph = placeholder("1600000002.000001");
  slack_.control("fault", {{"method", "chat.update"}, {"status", 429}, {"retryAfter", 1}});
  auto start = Clock::now();
  ASSERT_TRUE(api_.UpdateMessage(Context::background(), "C1", ph, "after the wait"));
  // The call succeeds in the end, so the caller sees nothing of the 429 but the delay of at least
  // one second.
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(slack_.versions("C1", ph), (std::vector<std::string>{"_working…_", "after the wait"}));
  int updates = 0;
  // auto takes a copy of the array, which stays valid through the loop whatever record() returns.
  auto calls = slack_.record()["calls"];
  // The comparison counts as 0 or 1. Two updates are expected: the refused one and its retry.
  for (auto& c : calls) updates += c["method"] == "chat.update";
  EXPECT_EQ(updates, 2);
}

TEST_F(StreamTest, ARateLimitedPostLeavesTheEditsAlone) {
  std::string ph = placeholder("1600000003.000001");
  // Set after the placeholder is posted, or that post would meet the fault itself.
  slack_.control("fault", {{"method", "chat.postMessage"}, {"status", 429}, {"retryAfter", 3}});
  // The post sits out its three seconds on a thread of its own. The jthread joins at the end of
  // the test, so the post's own check has run before the fixture goes away.
  std::jthread post([&] {
    EXPECT_TRUE(api_.PostMessage(Context::background(), "C1", "later", "1600000003.000001"));
  });
  // Without this wait the edit could go out before the post is limited at all, and the test would
  // pass without showing anything.
  ASSERT_TRUE(waitFor429());
  // The edits are limited on their own: they go on meanwhile.
  auto start = Clock::now();
  // Both limits of 1 s are shorter than the 3 s the post must wait, so edits held back along with
  // it would fail here.
  ASSERT_TRUE(api_.edits().take(Context::background().withTimeout(1s)));
  EXPECT_TRUE(api_.UpdateMessage(Context::background(), "C1", ph, "edited"));
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace qb
