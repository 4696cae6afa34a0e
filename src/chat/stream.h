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
  // and the text that arrives meanwhile goes out with it.
  Streamer(WebAPI& api, std::string channel, std::string thread, std::string placeholderTS,
           PostedFn posted = {});
  // Stops the timer loop if Finish did not.
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Called by the agent client's read loop; never blocks on Slack.
  void Update(const qb::Update& u);
  // Stops the timer loop, adds the closing note and shows the final text.
  void Finish(const std::string& stopReason, const std::optional<Error>& err);

 private:
  void loop();
  // Waiting for the edit budget ends with ctx; the last flush waits as long as it takes.
  void flush(const Context& ctx, bool last);
  void edit(const std::string& text);

  WebAPI& api_;
  const std::string channel_;
  const std::string thread_;
  const PostedFn posted_;

  std::mutex mu_;
  std::string full_;
  bool dirty_ = false;

  // Used by flush only, which never runs twice at once.
  std::string ts_;
  size_t offset_ = 0;

  Context quit_ = Context::background().withCancel();
  std::jthread loop_;
};

std::unique_ptr<Streamer> NewStreamer(WebAPI& api, std::string channel, std::string thread,
                                      std::string placeholderTS, Streamer::PostedFn posted = {});

}  // namespace qb
