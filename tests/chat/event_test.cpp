// Which events_api payloads the bot acts on, and what it reads from them.
#include "chat/event.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

// Parses and decodes in one step, with UBOT as the bot's own user ID. Text that is not valid JSON
// fails the test and yields a default event, so the caller does not dereference a missing value.
chatEvent decode(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v ? decodeEvent(*v, "UBOT") : chatEvent{};
}

// Compares the decoded message field by field, so a failure names the field, and SCOPED_TRACE adds
// the case it came from.
TEST(EventTest, MessagesAddressedToTheBot) {
  struct Case {
    const char* name;
    const char* payload;
    // Filled by position in the cases below: user, channel, ts, threadTS, text, dm.
    incoming want;
  };
  // In the first case both <@UBOT> mentions go, &lt;2&gt; becomes <2>, and the outer spaces are
  // trimmed, leaving "scale <2>". In the third, thread_ts equals ts, so threadTS must come out
  // empty.
  const Case cases[] = {
      {"mention: own mention removed, entities decoded, trimmed",
       R"({"event":{"type":"app_mention","user":"U1","channel":"C1","ts":"1.2",
           "text":"  <@UBOT> scale &lt;2&gt; <@UBOT> "}})",
       {"U1", "C1", "1.2", "", "scale <2>", false}},
      {"mention in a thread",
       R"({"event":{"type":"app_mention","user":"U1","channel":"C1","ts":"1.3","thread_ts":"1.2",
           "text":"<@UBOT> go on"}})",
       {"U1", "C1", "1.3", "1.2", "go on", false}},
      {"a thread that is the message itself is the top level",
       R"({"event":{"type":"app_mention","user":"U1","channel":"C1","ts":"1.2","thread_ts":"1.2",
           "text":"<@UBOT> hi"}})",
       {"U1", "C1", "1.2", "", "hi", false}},
      {"direct message",
       R"({"event":{"type":"message","channel_type":"im","user":"U1","channel":"D1","ts":"1.4",
           "text":" status "}})",
       {"U1", "D1", "1.4", "", "status", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const chatEvent ev = decode(c.payload);
    // Stops the whole test at the first wrong kind, since the message fields mean nothing for
    // another kind of event.
    ASSERT_EQ(ev.kind, chatEvent::Kind::Message);
    EXPECT_EQ(ev.message.user, c.want.user);
    EXPECT_EQ(ev.message.channel, c.want.channel);
    EXPECT_EQ(ev.message.ts, c.want.ts);
    EXPECT_EQ(ev.message.threadTS, c.want.threadTS);
    EXPECT_EQ(ev.message.text, c.want.text);
    EXPECT_EQ(ev.message.dm, c.want.dm);
  }
}

// Most payloads are close to an accepted one and spoil a single thing: a numeric user, an edited
// mark, a bot_id, a missing channel, a channel message without a mention, a subtype, or the bot
// itself as sender. The reactions fail on the emoji, on coming from the bot, or on an item that is
// not a message.
TEST(EventTest, WhatTheBotLeavesAlone) {
  const char* const payloads[] = {
      R"({})",
      R"({"event":[]})",
      R"({"event":{"type":"app_mention","user":7,"channel":"C1","ts":"1.2","text":"hi"}})",
      R"({"event":{"type":"app_mention","user":"U1","channel":"C1","ts":"1.2","text":"hi",
          "edited":{"user":"U1"}}})",
      R"({"event":{"type":"app_mention","user":"U1","channel":"C1","ts":"1.2","text":"hi",
          "bot_id":"B1"}})",
      R"({"event":{"type":"app_mention","user":"U1","ts":"1.2","text":"no channel"}})",
      R"({"event":{"type":"message","channel_type":"channel","user":"U1","channel":"C1",
          "ts":"1.2","text":"not a DM"}})",
      R"({"event":{"type":"message","channel_type":"im","subtype":"message_changed",
          "user":"U1","channel":"D1","ts":"1.2","text":"edit"}})",
      R"({"event":{"type":"message","channel_type":"im","user":"UBOT","channel":"D1",
          "ts":"1.2","text":"own"}})",
      R"({"event":{"type":"reaction_added","user":"U1","reaction":"thumbsup",
          "item":{"type":"message","channel":"C1","ts":"1.2"}}})",
      R"({"event":{"type":"reaction_added","user":"UBOT","reaction":"octagonal_sign",
          "item":{"type":"message","channel":"C1","ts":"1.2"}}})",
      R"({"event":{"type":"reaction_added","user":"U1","reaction":"octagonal_sign",
          "item":{"type":"file","channel":"C1","ts":"1.2"}}})",
      R"({"event":{"type":"channel_created","user":"U1","channel":"C9","ts":"1.2"}})",
  };
  for (const char* p : payloads) {
    // Malformed input and events of no interest give the same result, Ignored, and not an error.
    EXPECT_EQ(decode(p).kind, chatEvent::Kind::Ignored) << p;
  }
}

// The channel and timestamp come from the nested item, so they name the message reacted to, while
// the user is the one who added the reaction. The same emoji from UBOT or on a file is ignored in
// the test above.
TEST(EventTest, TheStopReaction) {
  const chatEvent ev = decode(
      R"({"event":{"type":"reaction_added","user":"U2","reaction":"octagonal_sign",
          "item":{"type":"message","channel":"C1","ts":"1.2"}}})");
  ASSERT_EQ(ev.kind, chatEvent::Kind::StopReaction);
  EXPECT_EQ(ev.reaction.user, "U2");
  EXPECT_EQ(ev.reaction.channel, "C1");
  EXPECT_EQ(ev.reaction.ts, "1.2");
}

}  // namespace
}  // namespace qb
