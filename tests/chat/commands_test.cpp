/*
 * Checks the text side of the bot's settings commands by calling its functions directly, with no
 * server or node behind them. A message is split into a word and its arguments and routed; the
 * arguments are then parsed against the current values, and separate functions turn a result into
 * the reply or a refusal. The parsers have three outcomes, which the tables keep apart: a value,
 * an error to show the user, and errNotCommand for text that is ordinary conversation. The tests
 * share no mutable state, so they can run in any order.
 */
#include "chat/commands.h"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/node.h"

using namespace std::chrono_literals;

namespace qb {
namespace {

// The text of an error, "NOT" for errNotCommand, "" for success.
template <class T>
std::string outcome(const Result<T>& r) {
  // Folds the three parser outcomes into one string, so a table row needs a single column for
  // them. errNotCommand is recognised by identity, not by its message, so its wording can change
  // without touching the tables.
  if (r) return "";
  return is(r.error(), errNotCommand) ? "NOT" : r.error().message();
}

// Amounts too large for 64 bits are expected to stop at these bounds instead of wrapping round to
// the other sign.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One message with its expected split. The word is expected in lower case, while the arguments
// keep the case the user typed.
struct SplitCase {
  std::string text;
  std::string word;
  std::string args;
  CommandKind route;
};

// Surrounding white space and closing punctuation go first, then the first blank separates word
// from arguments: `storage 20G ?!` gives `storage` and `20G`. Blanks inside the arguments survive,
// as in `8G  4cpu`. An empty word routes to Help, which is how a bare `?` gets the help text.
// Scale, keep and storage are routed whatever their arguments are; deciding whether those make
// sense is left to the parsers.
TEST(SplitCommand, WordsArgumentsAndRoutes) {
  std::vector<SplitCase> cases = {
      {"help", "help", "", CommandKind::Help},
      {"HELP!", "help", "", CommandKind::Help},
      {"?", "", "", CommandKind::Help},
      {"", "", "", CommandKind::Help},
      {" \t\n ", "", "", CommandKind::Help},
      {"Status...", "status", "", CommandKind::Status},
      {"sessions", "sessions", "", CommandKind::Sessions},
      {"stop", "stop", "", CommandKind::Stop},
      {"nodes?", "nodes", "", CommandKind::Nodes},
      {"permissions", "permissions", "", CommandKind::Permissions},
      {"scale up!", "scale", "up", CommandKind::Scale},
      {"Scale  8G  4cpu  ", "scale", "8G  4cpu", CommandKind::Scale},
      {"scale", "scale", "", CommandKind::Scale},
      {"keep 2 days.", "keep", "2 days", CommandKind::Keep},
      {"keep", "keep", "", CommandKind::Keep},
      {"storage 20G ?!", "storage", "20G", CommandKind::Storage},
      {"DISK min 8G", "disk", "min 8G", CommandKind::Storage},
      // Only the blank splits: a tab or a line feed leaves one unknown word.
      {"scale\tup", "scale\tup", "", CommandKind::None},
      {"status\nplease", "status\nplease", "", CommandKind::None},
      // The argument-less commands given an argument go to the agent.
      {"help me", "help", "me", CommandKind::None},
      {"status please", "status", "please", CommandKind::None},
      {"stop it", "stop", "it", CommandKind::None},
      {"nodes all", "nodes", "all", CommandKind::None},
      {"sessions x", "sessions", "x", CommandKind::None},
      {"permissions here", "permissions", "here", CommandKind::None},
      {"stop ?", "stop", "", CommandKind::Stop},
      {"move auto", "move", "auto", CommandKind::None},
      {"hello there", "hello", "there", CommandKind::None},
      {"HÉLP", "hélp", "", CommandKind::None},
  };
  for (const auto& c : cases) {
    CommandLine got = splitCommand(c.text);
    EXPECT_EQ(got.word, c.word) << c.text;
    EXPECT_EQ(got.args, c.args) << c.text;
    // Routing gets the word and arguments just produced, not the expected ones, so the two
    // functions are checked as the chain they form.
    EXPECT_EQ(route(got.word, got.args), c.route) << c.text;
  }
}

// Words that are refused while blocked are those that stop or resize something, with `disk` listed
// beside `storage` because it is an alias. The empty word of a bare mention must still pass.
TEST(SplitCommand, BlockedWords) {
  for (std::string w : {"stop", "scale", "storage", "disk"}) EXPECT_TRUE(refusedWhileBlocked(w));
  for (std::string w : {"status", "keep", "nodes", "help", "move", ""}) {
    EXPECT_FALSE(refusedWhileBlocked(w)) << w;
  }
}

// `current` is the base for signed amounts and supplies whichever of memory and CPU the request
// leaves out. Error rows leave `want` empty because it is not compared for them.
struct ScaleCase {
  std::string args;
  Size current;
  Size want;  // when err is empty
  std::string err;
};

// Whether a fault is shown depends on what was read before it. `foo` alone is conversation, but in
// `8G foo` a size was already understood, so the user is told about `foo`. In the same way `up`
// only counts as the whole argument: `up up` is no request and `8g up` is a fault.
TEST(ParseScale, Table) {
  // With 2048 MB and 1 CPU as the base, `up` doubles both to 4096 and 2, and `+2G` gives 2048 +
  // 2048 = 4096 with the CPU unchanged. Halving drops the fraction: 2049 MB becomes 1024. The
  // parser does not enforce limits, so `-1cpu` from 0.5 comes back as -0.5 and has to be refused
  // by a later check.
  const Size two{2048, 1};
  std::vector<ScaleCase> cases = {
      {"", two, {4096, 2}, ""},
      {"up", two, {4096, 2}, ""},
      {"UP", two, {4096, 2}, ""},
      {"out", two, {4096, 2}, ""},
      {"down", {2049, 1}, {1024, 0.5}, ""},
      {"in", two, {1024, 0.5}, ""},
      {"8G 4cpu", two, {8192, 4}, ""},
      {"8 G 4 cpus", two, {8192, 4}, ""},
      {"8gb   4 cores", two, {8192, 4}, ""},
      {"8GiB\t1core", two, {8192, 1}, ""},
      {"4 cpu", two, {2048, 4}, ""},
      {"512m 0.5cpu", two, {512, 0.5}, ""},
      {"1.5g", two, {1536, 1}, ""},
      {"100 mib", two, {100, 1}, ""},
      {"+2G", two, {4096, 1}, ""},
      {"-1cpu", two, {2048, 0}, ""},
      {"-1cpu", {2048, 0.5}, {2048, -0.5}, ""},
      {"+0.5cpu -512m", two, {1536, 1.5}, ""},
      {"0.0005g", two, {1, 1}, ""},
      {"-0.5m", two, {2048, 1}, ""},
      {"99999999999999999999999999g", two, {kMax, 1}, ""},
      {"-99999999999999999999999999g", two, {kMin, 1}, ""},
      // Not a scale request at all: the agent gets it.
      {"4", two, {}, "NOT"},
      {"please", two, {}, "NOT"},
      {"up up", two, {}, "NOT"},
      {"8 gigabytes", two, {}, "NOT"},
      {"+-2g", two, {}, "NOT"},
      {".5g", two, {}, "NOT"},
      {"2.g", two, {}, "NOT"},
      {"1e3m", two, {}, "NOT"},
      {"8t", two, {}, "NOT"},
      {"\u0668g", two, {}, "NOT"},       // Arabic-Indic eight
      {"\uff18g", two, {}, "NOT"},       // fullwidth eight
      {"8\uff47", two, {}, "NOT"},       // fullwidth g
      {"8g\u00a04cpu", two, {}, "NOT"},  // no-break space joins them
      // A request with a fault: the user sees why.
      {"8G foo", two, {}, "I didn't understand `foo`"},
      {"8G 4", two, {}, "I didn't understand `4`"},
      {"8g \u0664cpu", two, {}, "I didn't understand `\u0664cpu`"},
      {"8G 4G", two, {}, "memory was given twice"},
      {"1cpu 2 cores", two, {}, "CPU was given twice"},
      {"8g up", two, {}, "I didn't understand `up`"},
  };
  for (const auto& c : cases) {
    auto got = parseScale(c.args, c.current);
    EXPECT_EQ(outcome(got), c.err) << c.args;
    // A failed result holds no value to read. If the outcome differs from the row, the expectation
    // above has already reported it, so the comparison is skipped.
    if (got && c.err.empty()) {
      EXPECT_EQ(*got, c.want) << c.args;
    }
  }
}

// Four hundred nines exceed the range of a double, and the parser returns infinity instead of an
// error. The memory stays at 2048 MB, well inside the 8192 allowed, so it is the CPU part alone
// that makes Fits refuse the size.
TEST(ParseScale, HugeCPUsAreInfinite) {
  auto got = parseScale(std::string(400, '9') + "cpu", {2048, 1});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CPUs, std::numeric_limits<double>::infinity());
  EXPECT_FALSE(Fits(*got, Size{8192, 4}));
}

// Expected reading of the `keep` arguments. An error row leaves `want` at its default, and it is
// not compared.
struct KeepCase {
  std::string args;
  keepSetting want;
  std::string err;
};

// Parts add up, even with a repeated unit: `1d12h` and `24h12h` are both 36 hours. Here `m` means
// minutes, while in the scale and storage parsers it means megabytes. A time too long for the
// duration type, such as `9999999999h`, is treated as no request instead of being cut to the
// largest value, unlike oversized memory amounts.
TEST(ParseKeep, Table) {
  // A plain time limit has all three flags off. The flags are, in order, show, reset and
  // indefinite, and at most one is set in the settings below.
  auto limit = [](Duration d) { return keepSetting{false, false, false, d}; };
  const keepSetting show{true, false, false, {}};
  const keepSetting indefinite{false, false, true, {}};
  const keepSetting reset{false, true, false, {}};
  // Shared by zero and negative times. `0` is accepted as a time without a unit and gets this
  // message, whereas `5` without a unit is not a request.
  const std::string zero = "the time has to be more than zero";
  std::vector<KeepCase> cases = {
      {"", show, ""},
      {"  ", show, ""},
      {"on", indefinite, ""},
      {"alive", indefinite, ""},
      {"Forever", indefinite, ""},
      {"running", indefinite, ""},
      {"indefinite", indefinite, ""},
      {"indefinitely", indefinite, ""},
      {"reset", reset, ""},
      {"normal", reset, ""},
      {"DEFAULT", reset, ""},
      {"24h", limit(24h), ""},
      {"3 days", limit(72h), ""},
      {"3days", limit(72h), ""},
      {"1 day", limit(24h), ""},
      {"1d12h", limit(36h), ""},
      {"1.5d", limit(36h), ""},
      {"2w", limit(336h), ""},
      {"2 weeks", limit(336h), ""},
      {"1 wk", limit(168h), ""},
      {"90 minutes", limit(90min), ""},
      {"45 mins", limit(45min), ""},
      {"3 hrs", limit(3h), ""},
      {"2 Hours", limit(2h), ""},
      {"1 day 2 hours", limit(26h), ""},
      {"1h 30m", limit(90min), ""},
      {"24h12h", limit(36h), ""},
      {"10m", limit(10min), ""},
      {"0.1d", limit(Duration(8640'000'000'000)), ""},
      {"5", {}, "NOT"},
      {"tomorrow", {}, "NOT"},
      {"3 dayss", {}, "NOT"},
      {"2 seconds", {}, "NOT"},
      {"1e3h", {}, "NOT"},
      {"\u0663d", {}, "NOT"},
      {"\u0663 days", {}, "NOT"},
      {"99999999999999999999d", {}, "NOT"},
      {"9999999999h", {}, "NOT"},
      {"indefinitely please", {}, "NOT"},
      {"0", {}, zero},
      {"0h", {}, zero},
      {"-5m", {}, zero},
      {"-2d", {}, zero},
  };
  for (const auto& c : cases) {
    auto got = parseKeep(c.args);
    EXPECT_EQ(outcome(got), c.err) << c.args;
    if (got && c.err.empty()) {
      EXPECT_EQ(*got, c.want) << c.args;
    }
  }
}

// For rows that succeed, both bounds are stated, including the one the request does not mention,
// so an accidental change to it is caught.
struct StorageCase {
  std::string args;
  int64_t min, max;
  std::string err;
};

// A size without a keyword sets the max, even after a min: `min 8G 20G` gives 8192 and 20480.
// Signed sizes are added to the bound they name, so `+5G` is 10240 + 5120 = 15360 and `guarantee
// +1g` is 5120 + 1024 = 6144. A keyword alone already makes it a request, so `min` without a size
// is a fault and not conversation. The bounds are not compared with each other here: `limit 512 m`
// returns a max of 512 below a min of 5120.
TEST(ParseStorage, Table) {
  // Current bounds in MB, kept different so that swapping min and max shows up. A huge negative
  // change is cut to -kMax before it is added, hence the expected `hi - kMax`.
  const int64_t lo = 5120, hi = 10240;
  std::vector<StorageCase> cases = {
      {"", lo, hi, ""},
      {"20G", lo, 20480, ""},
      {"20 GB", lo, 20480, ""},
      {"+5G", lo, 15360, ""},
      {"-5g", lo, 5120, ""},
      {"cap 30G", lo, 30720, ""},
      {"limit 512 m", lo, 512, ""},
      {"max 1.5t", lo, 1572864, ""},
      {"min 8G", 8192, hi, ""},
      {"reserve 1 TiB", 1048576, hi, ""},
      {"guaranteed 8 g", 8192, hi, ""},
      {"guarantee +1g", 6144, hi, ""},
      {"min 8G max 20G", 8192, 20480, ""},
      {"max 20 G min 8G", 8192, 20480, ""},
      {"min 8G 20G", 8192, 20480, ""},
      {"1.0005m", lo, 1, ""},
      {"+99999999999999999999999t", lo, kMax, ""},
      {"-99999999999999999999999t", lo, hi - kMax, ""},
      {"foo", lo, hi, "NOT"},
      {"20", lo, hi, "NOT"},
      {"\u0662\u0660G", lo, hi, "NOT"},
      {"20G foo", lo, hi, "I didn't understand `foo`"},
      {"20G 5", lo, hi, "I didn't understand `5`"},
      {"min foo", lo, hi, "I didn't understand `foo`"},
      {"min 8cpu", lo, hi, "I didn't understand `8cpu`"},
      {"20G 30G", lo, hi, "max was given twice"},
      {"max 20G cap 30G", lo, hi, "max was given twice"},
      {"min 1g guarantee 2g", lo, hi, "min was given twice"},
      {"min", lo, hi, "min needs a size after it, like `min 10G`"},
      {"reserve", lo, hi, "min needs a size after it, like `min 10G`"},
      {"limit", lo, hi, "max needs a size after it, like `max 10G`"},
      {"20G max", lo, hi, "max needs a size after it, like `max 10G`"},
  };
  for (const auto& c : cases) {
    auto got = parseStorage(c.args, lo, hi);
    EXPECT_EQ(outcome(got), c.err) << c.args;
    if (got && c.err.empty()) {
      EXPECT_EQ(got->first, c.min) << c.args;
      EXPECT_EQ(got->second, c.max) << c.args;
    }
  }
}

// Chat text can be any length and hold any bytes, so the parsers must return normally on it. The
// long run of digits overflows and is turned down as no request.
TEST(ParseCommands, LongGarbageIsNoRequest) {
  std::string junk(100000, 'x');
  std::string digits(100000, '7');
  EXPECT_EQ(outcome(parseScale(junk, {1024, 1})), "NOT");
  EXPECT_EQ(outcome(parseKeep(junk)), "NOT");
  EXPECT_EQ(outcome(parseKeep(digits + " days")), "NOT");
  EXPECT_EQ(outcome(parseStorage(junk, 1, 1)), "NOT");
  // These bytes are not valid UTF-8. The readable `8g` in the middle must not rescue the request,
  // because the text before it was not understood.
  std::string bytes = "\xff\xfe\x80 8g \xc3";
  EXPECT_EQ(outcome(parseScale(bytes, {1024, 1})), "NOT");
}

// The permission expected for a split command; an empty `want` means that anyone may send it.
struct NeedCase {
  std::string word, args;
  Action want;
};

// The permission depends on what the arguments parse to, not on the word alone. A faulty request
// such as `8g 4g` still needs it, while text that is no request needs none. Showing a setting is
// free, so empty `keep` and `storage` need nothing, but an empty `scale` means scale up and does.
TEST(NeededPermission, Table) {
  std::vector<NeedCase> cases = {
      {"scale", "", "scale"},
      {"scale", "up", "scale"},
      {"scale", "8g 4cpu", "scale"},
      {"scale", "8g 4g", "scale"},
      {"scale", "8g foo", "scale"},
      {"scale", "please", ""},
      {"scale", "4", ""},
      {"keep", "", ""},
      {"keep", "24h", "keep"},
      {"keep", "forever", "keep"},
      {"keep", "default", "keep"},
      {"keep", "0", "keep"},
      {"keep", "tomorrow", ""},
      {"storage", "", ""},
      {"storage", "20g", "storage"},
      {"disk", "20g", "storage"},
      {"storage", "20g 30g", "storage"},
      {"storage", "min", "storage"},
      {"storage", "foo", ""},
      {"stop", "", ""},
      {"status", "", ""},
      {"nodes", "", ""},
      {"permissions", "", ""},
      {"help", "", ""},
      {"sessions", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(neededPermission(c.word, c.args), c.want) << c.word << " " << c.args;
  }
}

// Numbers in replies carry no exponent and no trailing zeros, so even 1e21 is written out in full.
TEST(PlainDecimal, Shortest) {
  EXPECT_EQ(plainDecimal(4), "4");
  EXPECT_EQ(plainDecimal(3.5), "3.5");
  EXPECT_EQ(plainDecimal(0.25), "0.25");
  EXPECT_EQ(plainDecimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plainDecimal(0), "0");
}

// A missing `err` stands for a resize that succeeded. A missing `want` means there is no reply at
// all, which differs from an empty one. `running` is what the state callback answers.
struct ScaleReplyCase {
  std::string name;
  Size old, next;
  std::optional<Error> err;
  bool running;
  std::optional<std::string> want;
};

// Lack of room, whether ErrMaxedOut or a full node, goes to the explain callback, and the wrapped
// error arrives there with its `resizing` prefix intact. Errors without a text of their own fall
// back to a warning with usage examples. The note about stopped programs needs both less memory
// and a running container, so taking away only CPU does not trigger it.
TEST(ScaleReply, Rows) {
  Config cfg;
  const Size two{2048, 1}, four{4096, 2}, one{1024, 0.5};
  const std::string hint = ". Try `scale 8G 4cpu`, `scale +2G`, `scale -1cpu` or `scale up`.";
  std::vector<ScaleReplyCase> cases = {
      {"not a request", two, two, errNotCommand, true, std::nullopt},
      {"too big", two, two, ErrTooBig, true,
       "That's bigger than allowed. The max is 8 GB RAM, 4 CPUs."},
      {"too small", two, two, ErrTooSmall, true,
       "That's too small. The minimum is 256 MB RAM, 0.25 CPUs."},
      {"maxed out", two, two, ErrMaxedOut, true, "explained: no node has room for this container"},
      {"node full", two, two, wrap(nodeFull("n1"), "resizing"), true,
       "explained: resizing: node n1 is full"},
      {"parse error", two, two, Error("I didn't understand `foo`"), true,
       ":warning: I didn't understand `foo`" + hint},
      {"migrating", two, two, ErrMigrating, true, ":warning: this container is being moved" + hint},
      {"no change", two, two, std::nullopt, true,
       "No change. The container already has 2 GB RAM, 1 CPU."},
      {"grown, running", two, four, std::nullopt, true,
       "Done! The container now has 4 GB RAM, 2 CPUs (was 2 GB RAM, 1 CPU)."},
      {"shrunk, running", two, one, std::nullopt, true,
       "Done! The container now has 1 GB RAM, 0.5 CPUs (was 2 GB RAM, 1 CPU). If it was using "
       "more memory than the new limit, some programs in it may be stopped."},
      {"fewer CPUs only, running",
       two,
       {2048, 0.5},
       std::nullopt,
       true,
       "Done! The container now has 2 GB RAM, 0.5 CPUs (was 2 GB RAM, 1 CPU)."},
      {"shrunk, stopped", two, one, std::nullopt, false,
       "Done! The container will start with 1 GB RAM, 0.5 CPUs next time (was 2 GB RAM, 1 "
       "CPU)."},
  };
  for (const auto& c : cases) {
    int asked = 0;
    ResizeResult r{c.old, c.next, {}};
    // ResizeResult starts out as a success, and only rows with an error replace that.
    if (c.err) r.Err = fail(*c.err);
    // The callbacks stand in for the explanation and the state lookup. The first marks its output
    // with `explained:`, so the expected text proves which path was taken; the second counts its
    // calls.
    auto got = scaleReply(
        r, cfg, [](const Error& e) { return "explained: " + e.message(); },
        [&] {
          ++asked;
          return c.running;
        });
    EXPECT_EQ(got, c.want) << c.name;
    // The state is looked up only for a change made.
    bool changed = !c.err && !(c.next == c.old);
    EXPECT_EQ(asked, changed ? 1 : 0) << c.name;
  }
}

// Exactly one of `want` and `refusal` is filled in each row. An empty `max` is zero, which means
// no upper limit.
struct KeepDecisionCase {
  std::string name;
  keepSetting setting;
  bool allowIndefinite;
  Duration max;
  std::optional<Duration> want;
  std::string refusal;
};

// A reset is returned as a zero duration, which stands for the default. Both limits are inclusive:
// 10m and 168h are accepted, 9m and 169h are refused, and the 168h max is shown to the user as 7d.
TEST(KeepReply, Decisions) {
  auto limit = [](Duration d) { return keepSetting{false, false, false, d}; };
  std::vector<KeepDecisionCase> cases = {
      {"reset", {false, true, false, {}}, true, {}, Duration{0}, ""},
      {"indefinite", {false, false, true, {}}, true, {}, Indefinite, ""},
      {"indefinite off",
       {false, false, true, {}},
       false,
       {},
       std::nullopt,
       "Keeping containers indefinitely is turned off on this server."},
      {"9m", limit(9min), true, {}, std::nullopt, "That's too short. The minimum is 10m."},
      {"10m", limit(10min), true, {}, Duration(10min), ""},
      {"no max", limit(10000h), true, {}, Duration(10000h), ""},
      {"at max", limit(168h), true, 168h, Duration(168h), ""},
      {"over max", limit(169h), true, 168h, std::nullopt,
       "That's longer than allowed. The max is 7d."},
  };
  for (const auto& c : cases) {
    // A new Config for each row keeps one row's limits from reaching the next.
    Config cfg;
    cfg.AllowIndefinite = c.allowIndefinite;
    cfg.MaxIdleTimeout = c.max;
    KeepDecision d = decideKeep(c.setting, cfg);
    EXPECT_EQ(d.setting, c.want) << c.name;
    EXPECT_EQ(d.refusal, c.refusal) << c.name;
  }
}

// No owner record and a stored zero both read as the 6h default. One owner is changed step by
// step, so each expectation depends on the assignment before it and the order matters.
TEST(KeepReply, Texts) {
  Config cfg;
  Owner o;
  EXPECT_EQ(keepShowReply(nullptr, cfg), "This container stops when unused for 6h (default).");
  o.IdleTimeout = 36h;
  EXPECT_EQ(keepShowReply(&o, cfg), "This container stops when unused for 1d12h.");
  EXPECT_EQ(keepDoneReply(&o, cfg), "Done! This container stops when unused for 1d12h.");
  o.IdleTimeout = Duration{0};
  EXPECT_EQ(keepDoneReply(&o, cfg), "Done! This container stops when unused for 6h (default).");
  // Indefinite gets its own confirmation that tells the user how to end it, while the show reply
  // puts `never` into the usual sentence.
  o.IdleTimeout = Indefinite;
  EXPECT_EQ(keepDoneReply(&o, cfg),
            "Done! This container won't be stopped for being unused. Send `stop` when you're "
            "finished, or `keep default` to go back to normal.");
  EXPECT_EQ(keepShowReply(&o, cfg),
            "This container stops when unused for never (kept indefinitely).");
}

// Pairs a storage outcome with its reply. The result carries the change and the status separately,
// because a failure may come with or without the figures to quote.
struct StorageReplyCase {
  std::string name;
  StorageResult result;
  std::optional<std::string> want;
};

// Refusals quote figures from the change record, so they need it even though nothing was changed.
// An error that arrives without a record must still produce a reply, here the general warning with
// examples. ErrMaxedOut gets that same warning, unlike in the scale replies.
TEST(StorageReply, Rows) {
  Config cfg;
  cfg.Storage.LimitMB = 51200;
  auto err = [](Error e) -> Status { return fail(std::move(e)); };
  // Old min and max, then new min and max, then the space in use, all in MB. The new max of 6144
  // lies below both the new min of 8192 and the 7000 in use, so one record serves several
  // refusals; 7000 / 1024 is shown as 6.8 GB.
  StorageChange c{5120, 10240, 8192, 6144, 7000, std::nullopt};
  StorageChange fine = c;
  // Lifts the max above the min, turning the record into a valid change for the success rows.
  fine.NewMax = 20480;
  // The containers' maxes add up to 90000 MB on a drive of 100000, so no warning is due.
  fine.Drive = DriveReport{"/d1", 100000, 50000, 90000, 3};
  StorageChange over = fine;
  // Here the maxes reach 204800 MB against 102400 available, which the warning reports as 200 GB
  // and 100 GB.
  over.Drive = DriveReport{"/d1", 102400, 50000, 204800, 3};
  const std::string hint = ". Try `storage 20G`, `storage +5G` or `storage min 8G max 20G`.";
  std::vector<StorageReplyCase> cases = {
      {"not a request", {c, err(errNotCommand)}, std::nullopt},
      {"too small", {c, err(ErrStorageTooSmall)}, "That's too small. The minimum is 512 MB."},
      {"min over max",
       {c, err(ErrMinOverMax)},
       "The guaranteed space (8 GB) can't be more than the max (6 GB)."},
      {"too big", {c, err(ErrStorageTooBig)}, "The max can't go above 50 GB."},
      {"below usage",
       {c, err(ErrBelowUsage)},
       "The home folder already holds 6.8 GB, so the max can't go below that."},
      {"drive full",
       {c, err(ErrStorageFull)},
       ":no_entry: There isn't enough free space on the drive to guarantee 8 GB."},
      {"needs a size",
       {c, err(Error("min needs a size after it, like `min 10G`"))},
       ":warning: min needs a size after it, like `min 10G`" + hint},
      {"maxed out", {c, err(ErrMaxedOut)}, ":warning: no node has room for this container" + hint},
      {"no change record",
       {std::nullopt, err(ErrMigrating)},
       ":warning: this container is being moved" + hint},
      {"done",
       {fine, {}},
       "Done! Home folder: 8 GB guaranteed, up to 20 GB (was 5 GB guaranteed, up to 10 GB)."},
      {"done, overbooked",
       {over, {}},
       "Done! Home folder: 8 GB guaranteed, up to 20 GB (was 5 GB guaranteed, up to 10 GB).\n"
       ":warning: Heads up: drive /d1 is overbooked. Its containers may use up to 200 GB in "
       "total, but only 100 GB is available. Guaranteed space is safe, but if they all fill up, "
       "writes will start failing."},
  };
  for (const auto& x : cases) EXPECT_EQ(storageReply(x.result, cfg), x.want) << x.name;
  EXPECT_EQ(storageShowReply("5 GB guaranteed, up to 10 GB"),
            "Home folder storage: 5 GB guaranteed, up to 10 GB.");
}

// A failed stop shows the whole error chain, outermost step first, so the user sees both what was
// tried and why it failed.
TEST(StopReply, Texts) {
  EXPECT_EQ(kNotRunning, "The container isn't running.");
  EXPECT_EQ(kStopping,
            "Shutting down the container. Its files are kept. Message me anytime to start it "
            "again.");
  EXPECT_EQ(stopFailedReply(wrap(Error("no such unit"), "poweroff u-a")),
            ":warning: Couldn't stop it: poweroff u-a: no such unit");
}

}  // namespace
}  // namespace qb
