// One agent turn's reply, streamed into a chat thread: the placeholder is edited with the text so
// far every flushEvery, and the reply goes on in new messages when one fills up.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/acp.h"
#include "chat/slack.h"
#include "platform/context.h"
#include "platform/error.h"

namespace qb {

inline constexpr Duration flushEvery = std::chrono::milliseconds(1500);
// The most text put into one message; a cut at a line feed leaves at least half of it.
inline constexpr size_t slackMsgLimit = 3500;

class Streamer {
 public:
  // Called with the timestamp of each continuation reply the streamer posts.
  using PostedFn = std::function<void(const std::string& ts)>;

  // Starts the timer loop. Edits draw on api's edit budget: when it runs short, a flush waits,
  // and the text that arrives meanwhile goes out with it. A call Slack did not take is made again
  // at the next flush, never skipped. life bounds how long the reply's end waits for Slack to be
  // reachable again.
  Streamer(WebAPI& api, std::string channel, std::string thread, std::string placeholderTS,
           PostedFn posted = {}, Context life = Context::background());
  // Stops the timer loop if Finish did not.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Called by the agent client's read loop; never blocks on Slack.
  void Update(const qb::Update& u);
  // Stops the timer loop, adds the closing note and shows the final text, trying again while
  // Slack fails for a passing reason, until life ends.
  void Finish(const std::string& stopReason, const std::optional<Error>& err);

 private:
  void loop();
  // Waiting for the edit budget ends with ctx; the last flush waits as long as it takes. The
  // error of the call Slack did not take; the text it held goes out at the next flush.
  Status flush(const Context& ctx, bool last);
  Status edit(const std::string& text);

  WebAPI& api_;
  const std::string channel_;
  const std::string thread_;
  const PostedFn posted_;

  std::mutex mu_;
  std::string full_;
  bool dirty_ = false;

  // Used by flush only, which never runs twice at once. sealed_: the message at ts_ shows its
  // final sealedLen_ bytes, and the continuation is still to be posted.
  std::string ts_;
  size_t offset_ = 0;
  bool sealed_ = false;
  size_t sealedLen_ = 0;

  const Context life_;
  Context quit_ = Context::background().withCancel();
  std::jthread loop_;
};

std::unique_ptr<Streamer> NewStreamer(WebAPI& api, std::string channel, std::string thread,
                                      std::string placeholderTS, Streamer::PostedFn posted = {},
                                      Context life = Context::background());

// Runs call until it succeeds, fails for a reason that waiting cannot mend, or life ends (once
// at least). Waits grow from 1 s to 30 s; Slack out of reach for minutes is logged, naming what
// waits for it.
Status untilTaken(const Context& life, const std::string& what,
                  const std::function<Status()>& call);

}  // namespace qb
