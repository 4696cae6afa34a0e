// The built program against the test Slack server where Slack behaves as it really does: edits
// that mention the bot again, text with Slack's entities, calls that fail on the way.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chat/master_fixture.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace qb {
namespace {

using test::waitFor;

class ChatHardening : public test::MasterTest {
 protected:
  // The bot's top-level posts in the channel, newest text of each.
  std::vector<std::string> posts(const std::string& channel) {
    std::vector<std::string> out;
    for (auto& m : slack_.replies(channel, "")) out.push_back(m["versions"].back()["text"]);
    return out;
  }
  json mention(const std::string& text, json extra = json::object()) {
    json m = {{"channel", "C1"},
              {"user", "U1"},
              {"text", text},
              {"channel_type", "channel"},
              {"mention", true}};
    m.update(extra);
    return slack_.message(m);
  }
  // Waits for a DM's answer, so that the events sent before it have had their time.
  void settle() {
    slack_.message({{"channel", "D9"}, {"user", "U1"}, {"text", "help"}});
    EXPECT_TRUE(waitFor([&] { return !posts("D9").empty(); })) << log();
    std::this_thread::sleep_for(1s);
  }
};

TEST_F(ChatHardening, AnEditedMentionActsOnce) {
  auto master = start();
  ASSERT_FALSE(HasFailure());
  auto first = mention("<@UBOT> hello");
  const std::string ts = first["ts"];
  ASSERT_TRUE(replyReads("C1", ts, "You said: Ann: hello")) << log();
  auto keep = mention("<@UBOT> keep 2 days");
  ASSERT_TRUE(waitFor([&] { return posts("C1").size() == 1; })) << log();

  // The edits, with the thread the first message has by then and without one.
  mention("<@UBOT> hello, fixed", {{"ts", ts}, {"edited", true}, {"thread_ts", ts}});
  mention("<@UBOT> hello, fixed again", {{"ts", ts}, {"edited", true}});
  mention("<@UBOT> keep 3 days", {{"ts", keep["ts"]}, {"edited", true}});
  settle();
  EXPECT_EQ(prompts("c-c1").size(), 1u);
  EXPECT_EQ(thread("C1", ts).size(), 1u);
  EXPECT_EQ(posts("C1"),
            std::vector<std::string>{"Done! This container stops when unused for 2d."});

  // A message that is its own thread is a top-level message: a command, not a prompt.
  mention("<@UBOT> keep", {{"ts", "1700000000.999999"}, {"thread_ts", "1700000000.999999"}});
  ASSERT_TRUE(waitFor([&] { return posts("C1").size() == 2; })) << log();
  EXPECT_EQ(posts("C1")[1], "This container stops when unused for 2d.");
  EXPECT_EQ(prompts("c-c1").size(), 1u);
}

TEST_F(ChatHardening, TextCrossesAsWritten) {
  auto master = start();
  ASSERT_FALSE(HasFailure());
  // As Slack sends what the user typed: `fix if (a < b && c) for <@U2> <!channel>`, the mention
  // real, the rest literal.
  auto dm = slack_.message({{"channel", "D1"},
                            {"user", "U1"},
                            {"text", "fix if (a &lt; b &amp;&amp; c) for <@U2> &lt;!channel&gt;"}});
  const std::string root = dm["ts"];
  // The agent reads what was typed; its echo shows as written, with no live mention in it.
  ASSERT_TRUE(replyReads(
      "D1", root, "You said: fix if (a &lt; b &amp;&amp; c) for &lt;@U2&gt; &lt;!channel&gt;"))
      << log();
  EXPECT_EQ(prompts("u-u1"), std::vector<std::string>{
                                 "session/prompt sess-1 fix if (a < b && c) for <@U2> <!channel>"});
  // The bot's own markup around the agent's words still works.
  slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", "use a tool"}, {"thread_ts", root}});
  ASSERT_TRUE(replyReads("D1", root, "> :wrench: Reading notes.txt\ndone")) << log();
  // A mention in a channel keeps the user's name and the text as typed.
  auto ch = slack_.message({{"channel", "C1"},
                            {"user", "U1"},
                            {"text", "<@UBOT> Vec&lt;String&gt;"},
                            {"channel_type", "channel"},
                            {"mention", true}});
  ASSERT_TRUE(replyReads("C1", ch["ts"], "You said: Ann: Vec&lt;String&gt;")) << log();
  EXPECT_EQ(prompts("c-c1").back(), "session/prompt sess-1 Ann: Vec<String>");
}

// The agent's text for "long N".
std::string longText(size_t n) {
  std::string body;
  while (body.size() < n) {
    body.append(99, 'x');
    body += '\n';
  }
  body.resize(n);
  return body;
}

TEST_F(ChatHardening, FailedCallsInTheMiddleOfAReplyLoseNothing) {
  auto master = start();
  ASSERT_FALSE(HasFailure());
  // Each case is one DM turn: its first post is the placeholder, its first edit "_working…_".
  struct Case {
    std::string name;
    std::string text;
    std::vector<json> faults;
    std::vector<std::string> finals;
  } cases[] = {
      {"one failed post and one failed edit",
       "long 5007",
       {{{"method", "chat.postMessage"}, {"skip", 1}, {"status", 500}},
        {{"method", "chat.update"}, {"skip", 1}, {"status", 502}}},
       {longText(3499), longText(5007).substr(3499)}},
      {"Slack away for longer than one call tries",
       "long 5007",
       {{{"method", "chat.update"}, {"skip", 1}, {"drop", true}, {"times", 4}},
        {{"method", "chat.postMessage"}, {"skip", 1}, {"status", 503}, {"times", 4}}},
       {longText(3499), longText(5007).substr(3499)}},
      {"a short reply's only edit",
       "hello",
       {{{"method", "chat.update"}, {"skip", 1}, {"status", 500}, {"times", 5}}},
       {"You said: hello"}},
  };
  for (auto& c : cases) {
    for (auto& f : c.faults) slack_.control("fault", f);
    auto dm = slack_.message({{"channel", "D1"}, {"user", "U1"}, {"text", c.text}});
    std::vector<std::string> finals;
    EXPECT_TRUE(waitFor(
        [&] {
          finals.clear();
          for (auto& m : thread("D1", dm["ts"])) finals.push_back(m.back());
          return finals == c.finals;
        },
        40s))
        << c.name << "\n"
        << log();
  }
  // Every fault was met.
  auto calls = slack_.record()["calls"];
  size_t failed = std::count_if(calls.begin(), calls.end(), [](const json& call) {
    return call.value("dropped", false) || call.value("status", 200) >= 500;
  });
  EXPECT_EQ(failed, 2u + 8u + 5u);
}

}  // namespace
}  // namespace qb
