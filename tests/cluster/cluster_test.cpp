/*
 * Tests of the link between a master and its slaves: certificate files, fingerprint pins, the
 * secret and name checks at connect, and calls sent over the link. MasterFixture runs a real
 * listener on a loopback address in this process and hands it a TestHost, whose table of remotes
 * shows which nodes were let in. Tests then connect either with a bare WebSocket, to play a slave
 * by hand, or with RunSlave over a FakeNode, and work through the Remote that waitOnline returns.
 * ServeCallTest needs no network: it passes frames straight to serveCall and reads the reply from
 * an in-memory pipe.
 */
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/master.h"
#include "cluster/slave.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/websocket.h"
#include "support/common.h"
#include "support/fake_node.h"
#include "support/fake_systemd.h"
#include "support/log_capture.h"
#include "support/msg_pipe.h"
#include "support/paths.h"

namespace qb {
namespace {

using test::LogCapture;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

constexpr char kSecret[] = "0123456789abcdef-secret";

using test::soon;

// Keeps the permission bits and drops the file type. If stat fails, the zeroed struct gives mode
// 0, so the caller's comparison fails as well as the check here.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(CertTest, MadeOnceWithTheirModesAndReloaded) {
  TempDir dir;
  const auto state = (dir / "state").string();
  auto made = loadOrCreateCert(state);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->fingerprint.size(), 64u);
  EXPECT_EQ(made->fingerprint, fingerprintOf(made->cert.der));
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(state + "/cluster.crt"), 0644u);
  EXPECT_EQ(modeOf(state + "/cluster.key"), 0600u);
  // The second call must read the pair back from disk; making a new one would change the
  // fingerprint that slaves have pinned.
  auto again = loadOrCreateCert(state);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fingerprint, made->fingerprint);

  // A key others may read is refused, not used and not replaced.
  ASSERT_EQ(::chmod((state + "/cluster.key").c_str(), 0644), 0);
  auto wide = loadOrCreateCert(state);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(),
            state +
                "/cluster.key has mode 0644; the private key must be readable by its owner "
                "only (chmod 600 " +
                state + "/cluster.key)");
  // The mode is put back so that the next step tests a missing key and not a badly protected one.
  ASSERT_EQ(::chmod((state + "/cluster.key").c_str(), 0600), 0);

  // Without its key the pair is made afresh, with a new fingerprint.
  fs::remove(state + "/cluster.key");
  // cluster.crt is still there at this point, so a certificate without its key must not count as a
  // usable pair.
  auto fresh = loadOrCreateCert(state);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->fingerprint, made->fingerprint);
}

TEST(FingerprintTest, NormalisesThePastedForm) {
  // Outer white space is trimmed, colons are dropped and letters become lower case. The length is
  // not checked here: three bytes pass as "abcd0f".
  EXPECT_EQ(normalizeFingerprint("  AB:CD:0f \n"), "abcd0f");
  // The fingerprint is the SHA-256 of the raw bytes in lower-case hex, which is why a
  // certificate's has 64 digits.
  EXPECT_EQ(fingerprintOf("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// What the listener needs of a manager, with the remotes in a table of its own.
class TestHost : public ClusterHost {
 public:
  std::string localName() const override { return "master"; }
  // Makes the Remote on the first request for a name and returns the same object afterwards, so a
  // node that reconnects keeps its Remote. An entry in the table therefore means that the listener
  // accepted that name, and the refusal tests rely on this by checking that the table is empty.
  std::shared_ptr<Remote> remoteFor(const std::string& name) override {
    std::lock_guard l(mu);
    auto& r = remotes[name];
    if (!r) r = std::make_shared<Remote>(name);
    return r;
  }
  void nodeBack(const std::string& name) override {
    std::lock_guard l(mu);
    back.push_back(name);
    cv.notify_all();
  }
  // Polls every 20 ms, because a Remote turns online without signalling cv. The lock is released
  // before each sleep so that remoteFor and nodeBack can get in. Returns null once the limit has
  // passed, so callers must check the result.
  std::shared_ptr<Remote> waitOnline(const std::string& name, Duration limit = 20s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      {
        std::lock_guard l(mu);
        auto it = remotes.find(name);
        if (it != remotes.end() && it->second->Online()) return it->second;
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  int backCount() {
    std::lock_guard l(mu);
    return static_cast<int>(back.size());
  }

  // Guards remotes and back in the methods above, since the listener's threads and the test thread
  // both use them.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Remote>> remotes;
  std::vector<std::string> back;
};

// A master listening on a loopback address of its own, in this process.
class MasterFixture : public testing::Test {
 protected:
  // Starts the listener on its own thread, because ServeCluster blocks until ctx is cancelled. The
  // configuration must be complete before the thread starts, as the thread reads cfg directly.
  void SetUp() override {
    cfg.StateDir = (dir / "master").string();
    cfg.Cluster.Name = "master";
    cfg.Cluster.Secret = kSecret;
    cfg.Cluster.Listen = test::freeLoopback() + ":7946";
    serving = std::jthread([this] {
      auto st = ServeCluster(ctx, cfg, host);
      EXPECT_TRUE(st) << st.error().message();
    });
    // The certificate is on disk once the listener logged it; then it answers.
    for (int i = 0; i < 500 && !fs::exists(cfg.StateDir + "/cluster.key"); ++i) {
      // Up to 500 waits of 10 ms, so about five seconds at most for the key file to appear.
      std::this_thread::sleep_for(10ms);
    }
    // Loaded after the wait, so that this reads the listener's own pair and yields the fingerprint
    // that slaves will see.
    auto cert = loadOrCreateCert(cfg.StateDir);
    ASSERT_TRUE(cert);
    fingerprint = cert->fingerprint;
    std::this_thread::sleep_for(100ms);
  }
  // The cancel must come first: the thread ends when ServeCluster returns, and join would
  // otherwise wait for good. ServeCluster must also return success on a cancel, as the thread
  // checks its status.
  void TearDown() override {
    ctx.cancel();
    serving.join();
  }

  // Each name gets its own state directory, so a pin saved by one slave is not seen by another.
  // Two configs made with the same name share the directory.
  LinkConfig slaveConfig(const std::string& name) {
    LinkConfig c;
    c.StateDir = (dir / ("slave-" + name)).string();
    c.Cluster.Name = name;
    c.Cluster.Secret = kSecret;
    c.Cluster.Master = "wss://" + cfg.Cluster.Listen + "/";
    return c;
  }
  std::string url() { return "wss://" + cfg.Cluster.Listen + "/cluster"; }
  // Accepts whatever certificate the master shows, so that a refused connection in these tests
  // comes from the secret or name check and not from TLS.
  static DialOptions trusting(const std::string& secret, const std::string& name) {
    DialOptions o;
    o.headers = {{"X-Cluster-Secret", secret}, {"X-Node-Name", name}};
    o.tls.verifyPeer = [](std::string_view) -> Status { return {}; };
    return o;
  }

  // Declared first and so destroyed last, after the threads that use files below it have ended.
  TempDir dir;
  LinkConfig cfg;
  TestHost host;
  Context ctx = Context::background().withCancel();
  std::jthread serving;
  std::string fingerprint;
};

TEST_F(MasterFixture, AWrongOrMissingSecretGets401AndIsLoggedWithoutIt) {
  LogCapture logs;
  // No secret, one of the right length that differs in the case of its last letter, and one that
  // is longer than the real one.
  for (std::string secret :
       {"", "0123456789abcdef-secreT", "wrong-and-much-longer-than-it-should-be"}) {
    auto conn = dialWebSocket(soon(), url(), trusting(secret, "s1"));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(),
              "expected handshake response status code 101 but got 401 Unauthorized");
    // Searching for an empty string succeeds at position 0, so the empty secret has to be left out
    // of this check.
    if (!secret.empty()) {
      EXPECT_EQ(logs.all().find(secret), std::string::npos);
    }
  }
  // The body, as an upgrade request sees it.
  HttpClientRequest req;
  // The dialer's error gives the status but not the body, so the upgrade request is sent here by
  // hand as plain HTTP.
  req.url = "https://" + cfg.Cluster.Listen + "/cluster";
  req.headers = {{"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"X-Cluster-Secret", "nope"}};
  req.tls.verifyPeer = [](std::string_view) -> Status { return {}; };
  auto res = httpDo(soon(), req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "unauthorized");
  // The request just above carries no node name; the "s1" in this line comes from the dial
  // attempts in the loop.
  EXPECT_NE(logs.all().find("cluster: refused node \"s1\": wrong or missing cluster secret"),
            std::string::npos);
  // A request that is no upgrade is refused the same way.
  for (const Headers& headers : {Headers{}, Headers{{"X-Cluster-Secret", "nope"}}}) {
    HttpClientRequest plain;
    plain.url = req.url;
    plain.headers = headers;
    plain.tls = req.tls;
    auto got = httpDo(soon(), plain);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 401);
    EXPECT_EQ(got->body, "unauthorized");
  }
  EXPECT_TRUE(host.remotes.empty());
}

TEST_F(MasterFixture, RefusedNamesAreClosedWithPolicyViolation) {
  struct Case {
    std::string name;
    std::string reason;
  };
  // An empty name and the master's own name share one message; names with a slash or a space fail
  // the check for plain characters.
  Case cases[] = {
      {"", "node name \"\" is empty or taken by the master"},
      {"master", "node name \"master\" is empty or taken by the master"},
      {"../etc", "node name \"../etc\" is not a plain name (letters, digits, '-', '_', '.')"},
      {"a b", "node name \"a b\" is not a plain name (letters, digits, '-', '_', '.')"},
  };
  for (const auto& c : cases) {
    auto conn = dialWebSocket(soon(), url(), trusting(kSecret, c.name));
    ASSERT_TRUE(conn) << conn.error().message();
    // The secret is right, so the upgrade succeeds and the dial reports no error. The refusal
    // arrives afterwards as a close frame with status 1008, which the first read returns.
    auto r = (*conn)->Read(soon());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "websocket closed with status 1008: " + c.reason);
  }
  EXPECT_TRUE(host.remotes.empty());
}

TEST_F(MasterFixture, TheMasterTakesNoCallsAndANewerConnectionReplacesTheOlder) {
  LogCapture logs;
  auto first = dialWebSocket(soon(), url(), trusting(kSecret, "s1"));
  ASSERT_TRUE(first);
  std::shared_ptr<wsConn> a = std::move(*first);
  auto la = link::newLink(a);
  // The link needs its loop running on a thread of its own, or the reply to the call below would
  // not be read.
  std::jthread loopA([la] { la->run(); });
  // The first report is what turns a node online; without it waitOnline would run into its limit.
  ASSERT_TRUE(la->report(soon(), NodeInfo{"s1", {}, {}, {}, {}}));
  ASSERT_NE(host.waitOnline("s1"), nullptr);
  // This call goes the wrong way, from the slave's end to the master, and must come back as an
  // error and not be carried out.
  auto r = la->call(soon(), "poweroff", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the master takes no calls");
  EXPECT_TRUE(logs.waitFor("cluster: node s1 connected"));

  auto second = dialWebSocket(soon(), url(), trusting(kSecret, "s1"));
  ASSERT_TRUE(second);
  // The test never closes the first link itself, so its end here shows that the master dropped it
  // for the newer one.
  EXPECT_TRUE(la->waitDone(soon()));
  EXPECT_TRUE(logs.waitFor("cluster: node s1 disconnected: "));
  // The second connection has sent no report, so the node counts as offline although that
  // connection is open.
  EXPECT_FALSE(host.remotes["s1"]->Online());
  (void)(*second)->Close();
}

TEST_F(MasterFixture, ASlaveJoinsPinsTheMasterOnFirstUseAndServesCalls) {
  LogCapture logs;
  test::FakeNode node("s1", {4096, 2}, {test::emptyDrive("/d1", 1000)});
  node.setRunning("u-a", true);
  LinkConfig sc = slaveConfig("s1");
  Context slaveCtx = Context::background().withCancel();
  std::jthread slave([&] { RunSlave(slaveCtx, sc, node); });

  auto remote = host.waitOnline("s1");
  ASSERT_NE(remote, nullptr) << logs.all();
  // No pin was configured, so the slave accepts the certificate it meets first and saves its
  // fingerprint, with a newline, for later connections.
  EXPECT_EQ(test::readFile(sc.StateDir + "/master.fingerprint"), fingerprint + "\n");
  EXPECT_EQ(modeOf(sc.StateDir + "/master.fingerprint"), 0600u);
  EXPECT_TRUE(logs.waitFor("cluster: trusting master certificate " + fingerprint));
  auto info = remote->Info(soon());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Drives.size(), 1u);
  EXPECT_TRUE(remote->IsRunning("u-a"));
  // The node turns online with its first report, just before the node-back call.
  for (int i = 0; i < 500 && host.backCount() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(host.backCount(), 1);

  ASSERT_TRUE(remote->SetQuota(soon(), "/d1", "u-a", 512));
  auto bad = remote->SetQuota(soon(), "/d1", "../../etc", 512);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unexpected machine name \"../../etc\"");
  auto zero = remote->SetQuota(soon(), "/d1", "u-a", 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "p.mb must be above zero");
  // Three quota calls were made but one is recorded: the bad name and the zero size were refused
  // before they reached the node.
  EXPECT_EQ(node.actions(), (std::vector<std::string>{"SetQuota /d1 u-a 512"}));

  // An agent connection through the link: the fake node's agent echoes.
  slaveCtx.cancel();
  // Joined before the log is searched, so that everything the slave writes while stopping is in
  // it. A deliberate stop must not be logged as a lost link.
  slave.join();
  EXPECT_EQ(logs.all().find("link to master lost"), std::string::npos) << logs.all();
}

// Between two slaves a chunk crosses the master as the base64 text it came as.
TEST_F(MasterFixture, AHomeCopiedFromSlaveToSlaveArrivesWhole) {
  test::FakeNode n1("s1", {4096, 2}, {test::emptyDrive("/d1", 1000)});
  test::FakeNode n2("s2", {4096, 2}, {test::emptyDrive("/d2", 1000)});
  // Two whole chunks, then one whose length is not a multiple of three.
  std::string home(2 * transferChunk + 1000001, '\0');
  // The pattern runs through every byte value within 2048 bytes, so the base64 coding is tried on
  // zero and non-text bytes too. The last chunk has 1000001 bytes, which leaves 2 after division
  // by three, so its text ends in padding.
  for (size_t i = 0; i < home.size(); ++i) home[i] = static_cast<char>((i * 7919) >> 3);
  n1.setHomeData("u-a", home);
  Context slaves = Context::background().withCancel();
  LinkConfig c1 = slaveConfig("s1"), c2 = slaveConfig("s2");
  std::jthread t1([&] { RunSlave(slaves, c1, n1); });
  std::jthread t2([&] { RunSlave(slaves, c2, n2); });
  // Cancels the slaves on every way out, including a failed ASSERT. It is declared after the
  // threads and so destroyed before them; otherwise their destructors would wait for slaves that
  // nobody had stopped.
  struct Stop {
    Context& c;
    ~Stop() { c.cancel(); }
  } stop{slaves};
  auto r1 = host.waitOnline("s1");
  auto r2 = host.waitOnline("s2");
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);

  auto exp = r1->ExportHome(soon(), "/d1", "u-a", "");
  ASSERT_TRUE(exp) << exp.error().message();
  auto imp = r2->ImportHome(soon(), "/d2", "u-a");
  ASSERT_TRUE(imp) << imp.error().message();
  std::vector<int64_t> progress;
  auto copied = copyExport(soon(), *r1, *exp, *r2, *imp, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(copied) << copied.error().message();
  const auto size = static_cast<int64_t>(home.size());
  EXPECT_EQ(*copied, size);
  // The callback gets the running total and not the size of each chunk, so the last value equals
  // the size of the home.
  EXPECT_EQ(progress, (std::vector<int64_t>{transferChunk, 2 * transferChunk, size}));
  // The home is compared after this step, which completes the import. The size given must be above
  // zero, or the call is refused.
  ASSERT_TRUE(r2->FinishImport(soon(), *imp, 100));
  EXPECT_EQ(n2.homeData("u-a"), home);
}

// A slave that answers with more than was asked for is not believed, in either form.
TEST_F(MasterFixture, AChunkLargerThanAskedForIsRefused) {
  auto conn = dialWebSocket(soon(), url(), trusting(kSecret, "s1"));
  ASSERT_TRUE(conn);
  auto l = link::newLink(std::move(*conn));
  // The test plays the slave and gives every call the same answer: four base64 characters without
  // padding, which hold three bytes. Asking for 2 must therefore fail and asking for 3 must pass.
  // The handler is set before the loop starts, so no call can arrive without one.
  l->onCall = [&](const frame& f) { l->reply(f.ID, R"({"data":"QUJD"})", {}); };
  std::jthread loop([l] { l->run(); });
  ASSERT_TRUE(l->report(soon(), NodeInfo{"s1", {}, {}, {}, {}}));
  auto remote = host.waitOnline("s1");
  ASSERT_NE(remote, nullptr);
  auto bytes = remote->ReadExport(soon(), "e1", 2);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "read_export from node s1: more data than asked for");
  auto text = remote->ReadExportBase64(soon(), "e2", 2);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "read_export from node s1: more data than asked for");
  auto enough = remote->ReadExportBase64(soon(), "e3", 3);
  ASSERT_TRUE(enough) << enough.error().message();
  EXPECT_EQ(enough->Data, "QUJD");
  (void)l->Close();
  loop.join();
  // Cleared after the loop thread has ended, so the handler cannot be in use while it is replaced.
  l->onCall = nullptr;
}

TEST_F(MasterFixture, TheConfiguredPinInColonFormWorksAndAMismatchIsRefusedBeforeTheSecret) {
  LogCapture logs;
  test::FakeNode node("s2", {4096, 2}, {});
  // Short waits between connection attempts keep the retries after a refused certificate from
  // slowing the test.
  SlaveTiming fast;
  fast.firstWait = 50ms;
  fast.maxWait = 100ms;

  // A wrong pin: the handshake fails before any request, so no secret reaches the master.
  LinkConfig wrong = slaveConfig("s2");
  wrong.Cluster.MasterFingerprint = std::string(64, 'a');
  {
    Context c = Context::background().withCancel();
    std::jthread slave([&] { RunSlave(c, wrong, node, fast); });
    ASSERT_TRUE(logs.waitFor("master certificate " + fingerprint + " doesn't match the pinned " +
                             std::string(64, 'a')))
        << logs.all();
    // The thread is joined at the end of this block, so no further attempt can run while the
    // checks below look at the log, the table and the state directory.
    c.cancel();
  }
  EXPECT_EQ(logs.all().find("cluster: refused node"), std::string::npos);
  EXPECT_TRUE(host.remotes.empty());
  // A configured pin is not saved to the file. This also matters below, where the second slave
  // uses the same state directory.
  EXPECT_FALSE(fs::exists(wrong.StateDir + "/master.fingerprint"));

  // The pasted upper-case colon form of the right one.
  LinkConfig right = slaveConfig("s2");
  std::string colons;
  // Puts a colon between each pair of digits: 64 digits become 32 pairs with 31 colons, 95
  // characters in all before the outer spaces are added.
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (i > 0) colons += ':';
    colons += fingerprint.substr(i, 2);
  }
  for (auto& ch : colons) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  right.Cluster.MasterFingerprint = " " + colons + " ";
  Context c = Context::background().withCancel();
  std::jthread slave([&] { RunSlave(c, right, node, fast); });
  EXPECT_NE(host.waitOnline("s2"), nullptr) << logs.all();
  EXPECT_FALSE(fs::exists(right.StateDir + "/master.fingerprint"));
  c.cancel();
}

TEST_F(MasterFixture, AFileWrittenPinRefusesAnotherMaster) {
  LinkConfig sc = slaveConfig("s3");
  test::writeFile(sc.StateDir + "/master.fingerprint", std::string(64, 'b') + "\n");
  // No fingerprint is configured, so the pin comes from the file. The check hashes the bytes it is
  // given, so a plain string can stand for a certificate and no connection is needed.
  auto tls = pinnedTLS(sc);
  auto r = tls.verifyPeer("some certificate");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "master certificate " + fingerprintOf("some certificate") +
                                     " doesn't match the pinned " + std::string(64, 'b'));
  EXPECT_EQ(tls.verifyPeer("").error().message(), "master sent no certificate");
  EXPECT_TRUE(tls.tls13Only);
}

// The calls as the slave serves them, over an in-memory link.
class ServeCallTest : public testing::Test {
 protected:
  // Serves one call with params and returns the reply frame.
  frame serve(const std::string& method, const std::string& params) {
    auto [a, b] = test::msgPipe();
    auto l = link::newLink(a);
    frame f{"call", 7, method, params, "", "", ""};
    serveCall(Context::background(), *l, node, f, bridges);
    auto m = b->Read(soon());
    EXPECT_TRUE(m);
    auto r = decodeFrame(m ? *m : "");
    return r ? *r : frame{};
  }

  test::FakeNode node{"s1", {4096, 2}, {}};
  TaskGroup bridges;
};

TEST_F(ServeCallTest, ParametersAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string method;
    std::string params;
    std::string error;
  };
  // Missing fields read as empty or zero, so they fail the ordinary checks: poweroff without a
  // machine reports the name "", and finish_import without mb reports that it must be above zero.
  // Names that start well, such as "u-a/../../x", must be refused as a whole.
  Case cases[] = {
      {"launch_missiles", "{}", "unknown call \"launch_missiles\""},
      {"poweroff", R"({"machine":"../../etc/passwd"})",
       "unexpected machine name \"../../etc/passwd\""},
      {"poweroff", R"({"machine":"u-a/../../x"})", "unexpected machine name \"u-a/../../x\""},
      {"poweroff", "{}", "unexpected machine name \"\""},
      {"poweroff", R"({"machine":7})", "p.machine: not a string"},
      {"set_limits", R"({"machine":"u-a","size":{"MemoryMB":0,"CPUs":1}})",
       "p.size must have memory and CPUs above zero"},
      {"set_quota", R"({"machine":"u-a","drive":"/d1","mb":"1"})", "p.mb: not a 64-bit integer"},
      {"finish_import", R"({"id":"x"})", "p.mb must be above zero"},
      {"write_import", R"({"id":"x","data":"%%%%"})", "p.data: illegal base64 data"},
      {"start", R"({"machine":"u-a","size":"big"})", "p.size: not a JSON object"},
      {"start", R"({"machine":"c-/x","size":{"MemoryMB":1,"CPUs":1},"storage_max_mb":1})",
       "unexpected machine name \"c-/x\""},
      {"start", R"({"machine":"u-a","size":{"MemoryMB":1,"CPUs":1}})",
       "p.storage_max_mb must be above zero"},
      {"open_agent", R"({"machine":"..","secret":"s"})", "unexpected machine name \"..\""},
      {"poweroff", "not json", "p: not a JSON object"},
  };
  for (const auto& c : cases) {
    frame r = serve(c.method, c.params);
    EXPECT_EQ(r.Type, "reply");
    // The reply must repeat the ID of the call, since that is how the caller matches the two.
    EXPECT_EQ(r.ID, 7);
    EXPECT_EQ(r.Error, c.error) << c.method << " " << c.params;
    EXPECT_TRUE(r.Result.empty());
  }
  // The node records the actions it carries out, so an empty list shows that each case was stopped
  // before reaching it.
  EXPECT_TRUE(node.actions().empty());
}

TEST_F(ServeCallTest, RepliesCarryTheResult) {
  // A fraction of a CPU is allowed; the limit is that it must be above zero.
  frame ok = serve("set_limits", R"({"machine":"u-a","size":{"MemoryMB":512,"CPUs":0.5}})");
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Result, "");
  EXPECT_EQ(node.actions(), (std::vector<std::string>{"SetLimits u-a 512 0.5"}));
  // These parameters are valid, so the error comes from the node itself and must reach the caller
  // unchanged.
  frame failed = serve("export_home", R"({"machine":"u-a","drive":"/d1"})");
  // The fake has no home for u-a.
  EXPECT_EQ(failed.Error, "no home for u-a");
}

}  // namespace
}  // namespace qb
