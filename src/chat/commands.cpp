/*
 * Turns the text of a chat message into a typed request and the manager's answer into a sentence
 * for the user. Text goes through splitCommand first, then route picks the command, and the scale,
 * keep and storage parsers read the arguments. Two kinds of parse failure run through all of it:
 * errNotCommand means the message was ordinary talk and becomes nullopt in the reply functions,
 * while any other error is shown to the user. neededPermission reruns the same parsers, so a
 * change to a grammar also changes who is asked for permission. Nothing here keeps state between
 * calls except the compiled patterns.
 */
#include "chat/commands.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "chat/texts.h"
#include "host/node.h"
#include "platform/duration.h"
#include "platform/text.h"

using namespace std::chrono_literals;

namespace qb {

namespace {

// RE2's \d, \s and \b are ASCII only, which keeps other scripts' digits out of every amount.
const re2::RE2& unitSpace() {
  // Group 1 needs just the last digit before the gap, since the rest of the number is left as it
  // was. The closing \b keeps `8 gigs` as two words instead of gluing on the "g".
  static const re2::RE2 re(R"((\d)\s+(tib|tb|t|gib|gb|g|mib|mb|m|cpus|cpu|cores|core)\b)");
  return re;
}
const re2::RE2& sizeToken() {
  // Anchored at both ends, and the unit is required: `8g`, `+1.5gb` and `-1cpu` match, a bare `8`
  // does not. Terabyte units are missing here although unitSpace glues them, so `scale 1t` does
  // not match.
  static const re2::RE2 re(R"(^([+-]?)(\d+(?:\.\d+)?)(g|gb|gib|m|mb|mib|cpu|cpus|core|cores)$)");
  return re;
}
const re2::RE2& wordUnit() {
  static const re2::RE2 re(R"((\d+(?:\.\d+)?)\s*(weeks?|wks?|days?|hours?|hrs?|minutes?|mins?)\b)");
  return re;
}
const re2::RE2& dayToken() {
  static const re2::RE2 re(R"((\d+(?:\.\d+)?)([dw]))");
  return re;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing white space leads to one last round that finds no word; this test keeps an empty
    // string out of the list.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// Every match of re in s replaced by what rewrite makes of its two groups.
template <class F>
std::string replaceAll(const std::string& s, const re2::RE2& re, F rewrite) {
  // The pattern must not be able to match empty text: pos would then stop moving and the loop
  // would not end. Both patterns passed in need at least a digit and a letter.
  std::string out;
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos < s.size() && re.Match(s, pos, s.size(), re2::RE2::UNANCHORED, m, 3)) {
    // The match pieces point into s itself, so subtracting the two addresses gives the offset of
    // the match.
    size_t at = static_cast<size_t>(m[0].data() - s.data());
    out.append(s, pos, at - pos);
    out += rewrite(std::string_view(m[1].data(), m[1].size()),
                   std::string_view(m[2].data(), m[2].size()));
    pos = at + m[0].size();
  }
  if (pos < s.size()) out.append(s, pos);
  return out;
}

// Lower-cased, with numbers glued to the units that follow them, split at white space.
std::vector<std::string> words(std::string_view args) {
  // Lower-casing has to come first because the patterns list their units in lower case. `8 GB 4
  // CPU` becomes `8gb 4cpu` and then two words.
  std::string s = toLower(args);
  re2::RE2::GlobalReplace(&s, unitSpace(), R"(\1\2)");
  return fields(s);
}

double toDouble(std::string_view number) {
  double v = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), v);
  // from_chars leaves v untouched when the number does not fit, so without this line an amount of
  // 400 digits would read as 0.
  if (r.ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  return v;
}

// Halves away from zero, held inside the int64 range so that absurd amounts cannot overflow.
int64_t roundSaturated(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  double r = std::round(v);
  // Written as a negated "less than" so that NaN and infinity land here too. The bound itself is
  // excluded because 2^63 is one more than the largest int64, and casting it would be undefined.
  if (!(r < kLimit)) return std::numeric_limits<int64_t>::max();
  if (r < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t addSaturated(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t subSaturated(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    // The mirror of the addition: taking away a negative b is what pushes the result past the top.
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// No sign means an absolute amount. With 4096 MB now, `+2g` gives 6144, `-2g` gives 2048 and `2g`
// gives 2048 whatever the current size. A subtraction may go below zero; no lower bound is applied
// here.
double applySign(std::string_view sign, double current, double v) {
  if (sign == "+") return current + v;
  if (sign == "-") return current - v;
  return v;
}

Error didNotUnderstand(const std::string& word) {
  return errorf("I didn't understand `{}`", word);
}

bool oneOf(std::string_view w, std::initializer_list<std::string_view> list) {
  for (auto x : list) {
    if (w == x) return true;
  }
  return false;
}

}  // namespace

CommandLine splitCommand(std::string_view text) {
  std::string_view t = trimSpace(text);
  size_t blank = t.find(' ');
  std::string_view word = t.substr(0, blank);
  std::string_view args = blank == std::string_view::npos ? "" : t.substr(blank + 1);
  while (!word.empty() && oneOf(word.substr(word.size() - 1), {".", "!", "?"})) {
    word.remove_suffix(1);
  }
  args = trimSpace(args);
  // The space is in this list because marks can be separated by blanks: `up ! !` has to shrink all
  // the way to `up`.
  while (!args.empty() && oneOf(args.substr(args.size() - 1), {" ", ".", "!", "?"})) {
    args.remove_suffix(1);
  }
  return {toLower(word), std::string(args)};
}

CommandKind route(std::string_view word, std::string_view args) {
  if (word.empty()) return CommandKind::Help;
  if (word == "scale") return CommandKind::Scale;
  if (word == "keep") return CommandKind::Keep;
  if (word == "storage" || word == "disk") return CommandKind::Storage;
  // The order matters: the commands above take arguments and must be tested before this line.
  // Everything below stands alone, so `stop the server` is no command while `stop` is.
  if (!args.empty()) return CommandKind::None;
  if (word == "help") return CommandKind::Help;
  if (word == "sessions") return CommandKind::Sessions;
  if (word == "status") return CommandKind::Status;
  if (word == "stop") return CommandKind::Stop;
  if (word == "nodes") return CommandKind::Nodes;
  if (word == "permissions") return CommandKind::Permissions;
  return CommandKind::None;
}

bool refusedWhileBlocked(std::string_view word) {
  return oneOf(word, {"stop", "scale", "storage", "disk"});
}

Result<Size> parseScale(std::string_view args, Size current) {
  std::vector<std::string> ws = words(args);
  // Doubling saturates instead of wrapping, so a huge current size cannot turn negative.
  Size doubled{addSaturated(current.MemoryMB, current.MemoryMB), current.CPUs * 2};
  if (ws.empty()) return doubled;
  if (ws.size() == 1) {
    if (ws[0] == "up" || ws[0] == "out") return doubled;
    if (ws[0] == "down" || ws[0] == "in") return Size{current.MemoryMB / 2, current.CPUs / 2};
  }
  Size next = current;
  bool memGiven = false, cpuGiven = false;
  for (size_t i = 0; i < ws.size(); ++i) {
    std::string sign, number, unit;
    if (!re2::RE2::FullMatch(ws[i], sizeToken(), &sign, &number, &unit)) {
      // A first word that is no size marks the message as talk, as in `scale the app`. Once one
      // size has been read the user clearly meant the command, so `scale 8g please` is answered
      // with a complaint about `please`.
      return fail(i == 0 ? errNotCommand : didNotUnderstand(ws[i]));
    }
    double v = toDouble(number);
    if (unit.starts_with('c')) {
      // A second amount of the same kind is refused instead of letting the last one win, as in
      // `scale 8g +2g`. This also means each relative amount is applied once, to the current size.
      if (cpuGiven) return fail(Error("CPU was given twice"));
      cpuGiven = true;
      next.CPUs = applySign(sign, current.CPUs, v);
    } else {
      if (memGiven) return fail(Error("memory was given twice"));
      memGiven = true;
      // Converted before rounding, so fractions of a gigabyte survive: `1.5g` becomes 1536 MB.
      if (unit.starts_with('g')) v *= 1024;
      next.MemoryMB = roundSaturated(applySign(sign, static_cast<double>(current.MemoryMB), v));
    }
  }
  return next;
}

// Works by rewriting towards hours. `1 day 12 hours` becomes `1d 12h`, then `1d12h`, then
// `24h12h`, which parseDuration reads.
Result<Duration> parseIdleDuration(std::string_view text) {
  std::string s =
      replaceAll(std::string(text), wordUnit(), [](std::string_view number, std::string_view unit) {
        return std::string(number) + unit.front();
      });
  // Must follow the word rewrite. With the blanks gone first, `1day12hours` would have no word
  // boundary after `day`, and that unit would not be recognised.
  std::erase(s, ' ');
  s = replaceAll(s, dayToken(), [](std::string_view number, std::string_view unit) {
    // 24 and 168 are the hours in a day and a week, so `1.5d` becomes `36h`. plainDecimal keeps
    // exponent notation out of the text handed to parseDuration.
    return plainDecimal(toDouble(number) * (unit == "d" ? 24 : 168)) + "h";
  });
  return parseDuration(s);
}

Result<keepSetting> parseKeep(std::string_view args) {
  std::string a = toLower(trimSpace(args));
  keepSetting k;
  if (a.empty()) {
    k.show = true;
  } else if (oneOf(a, {"on", "alive", "forever", "running", "indefinite", "indefinitely"})) {
    k.indefinite = true;
  } else if (oneOf(a, {"reset", "normal", "default"})) {
    k.reset = true;
  } else {
    auto d = parseIdleDuration(a);
    // Whatever the parser cannot read as a time is taken for talk, so `keep the logs` goes to the
    // agent.
    if (!d) return fail(errNotCommand);
    // The time was understood, so this is an error for the user and not errNotCommand;
    // neededPermission therefore still counts `keep 0m` as a keep request.
    if (*d <= Duration::zero()) return fail(Error("the time has to be more than zero"));
    k.limit = *d;
  }
  return k;
}

// A size without a keyword sets the maximum. `min 8g max 20g` gives {8192, 20480}, and `20g` alone
// gives {currentMin, 20480}. The two results are not compared with each other here.
Result<std::pair<int64_t, int64_t>> parseStorage(std::string_view args, int64_t currentMin,
                                                 int64_t currentMax) {
  std::vector<std::string> ws = words(args);
  int64_t value[2] = {currentMin, currentMax};
  bool given[2] = {false, false};
  const char* name[2] = {"min", "max"};
  for (size_t i = 0; i < ws.size(); ++i) {
    int target = 1;
    bool keyword = true;
    if (oneOf(ws[i], {"min", "reserve", "guarantee", "guaranteed"})) {
      target = 0;
    } else if (!oneOf(ws[i], {"max", "cap", "limit"})) {
      keyword = false;
    }
    if (keyword) {
      if (i + 1 == ws.size()) {
        return fail(errorf("{} needs a size after it, like `{} 10G`", name[target], name[target]));
      }
      // Stepping past the keyword also makes i nonzero, so a bad word after a leading keyword is
      // reported to the user: `storage limit reached` gets a complaint about `reached`, while
      // `storage is full` is no command.
      ++i;
    }
    std::string sign, number, unit;
    if (!re2::RE2::FullMatch(ws[i], storageToken(), &sign, &number, &unit)) {
      return fail(i == 0 ? errNotCommand : didNotUnderstand(ws[i]));
    }
    int64_t mb = toMB(number, unit);
    // Relative amounts start from the side being changed, so `min +2g` adds to the current
    // minimum, not to the maximum.
    int64_t current = target == 0 ? currentMin : currentMax;
    if (sign == "+") {
      mb = addSaturated(current, mb);
    } else if (sign == "-") {
      mb = subSaturated(current, mb);
    }
    if (given[target]) return fail(errorf("{} was given twice", name[target]));
    given[target] = true;
    value[target] = mb;
  }
  return std::pair{value[0], value[1]};
}

Action neededPermission(std::string_view word, std::string_view args) {
  if (word == "scale") {
    // The size is a placeholder. Whether parsing succeeds, and with which error, depends on the
    // words alone, so any current size gives the same answer. A request that is recognised but
    // faulty still needs the permission.
    auto r = parseScale(args, Size{1024, 1});
    return r || !is(r.error(), errNotCommand) ? "scale" : "";
  }
  if (word == "keep") {
    auto r = parseKeep(args);
    // Looking at the setting is open to everyone; changing it is not.
    if (r) return r->show ? "" : "keep";
    return is(r.error(), errNotCommand) ? "" : "keep";
  }
  if (word == "storage" || word == "disk") {
    if (trimSpace(args).empty()) return "";
    auto r = parseStorage(args, 1024, 1024);
    return r || !is(r.error(), errNotCommand) ? "storage" : "";
  }
  return "";
}

std::string plainDecimal(double v) {
  // Room enough for fixed notation, where the largest double takes 309 digits.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, r.ptr);
}

std::optional<std::string> scaleReply(const ResizeResult& r, const Config& cfg,
                                      const std::function<std::string(const Error&)>& explain,
                                      const std::function<bool()>& running) {
  // Err is true on success; error() is read only on the failure path further down.
  if (r.Err) {
    if (r.Next == r.Old) return fmt::format("No change. The container already has {}.", r.Next);
    // Asked after the no-change case has returned, so the state is looked up only when the wording
    // depends on it.
    if (!running()) {
      return fmt::format("Done! The container will start with {} next time (was {}).", r.Next,
                         r.Old);
    }
    std::string text = fmt::format("Done! The container now has {} (was {}).", r.Next, r.Old);
    if (r.Next.MemoryMB < r.Old.MemoryMB) {
      text +=
          " If it was using more memory than the new limit, some programs in it may be "
          "stopped.";
    }
    return text;
  }
  const Error& err = r.Err.error();
  if (is(err, errNotCommand)) return std::nullopt;
  if (is(err, ErrTooBig)) {
    return fmt::format("That's bigger than allowed. The max is {}.", cfg.MaxContainer);
  }
  if (is(err, ErrTooSmall)) {
    return fmt::format("That's too small. The minimum is {}.", MinContainer);
  }
  if (is(err, ErrMaxedOut) || as<NodeFullError>(err) != nullptr) return explain(err);
  // Parser errors such as "CPU was given twice" end up here. The full stop is added by this
  // format, so error texts should not bring their own.
  return fmt::format(":warning: {}. Try `scale 8G 4cpu`, `scale +2G`, `scale -1cpu` or `scale up`.",
                     err);
}

KeepDecision decideKeep(const keepSetting& s, const Config& cfg) {
  // Zero is the stored value for the default, so it skips the 10-minute minimum below.
  if (s.reset) return {Duration{0}, ""};
  if (s.indefinite) {
    if (!cfg.AllowIndefinite) {
      return {std::nullopt, "Keeping containers indefinitely is turned off on this server."};
    }
    return {Indefinite, ""};
  }
  if (s.limit < 10min) return {std::nullopt, "That's too short. The minimum is 10m."};
  // A MaxIdleTimeout of zero or less means no ceiling. An indefinite request is not measured
  // against it; AllowIndefinite alone decides that.
  if (cfg.MaxIdleTimeout > Duration::zero() && s.limit > cfg.MaxIdleTimeout) {
    return {std::nullopt,
            fmt::format("That's longer than allowed. The max is {}.", human(cfg.MaxIdleTimeout))};
  }
  return {s.limit, ""};
}

std::string keepShowReply(const Owner* owner, const Config& cfg) {
  return "This container stops when unused for " + describeIdle(owner, cfg) + ".";
}

std::string keepDoneReply(const Owner* owner, const Config& cfg) {
  // Judged from the owner record and the configuration, not from what the user typed, so the reply
  // reflects the limit in force.
  if (idleLimit(owner, cfg).indefinite) {
    return "Done! This container won't be stopped for being unused. Send `stop` when you're "
           "finished, or `keep default` to go back to normal.";
  }
  return "Done! This container stops when unused for " + describeIdle(owner, cfg) + ".";
}

std::string storageShowReply(const std::string& storageText) {
  return "Home folder storage: " + storageText + ".";
}

std::optional<std::string> storageReply(const StorageResult& r, const Config& cfg) {
  // Error replies below also quote sizes from the change, so a missing one is replaced by a
  // default value instead of being dereferenced.
  StorageChange c = r.Change.value_or(StorageChange{});
  if (r.Err) {
    std::string text =
        fmt::format("Done! Home folder: {} guaranteed, up to {} (was {} guaranteed, up to {}).",
                    formatMB(c.NewMin), formatMB(c.NewMax), formatMB(c.OldMin), formatMB(c.OldMax));
    // The change has already been made at this point; overbooking adds a warning to the success
    // text and does not refuse anything.
    if (c.Drive && c.Drive->Overbooked()) {
      text += fmt::format(
          "\n:warning: Heads up: drive {} is overbooked. Its containers may use up to {} in "
          "total, but only {} is available. Guaranteed space is safe, but if they all fill up, "
          "writes will start failing.",
          c.Drive->Path, formatMB(c.Drive->BookedMB), formatMB(c.Drive->UsableMB));
    }
    return text;
  }
  const Error& err = r.Err.error();
  if (is(err, errNotCommand)) return std::nullopt;
  if (is(err, ErrStorageTooSmall)) {
    return fmt::format("That's too small. The minimum is {}.", formatMB(MinStorageMB));
  }
  if (is(err, ErrMinOverMax)) {
    return fmt::format("The guaranteed space ({}) can't be more than the max ({}).",
                       formatMB(c.NewMin), formatMB(c.NewMax));
  }
  if (is(err, ErrStorageTooBig)) {
    return fmt::format("The max can't go above {}.", formatMB(cfg.Storage.LimitMB));
  }
  if (is(err, ErrBelowUsage)) {
    return fmt::format("The home folder already holds {}, so the max can't go below that.",
                       formatMB(c.UsedMB));
  }
  if (is(err, ErrStorageFull)) {
    return fmt::format(":no_entry: There isn't enough free space on the drive to guarantee {}.",
                       formatMB(c.NewMin));
  }
  return fmt::format(":warning: {}. Try `storage 20G`, `storage +5G` or `storage min 8G max 20G`.",
                     err);
}

std::string stopFailedReply(const Error& err) {
  return ":warning: Couldn't stop it: " + err.message();
}

}  // namespace qb
