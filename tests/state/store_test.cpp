/*
 * Tests the store that keeps owners, sessions and permission rules in memory and saves them as one
 * JSON file. Sample records go in through the store's calls; the file text is then compared with
 * kExpected, or a second store opens the file to show what reached the disk. The fixture gives a
 * test its own temporary folder and a fixed local zone, because the zone decides how times are
 * written. Further tests cover damaged files, failing saves, concurrent callers and large files.
 * Opening a store creates its folder, while the file appears with the first saved change.
 */
#include "state/store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json.h"
#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::sys_days;

// A moment given in UTC.
TimePoint utc(std::chrono::year_month_day d, std::chrono::nanoseconds sinceMidnight) {
  // sys_days counts whole days from the Unix epoch in UTC, so the result does not depend on the
  // zone a test has set.
  return TimePoint(sys_days(d).time_since_epoch() + sinceMidnight);
}

// Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the result
// compares directly with 0600 or 0700.
unsigned mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs each test in a chosen local zone (POSIX TZ rules need no zone files).
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because the pointer from getenv may stop being valid once setenv changes
    // the variable. An empty optional records that TZ was not set, so TearDown removes it instead
    // of leaving it blank.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    // POSIX offsets count westward, so -5:30 is a zone 5 hours 30 minutes ahead of UTC and its
    // times end in +05:30.
    setZone("IST-5:30");
  }
  void TearDown() override {
    if (oldTZ_) {
      ::setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // tzset makes the C library read TZ again. The variable belongs to the whole process, so a zone
  // set in the middle of a test also applies to stores that are already open.
  static void setZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A failure is recorded and gives null, so callers check the pointer with ASSERT_TRUE before
  // using it. Calling it again on the same path yields a second store that knows just what was
  // saved.
  std::unique_ptr<Store> open() {
    auto s = OpenStore(file_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  test::TempDir dir_;
  // Has to follow dir_, since members are initialised in the order of their declaration and this
  // one is built from dir_.
  fs::path file_ = dir_ / "state/state.json";

 private:
  std::optional<std::string> oldTZ_;
};

// The parentheses matter: they give 64 letters, while braces would make a string of two
// characters.
const std::string kSecretA(64, 'a');
const std::string kSecretB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Node and Drive are empty and IdleTimeout is not set, so the expected file has no members for
// them. LastActive shows the zone shift: 04:34:05.5 UTC is written as 10:04:05.5+05:30.
Owner channelOwner() {
  using namespace std::chrono;
  return {.ID = "C0CHAN",
          .Kind = KindChannel,
          .Machine = "c-c0chan",
          .Secret = kSecretA,
          .Size = {2048, 1},
          .LastActive = utc(2026y / 12 / 15, 4h + 34min + 5s + 500ms),
          .Node = {},
          .Drive = {},
          .StorageMinMB = 1024,
          .StorageMaxMB = 10240};
}

// The record with optional members filled in. Indefinite is written as -1, and half a CPU as 0.5.
Owner alice() {
  using namespace std::chrono;
  return {.ID = "U0ALICE",
          .Kind = KindUser,
          .Machine = "u-u0alice",
          .Secret = kSecretB,
          .Size = {1536, 0.5},
          .LastActive = utc(2026y / 12 / 15, 3h + 30min),
          .Node = "node-a",
          .Drive = "/srv/disk1",
          .StorageMinMB = 512,
          .StorageMaxMB = 5120,
          .IdleTimeout = Indefinite};
}

// LastActive needs nine fraction digits and lands one second before local midnight: 18:29:59 UTC
// is 23:59:59 at +05:30. The timeout is stored in nanoseconds, so 90 minutes become 5400 seconds
// and then 5400000000000.
Owner bob() {
  using namespace std::chrono;
  return {.ID = "U1BOB",
          .Kind = KindUser,
          .Machine = "u-u1bob",
          .Secret = kSecretA,
          .Size = {4096, 2.25},
          .LastActive = utc(2026y / 12 / 14, 18h + 29min + 59s + 123456789ns),
          .Node = "master",
          .Drive = "/var/lib/quaybox",
          .StorageMinMB = 2048,
          .StorageMaxMB = 20480,
          .IdleTimeout = 90min};
}

// The title exercises JSON escaping: its quotes and tab are escaped in the file, the angle
// brackets are not. The single microsecond in CreatedAt is written as .000001.
Session channelSession() {
  using namespace std::chrono;
  return {.Channel = "C0CHAN",
          .ThreadTS = "1765778645.000100",
          .OwnerID = "C0CHAN",
          .ACPID = "sess-1",
          .Title = "Deploy the \"blue\" build <@U0ALICE>\tnow",
          .CreatedAt = utc(2026y / 12 / 15, 4h + 34min + 5s + 1us),
          .CreatedOffset = 5h + 30min};
}

// Accented letters go into the file unescaped, and 250 ms is written as .25 without a trailing
// zero. The owner is a user and not the channel, so a session cannot be assigned by its channel
// ID.
Session dmSession() {
  using namespace std::chrono;
  return {.Channel = "D0DM",
          .ThreadTS = "1765700000.123456",
          .OwnerID = "U0ALICE",
          .ACPID = "sess-2",
          .Title = "Résumé tips",
          .CreatedAt = utc(2026y / 12 / 14, 3h + 250ms),
          .CreatedOffset = 5h + 30min};
}

// Map entries stand out of key order here and are sorted in the file: U0ALICE before U1BOB, move
// before scale. Word lists keep their own order, and the empty entry for C9EMPTY has to survive a
// save.
PermissionsConfig storedRules() {
  PermissionsConfig p;
  p.Managers = {"U0ALICE"};
  p.Default = {{"U1BOB", {"all"}}, {"U0ALICE", {"all", "manage"}}};
  p.Channels = {{"C0CHAN", {{"U2CAROL", {"scale", "keep"}}}}, {"C9EMPTY", {}}};
  p.DM = {{"scale", false}, {"move", true}};
  return p;
}

// Written by hand: the layout the file must have, to the byte.
const char* const kExpected = R"({
  "owners": {
    "C0CHAN": {
      "id": "C0CHAN",
      "kind": "channel",
      "machine": "c-c0chan",
      "secret": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": {
        "MemoryMB": 2048,
        "CPUs": 1
      },
      "last_active": "2026-12-15T10:04:05.5+05:30",
      "storage_min_mb": 1024,
      "storage_max_mb": 10240
    },
    "U0ALICE": {
      "id": "U0ALICE",
      "kind": "user",
      "machine": "u-u0alice",
      "secret": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "size": {
        "MemoryMB": 1536,
        "CPUs": 0.5
      },
      "last_active": "2026-12-15T09:00:00+05:30",
      "node": "node-a",
      "drive": "/srv/disk1",
      "storage_min_mb": 512,
      "storage_max_mb": 5120,
      "idle_timeout": -1
    },
    "U1BOB": {
      "id": "U1BOB",
      "kind": "user",
      "machine": "u-u1bob",
      "secret": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "size": {
        "MemoryMB": 4096,
        "CPUs": 2.25
      },
      "last_active": "2026-12-14T23:59:59.123456789+05:30",
      "node": "master",
      "drive": "/var/lib/quaybox",
      "storage_min_mb": 2048,
      "storage_max_mb": 20480,
      "idle_timeout": 5400000000000
    }
  },
  "sessions": {
    "C0CHAN/1765778645.000100": {
      "channel": "C0CHAN",
      "thread_ts": "1765778645.000100",
      "owner_id": "C0CHAN",
      "acp_id": "sess-1",
      "title": "Deploy the \"blue\" build <@U0ALICE>\tnow",
      "created_at": "2026-12-15T10:04:05.000001+05:30"
    },
    "D0DM/1765700000.123456": {
      "channel": "D0DM",
      "thread_ts": "1765700000.123456",
      "owner_id": "U0ALICE",
      "acp_id": "sess-2",
      "title": "Résumé tips",
      "created_at": "2026-12-14T08:30:00.25+05:30"
    }
  },
  "permissions": {
    "managers": [
      "U0ALICE"
    ],
    "default": {
      "U0ALICE": [
        "all",
        "manage"
      ],
      "U1BOB": [
        "all"
      ]
    },
    "channels": {
      "C0CHAN": {
        "U2CAROL": [
          "scale",
          "keep"
        ]
      },
      "C9EMPTY": {}
    },
    "dm": {
      "move": true,
      "scale": false
    }
  }
})";

TEST_F(StoreTest, WritesTheFileLayoutExactly) {
  auto s = open();
  ASSERT_TRUE(s);
  // Opening already creates the folder, closed to other users, but the file waits for the first
  // change.
  EXPECT_EQ(mode(file_.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file_));
  // Out of order on purpose: the file sorts the map keys.
  ASSERT_TRUE(s->AddSession(dmSession()));
  ASSERT_TRUE(s->PutOwner(bob()));
  ASSERT_TRUE(s->PutOwner(channelOwner()));
  ASSERT_TRUE(s->AddSession(channelSession()));
  ASSERT_TRUE(s->PutOwner(alice()));
  auto seeded = s->SeedPermissions(storedRules());
  // The result carries two answers: whether the call succeeded and, inside it, whether the rules
  // were taken.
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(*seeded);

  EXPECT_EQ(test::readFile(file_), kExpected);
  // The file contains the owners' secrets, so it is readable by its own user alone.
  EXPECT_EQ(mode(file_), 0600u);
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
}

TEST_F(StoreTest, ReadsBackWhatItWrote) {
  test::writeFile(file_, kExpected);
  // Another zone: the instants stay the same, only the written offset follows the local zone.
  setZone("NST+3:30");
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Owner("C0CHAN"), channelOwner());
  EXPECT_EQ(s->Owner("U0ALICE"), alice());
  EXPECT_EQ(s->Owner("U1BOB"), bob());
  EXPECT_EQ(s->Owners().size(), 3u);
  EXPECT_EQ(s->Session("C0CHAN", "1765778645.000100"), channelSession());
  EXPECT_EQ(s->Session("D0DM", "1765700000.123456"), dmSession());
  EXPECT_EQ(s->Permissions(), storedRules());

  // No session belongs to this owner, yet the call still saves, which makes it a way to rewrite
  // the file without changing a record. The owner's 04:34:05.5 UTC now reads 01:04:05.5 at -03:30.
  ASSERT_TRUE(s->DeleteSessions("nobody"));
  auto text = test::readFile(file_);
  EXPECT_NE(text.find(R"("last_active": "2026-12-15T01:04:05.5-03:30")"), std::string::npos)
      << text;
  setZone("IST-5:30");
  ASSERT_TRUE(s->DeleteSessions("nobody"));
  // Matching to the byte again means the open store follows a zone change: last_active text made
  // for the previous zone cannot be reused. The sessions kept +05:30 throughout.
  EXPECT_EQ(test::readFile(file_), kExpected);
}

TEST_F(StoreTest, ASessionKeepsTheOffsetItWasStoredWith) {
  using namespace std::chrono;
  // Written before a change of the local zone's offset, read and saved after it.
  test::writeFile(file_, R"({"sessions": {
    "C/1": {"channel": "C", "thread_ts": "1", "created_at": "2026-07-01T10:00:00+01:00"},
    "C/2": {"channel": "C", "thread_ts": "2", "created_at": "2026-07-01T10:00:00Z"}}})");
  setZone("UTC0");
  auto s = open();
  ASSERT_TRUE(s);
  // 10:00 at +01:00 is 09:00 UTC. The offset comes from the text and not from the current zone,
  // and Z is read as an offset of zero, not as a missing one.
  EXPECT_EQ(s->Session("C", "1")->CreatedAt, utc(2026y / 7 / 1, 9h));
  EXPECT_EQ(s->Session("C", "1")->CreatedOffset, 1h);
  EXPECT_EQ(s->Session("C", "2")->CreatedOffset, 0s);
  // A new session takes the local zone's offset; each keeps its own through saves and loads.
  setZone("NST+3:30");
  // CreatedOffset is left unset, so AddSession fills it from the zone in force at that moment,
  // here 3 hours 30 minutes behind UTC.
  Session fresh;
  fresh.Channel = "C";
  fresh.ThreadTS = "3";
  fresh.CreatedAt = utc(2026y / 7 / 1, 9h);
  ASSERT_TRUE(s->AddSession(fresh));
  EXPECT_EQ(s->Session("C", "3")->CreatedOffset, -3h - 30min);
  // The rewrite happens in yet another zone. The new session's 09:00 UTC must stay 05:30:00-03:30
  // and not turn into 14:30 at +05:30.
  setZone("IST-5:30");
  ASSERT_TRUE(s->DeleteSessions("nobody"));
  auto text = test::readFile(file_);
  for (const char* want :
       {R"("created_at": "2026-07-01T10:00:00+01:00")", R"("created_at": "2026-07-01T10:00:00Z")",
        R"("created_at": "2026-07-01T05:30:00-03:30")"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  auto back = open();
  ASSERT_TRUE(back);
  // The comparison includes the offset, so the value filled in by AddSession has to be the one
  // that loading finds in the file.
  EXPECT_EQ(back->Session("C", "3"), s->Session("C", "3"));
}

TEST_F(StoreTest, TimeAndNumberText) {
  struct Case {
    const char* zone;
    TimePoint at;
    const char* want;
  };
  using namespace std::chrono;
  // The cases cover Z for a zero offset, dropped trailing zeros (120 ms gives .12), a shift back
  // to the previous day and a moment before 1970. That last one lies 1 ms before the epoch, so its
  // count is negative, and rounding toward zero would give the wrong second.
  std::vector<Case> times = {
      {"UTC0", utc(2026y / 1 / 2, 3h + 4min + 5s), "2026-01-02T03:04:05Z"},
      {"UTC0", utc(2026y / 1 / 2, 3h + 4min + 5s + 120ms), "2026-01-02T03:04:05.12Z"},
      {"NST+3:30", utc(2026y / 1 / 2, 1h + 1ns), "2026-01-01T21:30:00.000000001-03:30"},
      {"XYZ-14", utc(1969y / 12 / 31, 23h + 59min + 59s + 999ms), "1970-01-01T13:59:59.999+14:00"},
  };
  auto s = open();
  ASSERT_TRUE(s);
  for (const auto& c : times) {
    setZone(c.zone);
    // Channel and thread stay the same, so each case replaces the session before it and the file
    // holds a single created_at.
    auto x = dmSession();
    x.CreatedAt = c.at;
    // Added with no offset: written in the local zone's.
    x.CreatedOffset.reset();
    ASSERT_TRUE(s->AddSession(x));
    EXPECT_NE(test::readFile(file_).find(fmt::format(R"("created_at": "{}")", c.want)),
              std::string::npos)
        << c.want;
    auto back = OpenStore(file_);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*back)->Session(x.Channel, x.ThreadTS)->CreatedAt, c.at) << c.want;
  }

  struct Number {
    double cpus;
    const char* want;
  };
  // A number takes the shortest digits that read back as the same double. Plain notation is used
  // for 1e20 and for 0.000001, while 1e21 and 1e-7 get an exponent.
  std::vector<Number> numbers = {
      {1, "1"},
      {0.25, "0.25"},
      {0, "0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {64, "64"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
  };
  for (const auto& n : numbers) {
    auto u = alice();
    u.Size.CPUs = n.cpus;
    ASSERT_TRUE(s->PutOwner(u));
    // CPUs is the last member of size, so a line break follows it directly. Including the break
    // makes the whole number match; without it "1" would also be found in "1e+21".
    EXPECT_NE(test::readFile(file_).find(fmt::format("\"CPUs\": {}\n", n.want)), std::string::npos)
        << n.want;
    auto back = OpenStore(file_);
    ASSERT_TRUE(back) << back.error().message();
    // Exact equality is meant: a value such as 1/3 has to come back to the last bit.
    EXPECT_EQ((*back)->Owner("U0ALICE")->Size.CPUs, n.cpus) << n.want;
  }
}

TEST_F(StoreTest, RefusesBrokenFilesAndLeavesThemAlone) {
  struct Case {
    std::string text;
    // Positions count from 1 and point at the offending value, or one past the end when the input
    // stops early: the 12 characters of {"owners": { give column 13.
    std::string want;  // after "decoding PATH: "
  };
  // Range and calendar are checked along with syntax: 9223372036854775808 is one above the largest
  // signed 64-bit integer, and 30 February has the right form but is no date. Texts with a NUL
  // byte pass their length, as a plain literal would be cut at that byte.
  std::vector<Case> cases = {
      {"", "line 1, column 1: unexpected end of input"},
      {R"({"owners": {)", "line 1, column 13: unexpected end of input"},
      // Cut inside a secret: the error must not show any of it.
      {R"({"owners": {"U1": {"secret": "0123456789abcdef)",
       "line 1, column 47: unexpected end of input"},
      // The whole file is read: a NUL byte is an error where it stands.
      {std::string("\0{}", 3), "line 1, column 1: unexpected NUL byte"},
      {std::string("{}\n\0 junk", 8), "line 2, column 1: unexpected NUL byte"},
      {"[]", "line 1, column 1: state: cannot use array as an object"},
      {R"({"owners": []})", "line 1, column 12: state.owners: cannot use array as an object"},
      {R"({"owners": {"U1": "x"}})",
       "line 1, column 19: state.owners.U1: cannot use string as an object"},
      // A null entry would become a blank record.
      {R"({"owners": {"U1": null}})",
       "line 1, column 19: state.owners.U1: cannot use null as an owner"},
      {"{\"sessions\": {\n  \"C/1\": null}}",
       "line 2, column 10: state.sessions.C/1: cannot use null as a session"},
      {R"({"owners": {"U1": {"size": {"CPUs": "1"}}}})",
       "line 1, column 37: state.owners.U1.size.CPUs: cannot use string as a number"},
      {R"({"owners": {"U1": {"storage_max_mb": 1.5}}})",
       "line 1, column 38: state.owners.U1.storage_max_mb: cannot use number as a 64-bit integer"},
      {R"({"owners": {"U1": {"idle_timeout": 9223372036854775808}}})",
       "line 1, column 36: state.owners.U1.idle_timeout: cannot use number as a 64-bit integer"},
      {R"({"owners": {"U1": {"last_active": "2026-12-15 10:04:05Z"}}})",
       "line 1, column 35: state.owners.U1.last_active: parsing time: not an RFC 3339 time"},
      {R"({"owners": {"U1": {"last_active": "2026-02-30T10:04:05Z"}}})",
       "line 1, column 35: state.owners.U1.last_active: parsing time: not an RFC 3339 time"},
      {R"({"sessions": {"C/1": {"created_at": 5}}})",
       "line 1, column 37: state.sessions.C/1.created_at: cannot use number as a time"},
      {R"({"permissions": {"managers": "U1"}})",
       "line 1, column 30: state.permissions.managers: cannot use string as a list"},
      {R"({"permissions": {"default": {"U1": [1]}}})",
       "line 1, column 37: state.permissions.default.U1[0]: cannot use number as a string"},
      {R"({"permissions": {"dm": {"scale": "no"}}})",
       "line 1, column 34: state.permissions.dm.scale: cannot use string as a boolean"},
  };
  for (const auto& c : cases) {
    test::writeFile(file_, c.text);
    auto s = OpenStore(file_);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), "decoding " + file_.string() + ": " + c.want);
    // These are the first digits of the secret in the truncated case. The error may give the
    // position but no part of the value.
    EXPECT_EQ(s.error().message().find("0123"), std::string::npos);
    // A file that cannot be decoded has to keep its content, so that it can still be repaired by
    // hand; opening must not replace it with an empty state.
    EXPECT_EQ(test::readFile(file_), c.text);
    EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  }
}

TEST_F(StoreTest, NullsAndMissingMembersLoadEmpty) {
  for (std::string text :
       {R"({"owners": null, "sessions": null, "permissions": null})", "{}", "null"}) {
    test::writeFile(file_, text);
    auto s = open();
    ASSERT_TRUE(s) << text;
    EXPECT_TRUE(s->Owners().empty());
    EXPECT_TRUE(s->Sessions("U1", 0).empty());
    EXPECT_EQ(s->Permissions(), PermissionsConfig{});
    ASSERT_TRUE(s->DeleteSessions("U1"));
    // Empty owners and sessions are written as empty objects, while permissions is left out as
    // long as no rules are stored.
    EXPECT_EQ(test::readFile(file_), "{\n  \"owners\": {},\n  \"sessions\": {}\n}");
  }
}

TEST_F(StoreTest, ChangesToMissingOwnersWriteNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  // Changing an owner that does not exist succeeds without effect, so a caller cannot learn from
  // the result whether the owner is there. Unlike DeleteSessions, these calls do not save when
  // they find nothing.
  EXPECT_TRUE(s->Touch("U1"));
  EXPECT_TRUE(s->SetSize("U1", {512, 1}));
  EXPECT_TRUE(s->SetStorage("U1", 512, 1024));
  EXPECT_TRUE(s->SetPlacement("U1", "node", "/d"));
  EXPECT_TRUE(s->SetIdleTimeout("U1", 1h));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(s->Owner("U1"));
}

TEST_F(StoreTest, OwnerChangesAreSavedAndCopiesStayApart) {
  auto s = open();
  ASSERT_TRUE(s);
  auto u = alice();
  ASSERT_TRUE(s->PutOwner(u));
  // Copies are made in both directions: neither the caller's record after PutOwner nor the one
  // returned by Owner gives access to the stored record.
  u.Machine = "changed by the caller";
  auto got = s->Owner("U0ALICE");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Machine, "u-u0alice");
  got->Node = "changed too";
  EXPECT_EQ(s->Owner("U0ALICE")->Node, "node-a");

  // Read before Touch, so the new LastActive cannot be earlier. The value compared below has
  // passed through the file, where dropped fraction digits could push it under this one.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s->Touch("U0ALICE"));
  ASSERT_TRUE(s->SetSize("U0ALICE", {8192, 4}));
  ASSERT_TRUE(s->SetStorage("U0ALICE", 1024, 4096));
  ASSERT_TRUE(s->SetPlacement("U0ALICE", "", ""));
  ASSERT_TRUE(s->SetIdleTimeout("U0ALICE", 0s));

  auto back = open();
  ASSERT_TRUE(back);
  auto r = back->Owner("U0ALICE");
  ASSERT_TRUE(r);
  EXPECT_GE(r->LastActive, before);
  EXPECT_EQ(r->Size, (Size{8192, 4}));
  EXPECT_EQ(r->StorageMinMB, 1024);
  EXPECT_EQ(r->StorageMaxMB, 4096);
  EXPECT_EQ(r->Node, "");
  EXPECT_EQ(r->IdleTimeout, 0s);
  auto text = test::readFile(file_);
  // Empty strings and a zero timeout are left out of the file and load as empty and zero again.
  // The earlier node-a and the -1 for Indefinite must therefore be gone.
  for (const char* gone : {"\"node\"", "\"drive\"", "\"idle_timeout\""}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
}

TEST_F(StoreTest, Sessions) {
  auto s = open();
  ASSERT_TRUE(s);
  auto at = [](int minute) {
    return utc(std::chrono::year(2026) / 12 / 15, std::chrono::minutes(minute));
  };
  std::vector<Session> mine;
  // Added out of time order, so the newest-first result below cannot come from the order of
  // insertion.
  for (int i : {2, 0, 3, 1}) {
    Session x{"D1", fmt::format("17000000{}.0", i), "U1", fmt::format("acp-{}", i), "t", at(i)};
    ASSERT_TRUE(s->AddSession(x));
  }
  // This is the latest session of the test but has another owner. It must stay out of U1's list
  // and outlive the deletion of U1's sessions.
  ASSERT_TRUE(s->AddSession({"C9", "1.0", "C9", "other", "t", at(9)}));
  // The same thread again replaces its session.
  ASSERT_TRUE(s->AddSession({"D1", "170000003.0", "U1", "acp-3b", "again", at(4)}));

  auto ids = [](const std::vector<Session>& xs) {
    std::vector<std::string> out;
    for (const auto& x : xs) out.push_back(x.ACPID);
    return out;
  };
  using Strings = std::vector<std::string>;
  // A limit of 0 means no limit. With 2 the newest two remain, and 9 returns the four that exist.
  EXPECT_EQ(ids(s->Sessions("U1", 0)), (Strings{"acp-3b", "acp-2", "acp-1", "acp-0"}));
  EXPECT_EQ(ids(s->Sessions("U1", 2)), (Strings{"acp-3b", "acp-2"}));
  EXPECT_EQ(ids(s->Sessions("U1", 9)).size(), 4u);
  EXPECT_EQ(s->Session("D1", "170000003.0")->Title, "again");
  EXPECT_FALSE(s->Session("D1", "nope"));

  ASSERT_TRUE(s->DeleteSessions("U1"));
  EXPECT_TRUE(s->Sessions("U1", 0).empty());
  auto back = open();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Sessions("U1", 0).empty());
  EXPECT_EQ(ids(back->Sessions("C9", 0)), (Strings{"other"}));
}

TEST_F(StoreTest, SeedsPermissionsOnce) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Permissions(), PermissionsConfig{});

  auto first = s->SeedPermissions(storedRules());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto saved = test::readFile(file_);

  // The default list differs from the stored one, so a second seeding that took effect would show
  // up in memory and in the file. Being refused is not an error: the call succeeds and returns
  // false.
  auto other = storedRules();
  other.Default = {{"U7NEW", {"scale"}}};
  auto second = s->SeedPermissions(other);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(s->Permissions(), storedRules());
  EXPECT_EQ(test::readFile(file_), saved);

  // Rules loaded from the file count as seeded too, so opening the store again does not let new
  // ones replace them.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  auto again = reopened->SeedPermissions(other);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(reopened->Permissions(), storedRules());

  auto copy = reopened->Permissions();
  copy.Default.clear();
  EXPECT_EQ(reopened->Permissions(), storedRules());
}

TEST_F(StoreTest, FailedSaveKeepsTheChangeAndTheOldFile) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->PutOwner(alice()));
  // Kept to compare after the failed save. The mode is loosened next, so the later check for 0600
  // shows that a save sets the mode anew.
  auto before = test::readFile(file_);
  ::chmod(file_.c_str(), 0644);

  // A folder where the temporary file goes makes the next save fail.
  fs::path tmp = file_.string() + ".tmp";
  fs::create_directory(tmp);
  auto st = s->PutOwner(bob());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + tmp.string() + ": is a directory");
  EXPECT_EQ(test::readFile(file_), before);
  // The call returned an error, yet the owner is in memory. A caller must not take a failed save
  // to mean that the change was undone.
  EXPECT_TRUE(s->Owner("U1BOB"));

  // A left-over temporary file is simply replaced.
  fs::remove(tmp);
  // Neither the text nor the wide mode of this leftover may end up in the saved file.
  test::writeFile(tmp, "half a file");
  ::chmod(tmp.c_str(), 0666);
  ASSERT_TRUE(s->PutOwner(channelOwner()));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(mode(file_), 0600u);
  auto back = open();
  ASSERT_TRUE(back);
  // The three are alice, the channel owner and bob, whose own save failed: the next successful
  // save wrote him as well.
  EXPECT_EQ(back->Owners().size(), 3u);
}

TEST_F(StoreTest, NotANumberIsASaveError) {
  auto s = open();
  ASSERT_TRUE(s);
  auto u = alice();
  // JSON has no way to write NaN, so encoding fails and the file is not created.
  u.Size.CPUs = std::numeric_limits<double>::quiet_NaN();
  auto st = s->PutOwner(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: unsupported value: NaN");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(StoreTest, ConcurrentChangesAllSurvive) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 4, kEach = 8;
  {
    // Leaving this block joins the threads, so the file is opened again after the last change.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop goes on changing it while the threads run; the store itself
      // is shared by reference.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          auto u = alice();
          // IDs such as U2-5 belong to one thread and one step. No two threads write the same
          // record, so the final values are certain whatever the order.
          u.ID = fmt::format("U{}-{}", t, i);
          EXPECT_TRUE(s->PutOwner(u));
          EXPECT_TRUE(s->SetSize(u.ID, {1024, 0.25 * (i + 1)}));
          EXPECT_TRUE(s->AddSession({"D" + u.ID, "1.0", u.ID, "acp", "t", u.LastActive}));
          EXPECT_TRUE(s->Touch(u.ID));
          EXPECT_FALSE(s->Owners().empty());
        }
      });
    }
  }
  auto back = open();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Owners().size(), size_t{kThreads * kEach});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      auto id = fmt::format("U{}-{}", t, i);
      auto u = back->Owner(id);
      ASSERT_TRUE(u) << id;
      EXPECT_EQ(u->Size, (Size{1024, 0.25 * (i + 1)})) << id;
      EXPECT_EQ(back->Sessions(id, 0).size(), 1u) << id;
    }
  }
}

// Records are encoded again only when they change: after a mix of changes the file is still
// what a store writing everything afresh writes.
TEST_F(StoreTest, StaysByteExactAfterAMixOfChanges) {
  test::writeFile(file_, kExpected);
  auto s = open();
  ASSERT_TRUE(s);
  auto extra = dmSession();
  extra.ThreadTS = "1765700001.000001";
  auto moved = channelSession();
  // Same channel and thread but another owner, so adding it replaces the channel's session and
  // moves it from C0CHAN to U1BOB. Adding the original again reverses this, which the three counts
  // below confirm.
  moved.OwnerID = "U1BOB";
  ASSERT_TRUE(s->SetSize("U0ALICE", {512, 0.25}));
  ASSERT_TRUE(s->AddSession(extra));
  ASSERT_TRUE(s->SetPlacement("U1BOB", "", ""));
  ASSERT_TRUE(s->AddSession(moved));
  ASSERT_TRUE(s->SetIdleTimeout("U0ALICE", 0s));
  auto added = bob();
  added.ID = "U7NEW";
  added.Machine = "u-u7new";
  ASSERT_TRUE(s->PutOwner(added));
  // Back to the first state, except for the new owner and session.
  ASSERT_TRUE(s->SetSize("U0ALICE", alice().Size));
  ASSERT_TRUE(s->SetPlacement("U1BOB", bob().Node, bob().Drive));
  ASSERT_TRUE(s->AddSession(channelSession()));
  ASSERT_TRUE(s->SetIdleTimeout("U0ALICE", Indefinite));
  EXPECT_EQ(s->Sessions("U1BOB", 0).size(), 0u);
  EXPECT_EQ(s->Sessions("C0CHAN", 0).size(), 1u);
  EXPECT_EQ(s->Sessions("U0ALICE", 0).size(), 2u);

  // The same records put into an empty store, each encoded once.
  fs::path fresh = dir_ / "fresh/state.json";
  auto f = OpenStore(fresh);
  ASSERT_TRUE(f);
  for (const auto& u : s->Owners()) ASSERT_TRUE((*f)->PutOwner(u));
  // Just these two own sessions at this point: two for U0ALICE and one for C0CHAN. The copies
  // carry their stored offsets into the fresh file.
  for (const auto& owner : {"U0ALICE", "C0CHAN"}) {
    for (const auto& x : s->Sessions(owner, 0)) ASSERT_TRUE((*f)->AddSession(x));
  }
  ASSERT_TRUE((*f)->SeedPermissions(s->Permissions()));
  EXPECT_EQ(test::readFile(file_), test::readFile(fresh));

  // Removes both of alice's sessions, after which one is added back. The other thread must not
  // return from text encoded for an earlier save.
  ASSERT_TRUE(s->DeleteSessions("U0ALICE"));
  ASSERT_TRUE(s->AddSession(dmSession()));
  ASSERT_TRUE(s->PutOwner(s->Owner("U7NEW").value()));
  auto text = test::readFile(file_);
  EXPECT_NE(text.find("U7NEW"), std::string::npos);
  EXPECT_EQ(text.find("1765700001.000001"), std::string::npos);
  EXPECT_EQ(s->Sessions("U0ALICE", 0), (std::vector<Session>{dmSession()}));
}

// Large maps are kept in chunks that are joined again after changes: after random changes
// all over a large file, the file holds exactly the records and is what a store that loads it
// afresh writes.
TEST_F(StoreTest, LargeFilesStayExactUnderRandomChanges) {
  std::map<std::string, Session> model;
  // The fixed seed repeats the same changes on each run, so a failure can be reproduced.
  std::mt19937 rng(11);
  // n alone decides the key and the rest is random, so a second call with the same n yields a
  // replacement, perhaps under another owner. For n = 51 the channel is C1 and the thread
  // 1765000051.000051. Titles of 0 to 199 characters vary the record size.
  auto session = [&](int n) {
    std::string owner = fmt::format("U{}", rng() % 20);
    return Session{fmt::format("C{}", n % 50), fmt::format("{}.{:06}", 1765000000 + n, n), owner,
                   fmt::format("acp-{}", rng()), std::string(rng() % 200, 't'),
                   utc(std::chrono::year(2026) / 12 / 1, std::chrono::seconds(rng() % 86400)),
                   // The fixture's zone, which the file below is written in.
                   std::chrono::hours(5) + std::chrono::minutes(30)};
  };
  {
    std::string text;
    // The starting file is written directly, because 3000 AddSession calls would each have to save
    // it. Entries follow n and not the key order, so the store begins with an unsorted file.
    JsonWriter w(text, 2);
    w.beginObject().key("sessions").beginObject();
    for (int n = 0; n < 3000; ++n) {
      Session x = session(n);
      model[sessionKey(x.Channel, x.ThreadTS)] = x;
      w.key(sessionKey(x.Channel, x.ThreadTS)).beginObject().key("channel").string(x.Channel);
      w.key("thread_ts").string(x.ThreadTS).key("owner_id").string(x.OwnerID);
      w.key("acp_id").string(x.ACPID).key("title").string(x.Title);
      w.key("created_at").string(formatTime(x.CreatedAt, TimeForm::Nano)).endObject();
    }
    w.endObject().endObject();
    test::writeFile(file_, text);
  }
  auto s = open();
  ASSERT_TRUE(s);
  for (int op = 0; op < 120; ++op) {
    // One value in ten deletes an owner's sessions, four replace a starting record or bring back a
    // deleted one, and five add a thread. 3000 + op lies above the starting numbers and does not
    // repeat.
    int what = static_cast<int>(rng() % 10);
    if (what == 0) {
      std::string owner = fmt::format("U{}", rng() % 20);
      ASSERT_TRUE(s->DeleteSessions(owner));
      std::erase_if(model, [&](const auto& kv) { return kv.second.OwnerID == owner; });
    } else {
      // New threads and replaced ones, spread over the whole key range.
      Session x = session(what < 5 ? static_cast<int>(rng() % 3000) : 3000 + op);
      ASSERT_TRUE(s->AddSession(x));
      model[sessionKey(x.Channel, x.ThreadTS)] = x;
    }
  }
  std::string text = test::readFile(file_);
  auto back = open();
  ASSERT_TRUE(back);
  size_t count = 0;
  // The loop covers U0 to U19, the range that session() draws owners from, so no record is
  // skipped.
  for (int o = 0; o < 20; ++o) {
    for (const auto& x : back->Sessions(fmt::format("U{}", o), 0)) {
      ++count;
      auto it = model.find(sessionKey(x.Channel, x.ThreadTS));
      ASSERT_NE(it, model.end());
      EXPECT_EQ(x, it->second);
    }
  }
  // Each loaded record was found in the model by its key. As keys are unique, equal counts also
  // rule out records that the file lost.
  EXPECT_EQ(count, model.size());
  // Nothing matches, but the call makes the newly loaded store write the file. Its output must
  // equal the text left by the store that made the changes one by one.
  ASSERT_TRUE(back->DeleteSessions("nobody"));
  EXPECT_EQ(test::readFile(file_), text);
}

// Each change is in the file when its call returns, whatever other threads do meanwhile.
TEST_F(StoreTest, EachChangeIsOnTheDiskWhenItsCallReturns) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 8, kEach = 12;
  for (int t = 0; t < kThreads; ++t) {
    // The owners have to exist before the threads start, since SetSize on a missing owner succeeds
    // without storing anything.
    auto u = alice();
    u.ID = fmt::format("U{}", t);
    ASSERT_TRUE(s->PutOwner(u));
  }
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto id = fmt::format("U{}", t);
        for (int i = 1; i <= kEach; ++i) {
          // Steps 3, 6, 9 and 12 add a session, and the others set the memory size to the step
          // number.
          bool session = i % 3 == 0;
          if (session) {
            EXPECT_TRUE(s->AddSession({"D" + id, fmt::format("{}.0", i), id, "acp", "t", {}}));
          } else {
            EXPECT_TRUE(s->SetSize(id, {i, 1}));
          }
          // The file always holds a complete snapshot; this one must hold the change.
          auto back = OpenStore(file_);
          // In a thread, ASSERT leaves this lambda and not the test, so the other threads run on.
          ASSERT_TRUE(back) << back.error().message();
          if (session) {
            EXPECT_TRUE((*back)->Session("D" + id, fmt::format("{}.0", i))) << id << " " << i;
          } else {
            EXPECT_EQ((*back)->Owner(id)->Size.MemoryMB, i) << id;
          }
        }
      });
    }
  }
  auto back = open();
  ASSERT_TRUE(back);
  for (int t = 0; t < kThreads; ++t) {
    auto id = fmt::format("U{}", t);
    // The last step adds a session, so the final size comes from step 11. This holds as long as
    // kEach is a multiple of 3.
    EXPECT_EQ(back->Owner(id)->Size.MemoryMB, kEach - 1) << id;
    EXPECT_EQ(back->Sessions(id, 0).size(), size_t{kEach / 3}) << id;
  }
}

TEST_F(StoreTest, AFailedSaveFailsEveryChangeItCarriedAndTheNextWritesThem) {
  auto s = open();
  ASSERT_TRUE(s);
  constexpr int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    auto u = alice();
    u.ID = fmt::format("U{}", t);
    ASSERT_TRUE(s->PutOwner(u));
  }
  auto before = test::readFile(file_);
  // A folder where the temporary file goes fails every save, for root too.
  fs::path tmp = file_.string() + ".tmp";
  fs::create_directory(tmp);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Which changes share a save is left to timing, but a caller whose change was in a failed
        // one must get the error. The sizes 100 to 105 differ from alice's 1536, so the later
        // checks can tell new values from old.
        auto st = s->SetSize(fmt::format("U{}", t), {100 + t, 1});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "open " + tmp.string() + ": is a directory");
      });
    }
  }
  EXPECT_EQ(test::readFile(file_), before);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(s->Owner(fmt::format("U{}", t))->Size.MemoryMB, 100 + t);
  }

  fs::remove(tmp);
  // One successful change is enough: its save also writes the sizes of the other five owners,
  // which until now existed in memory alone.
  ASSERT_TRUE(s->Touch("U0"));
  auto back = open();
  ASSERT_TRUE(back);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(back->Owner(fmt::format("U{}", t))->Size.MemoryMB, 100 + t);
  }
}

TEST_F(StoreTest, UnreadableFileIsAnError) {
  // Puts a folder where the file should be. It must be reported as a read error and not treated
  // like a missing file, which would open as an empty store.
  fs::create_directories(file_);
  auto s = OpenStore(file_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "read " + file_.string() + ": is a directory");
}

}  // namespace
}  // namespace qb
