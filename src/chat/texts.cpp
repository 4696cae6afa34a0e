/*
 * Turns owner records, node views, sessions and permission rules into Slack mrkdwn strings and,
 * for the status message, Block Kit JSON. The small builders feed the larger ones: idleLimit picks
 * the timeout that describeIdle puts into words, and statusMessage combines those words with a
 * describeNode line per view, a line that nodesList uses too. Nothing is kept between calls or
 * posted from here; what is needed comes in as arguments, and the permalink and nameOf callbacks
 * run while the text is being built. A null owner means there is no record yet, and configured
 * values then stand in for the owner's own.
 */
#include "chat/texts.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "chat/commands.h"
#include "chat/slack.h"

namespace qb {

namespace {

// Puts sep between parts only, so one part comes back unchanged and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// "Mar 5, 09:07" in the local zone.
// In offset from UTC when given, else in the local zone.
std::string shortTime(TimePoint t, std::optional<std::chrono::seconds> offset) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Floored to whole seconds first, so the shown minute is never ahead of t, whichever way
  // to_time_t would round a fraction.
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (offset) {
    // Shifting the time and then reading it as UTC gives the wall clock at that offset: 22:30 UTC
    // on Mar 5 with an offset of 7200 s becomes "Mar 6, 00:30", the date moving along with the
    // hour.
    tt += static_cast<std::time_t>(offset->count());
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  // tm_mon counts from 0, which is why it indexes the table directly; the day is not padded, while
  // hour and minute have two digits.
  return fmt::format("{} {}, {:02}:{:02}", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
}

}  // namespace

void writeSection(JsonWriter& w, const std::string& text) {
  std::string_view rest = text;
  // The body runs before the test, so an empty text still writes one section. A text of 7000 ASCII
  // bytes without line feeds becomes sections of 3000, 3000 and 1000 bytes.
  do {
    size_t n = rest.size();
    // The search below covers one byte more than the limit: a line feed at index 3000 ends a
    // section of exactly 3000 bytes, since the line feed itself is not written.
    if (n > kSectionTextMax) {
      // At the last line feed that leaves something before it, else at a character's start.
      n = rest.substr(0, kSectionTextMax + 1).rfind('\n');
      // A result of 0 means the only line feed in reach opens the text; cutting there would write
      // an empty section, so it is handled like having none.
      if (n == 0 || n == std::string_view::npos) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Stepping back until rest[n] is
        // not one keeps a character whole: if a three-byte character starts at 2999, the cut falls
        // at 2999. The index is valid because rest is longer than the limit here.
        n = kSectionTextMax;
        while (n > 0 && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
        // Reached only when the bytes stepped over were all continuation bytes, which is not valid
        // UTF-8. Without a cut above 0 nothing would be removed from rest and the loop would not
        // end.
        if (n == 0) n = kSectionTextMax;
      }
    }
    w.beginObject().key("type").string("section");
    w.key("text").beginObject().key("type").string("mrkdwn").key("text").string(rest.substr(0, n));
    w.endObject().endObject();
    rest.remove_prefix(n);
    // Drops just the line feed the cut was made at, as the section break replaces it; with a blank
    // line at the cut, the earlier line feed stays in the section before.
    if (rest.starts_with('\n')) rest.remove_prefix(1);
  } while (!rest.empty());
}

void writeButton(JsonWriter& w, const std::string& label, const std::string& actionID,
                 const std::string& value, const char* style) {
  w.beginObject().key("type").string("button");
  w.key("text").beginObject().key("type").string("plain_text").key("text").string(label);
  w.key("emoji").boolean(false).key("verbatim").boolean(false).endObject();
  w.key("action_id").string(actionID).key("value").string(value);
  // Without a style the key is left out altogether instead of being written empty.
  if (style != nullptr) w.key("style").string(style);
  w.endObject();
}

std::string helpText() {
  return join(
      {
          "I pass your messages to an agent running in its own container.",
          "• In a DM, the container is yours alone. In a channel, it belongs to the channel and "
          "anyone here can use it by @mentioning me.",
          "• Every new message starts a new session. Reply in its thread to keep going.",
          "*Commands* (send as a new message, not in a thread):",
          "• `status`: state, size and idle limit, with buttons",
          "• `sessions`: past sessions, with links",
          "• `stop`: shut the container down (files are kept)",
          "• `scale up` / `scale down`: double or halve RAM and CPU",
          "• `scale 8G 4cpu`: set an exact size. `scale +2G` or `scale -1cpu`: change by that "
          "much",
          "• `keep 24h` (or `3d`, `1d12h`, `2w`): stop after that long unused",
          "• `keep indefinite`: never stop for being unused. `keep default`: back to normal. "
          "`keep`: show it",
          "• `storage 20G` / `storage +5G`: set or change the home folder's max size",
          "• `storage min 8G`: set the guaranteed space. `storage`: show usage",
          "• `nodes`: every node and what's free on it",
          "• `move <node>`: move the container to that node. `move auto`: let me pick the best "
          "one. Works in threads too",
          "• `permissions`: who can scale, change storage, move or set timeouts here",
          "• `help`: this message",
      },
      "\n");
}

IdleLimit idleLimit(const Owner* owner, const Config& cfg) {
  // Zero stands for "no setting of its own" and Indefinite is a marker value, so both are sorted
  // out before the timeout is used as a length of time.
  if (owner != nullptr && owner->IdleTimeout != Duration::zero()) {
    if (owner->IdleTimeout == Indefinite) return {Duration{0}, true};
    return {owner->IdleTimeout, false};
  }
  return {cfg.IdleTimeout, false};
}

std::string describeIdle(const Owner* owner, const Config& cfg) {
  IdleLimit l = idleLimit(owner, cfg);
  if (l.indefinite) return "never (kept indefinitely)";
  // The same test as in idleLimit, repeated because IdleLimit does not tell where the limit came
  // from; the two must stay in step or "(default)" ends up on the wrong limits.
  if (owner != nullptr && owner->IdleTimeout != Duration::zero()) return human(l.limit);
  return human(l.limit) + " (default)";
}

std::string describeNode(const NodeView& v) {
  StorageSums s = v.Storage();
  // Free amounts are held at zero: with 8 usable CPUs and 10 in use, the line shows 0 of 8 free,
  // not a negative number.
  std::string line = fmt::format(
      "*{}*: {} of {} CPUs free · {} of {} RAM free · {} of {} storage free · {} running, {} "
      "total",
      v.Name, plainDecimal(std::max(0.0, v.Usable.CPUs - v.Used.CPUs)), plainDecimal(v.Usable.CPUs),
      formatMB(std::max<int64_t>(0, v.Usable.MemoryMB - v.Used.MemoryMB)),
      formatMB(v.Usable.MemoryMB), formatMB(std::max<int64_t>(0, s.UsableMB - s.CommittedMB)),
      formatMB(s.UsableMB), v.Running, v.Homes());
  for (const auto& d : v.Drives) {
    if (!d.Overbooked()) continue;
    line += fmt::format(" · :warning: {} overbooked (caps add up to {} of {})", d.Path,
                        formatMB(d.BookedMB), formatMB(d.UsableMB));
  }
  return line;
}

std::string describeStorage(const Owner* owner, const Config& cfg, std::optional<int64_t> usedMB) {
  // Without a record the limits come from the config, and usedMB is not shown even if given.
  if (owner == nullptr) {
    return fmt::format("{} guaranteed, up to {}", formatMB(cfg.Storage.MinMB),
                       formatMB(cfg.Storage.MaxMB));
  }
  std::string text = fmt::format("{} guaranteed, up to {}", formatMB(owner->StorageMinMB),
                                 formatMB(owner->StorageMaxMB));
  if (usedMB) text = formatMB(*usedMB) + " used, " + text;
  if (!owner->Node.empty()) text += fmt::format(" (on {}:{})", owner->Node, owner->Drive);
  return text;
}

ChatMessage statusMessage(const StatusInput& in, const Config& cfg) {
  const Owner* o = in.owner;
  Size size = o != nullptr ? o->Size : cfg.Container;
  std::string text = fmt::format(
      "*{}:* {}\n*Size:* {}\n", in.kind == KindUser ? "Your container" : "This channel's container",
      String(in.state), size);
  if (o != nullptr && !o->Node.empty()) text += fmt::format("*Runs on:* {}\n", o->Node);
  // The unused time needs LastActive from the record, so a running state alone is not enough.
  if (o != nullptr && in.state == State::Running) {
    text += fmt::format("*Unused for:* {}\n", human(in.now - o->LastActive));
  }
  text += fmt::format("*Stops when unused for:* {}\n", describeIdle(o, cfg));
  text += fmt::format("*Home folder:* {}\n", in.storage);
  text += "*Nodes:*";
  for (const auto& v : in.views) text += "\n• " + describeNode(v);
  for (const auto& n : in.offline) text += fmt::format("\n• {}: offline", n);

  const bool stop = in.state == State::Running;
  // One differing dimension is enough: with memory at the maximum but CPUs not, the button is
  // still offered.
  const bool scale = o != nullptr && (o->Size.MemoryMB != cfg.MaxContainer.MemoryMB ||
                                      o->Size.CPUs != cfg.MaxContainer.CPUs);
  std::string blocks;
  // The writer appends to blocks, which therefore has to be declared first and outlive it.
  JsonWriter w(blocks);
  w.beginArray();
  writeSection(w, text);
  // The actions block is written only when it will hold a button, so its elements array is never
  // empty.
  if (stop || scale) {
    w.beginObject().key("type").string("actions").key("block_id").string("container");
    w.key("elements").beginArray();
    if (stop) writeButton(w, "Stop container", "stop", in.ownerID, "danger");
    if (scale) writeButton(w, "Scale up", "scale", in.ownerID);
    w.endArray().endObject();
  }
  w.endArray();
  return {text, blocks};
}

std::string nodesList(const std::vector<NodeView>& views, const std::vector<std::string>& offline,
                      const std::string& ownerNode) {
  const char* mark = " ← this container";
  std::string text = "*Nodes* (what's free on each):";
  for (const auto& v : views) {
    text += "\n• " + describeNode(v);
    if (!ownerNode.empty() && v.Name == ownerNode) text += mark;
    for (const auto& h : v.Stale) {
      text += fmt::format(
          "\n    :warning: old home `{}` on {} ({}) belongs to no container; kept, not started",
          escapeText(h.Machine), escapeText(h.Drive), formatMB(h.MB));
    }
  }
  for (const auto& n : offline) {
    text += fmt::format("\n• *{}*: offline", n);
    // Marked here too, so the container's node can be found in the list while it is offline.
    if (!ownerNode.empty() && n == ownerNode) text += mark;
  }
  return text + "\nSend `move <node>` to move this container, or `move auto` to let me pick.";
}

std::string sessionList(const std::vector<Session>& sessions, const Permalink& permalink) {
  if (sessions.empty()) return "No sessions here yet. Send me a message to start one.";
  std::string text = "*Sessions* (open one and reply in its thread to pick it back up):\n";
  for (const auto& s : sessions) {
    auto link = permalink(s);
    // The title is the user's own text: shown as written, it cannot break the link around it.
    // Slack has no entity for "|", which would end the link's address early: a look-alike.
    std::string title = escapeText(s.Title);
    // The loop ends because the look-alike's UTF-8 bytes are all 0x80 or above, so no replacement
    // brings a new "|" to find.
    for (size_t at; (at = title.find('|')) != std::string::npos;) title.replace(at, 1, "｜");
    std::string label = link ? fmt::format("<{}|{}>", *link, title) : title;
    text += fmt::format("• {} · {}\n", label, shortTime(s.CreatedAt, s.CreatedOffset));
  }
  return text;
}

std::optional<std::string> refusalFor(const PermissionsConfig& rules, const OwnerKind& kind,
                                      const std::string& channel, const std::string& user,
                                      const Action& action, const NameLookup& nameOf) {
  // Checked before anything else, so an allowed action costs no name lookups; a returned string
  // always means refused.
  if (rules.Allowed(kind, channel, user, action)) return std::nullopt;
  // DMs are answered before the holders are looked up, so this refusal names nobody.
  if (kind == KindUser) {
    return fmt::format(":lock: Changing *{}* from DMs is turned off on this server.", action);
  }
  std::vector<std::string> names;
  for (const auto& id : rules.Holders(channel, action)) names.push_back(nameOf(id));
  if (names.empty()) {
    return fmt::format(
        ":lock: Nobody here has *{}* permission. An admin can grant it in the config.", action);
  }
  return fmt::format(":lock: Only super users with *{}* permission can do that here: {}.", action,
                     join(names, ", "));
}

std::string permissionsList(const PermissionsConfig& rules, const std::string& channel,
                            const OwnerKind& kind, const NameLookup& nameOf) {
  std::vector<std::string> lines;
  if (kind == KindUser) {
    for (const auto& a : allActions) {
      lines.push_back(fmt::format(
          "• *{}*: {}", a, rules.Allowed(KindUser, channel, "", a) ? "allowed" : "turned off"));
    }
    return "*In DMs, you can change your own container:*\n" + join(lines, "\n");
  }
  // One governing list applies, and gov.own tells whether it is the channel's own; with no users
  // in it, the heading is followed directly by the closing line.
  Governing gov = rules.superUsers(channel);
  lines.push_back(
      fmt::format("*Super users here*, from {}:",
                  gov.own ? "this channel's own list"
                          : "the server-wide default list (this channel has no list of its own)"));
  // The list is a std::map: its keys come in ascending byte order already.
  for (const auto& [user, words] : gov.users) {
    lines.push_back(
        fmt::format("• {}: {}", nameOf(user), join(rules.ActionsFor(channel, user), ", ")));
  }
  lines.push_back(
      "Everyone can talk to the agent and use `status`, `nodes`, `sessions` and `stop`.");
  return join(lines, "\n");
}

}  // namespace qb
