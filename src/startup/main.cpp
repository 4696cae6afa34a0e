// The quaybox entry point: options, configuration, then the chosen mode until a signal ends it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "chat/bot.h"
#include "cluster/slave.h"
#include "host/local.h"
#include "platform/context.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "scheduling/manager.h"
#include "startup/config.h"
#include "startup/endpoint.h"
#include "state/store.h"

namespace qb {
namespace {

struct Options {
  std::string config = "/etc/quaybox/config.toml";
  std::string mode = "master";
};

// The member pointer lets one table drive both the parser and the help text, so a new string
// option needs a field in Options and a row in kOptions.
struct OptionSpec {
  std::string_view name;
  std::string Options::*field;
  std::string_view help;
};

constexpr OptionSpec kOptions[] = {
    {"config", &Options::config, "path to the config file"},
    {"mode", &Options::mode, "master (runs the Slack bot) or slave (runs containers for a master)"},
};

void printUsage() {
  Options defaults;
  std::string text = "Usage of quaybox:\n";
  for (auto& o : kOptions) {
    text += fmt::format("  -{} string\n    \t{} (default {})\n", o.name, o.help,
                        quote(defaults.*o.field));
  }
  std::fputs(text.c_str(), stderr);
}

[[noreturn]] void usageError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  printUsage();
  std::exit(2);
}

// One or two dashes, then the name; the value after "=" or in the next argument. Stops at the
// first argument that is not an option (or after "--").
Options parseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // "-mode" and "--mode" both give "mode"; "---mode" leaves "-mode", which is refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usageError(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits: "-config=a=b" yields the value "a=b", and "-config=" an empty
    // value, which counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = nullptr;
    for (auto& o : kOptions) {
      if (o.name == name) spec = &o;
    }
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        printUsage();
        std::exit(0);
      }
      usageError(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      if (i + 1 >= argc) usageError(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even with a dash: "-config -mode slave" sets
      // config to "-mode" and then stops at "slave".
      value = argv[++i];
    }
    opts.*spec->field = std::string(*value);
  }
  return opts;
}

Config loadConfig(const Options& opts) {
  auto cfg = LoadConfig(opts.config, opts.mode);
  if (!cfg) fatal(cfg.error().message());
  return std::move(*cfg);
}

// Every link, agent bridge, child pipe and client holds descriptors; the soft limit many systems
// start with (1024) runs out long before memory does.
void raiseFileLimit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t was = lim.rlim_cur;
  // Raising the soft limit to the hard one needs no privilege; a failure is only logged and the
  // start goes on.
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logf("warning: raising the open files limit from {}: {}", was, std::strerror(errno));
  }
}

void warnIfNotRoot() {
  if (geteuid() != 0) logf("warning: not running as root; starting containers will fail");
}

// While alive, SIGINT and SIGTERM cancel the context instead of ending the process. The handler
// only writes to a pipe; a watcher thread does the cancelling.
class SignalCancel {
 public:
  explicit SignalCancel(const Context& ctx) {
    // The handler must never block, even on a pipe full of unread signals.
    if (pipe2(fds_, O_CLOEXEC) != 0 || fcntl(fds_[1], F_SETFL, O_NONBLOCK) != 0) {
      fatal("signals: creating a pipe failed");
    }
    // Set before the handler is installed, since onSignal writes to this descriptor.
    wakeFd = fds_[1];
    watcher_ = std::thread([this, ctx] {
      for (;;) {
        char sig;
        ssize_t n = read(fds_[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        // A zero byte is the destructor's order to stop; the handler sends 1. After a cancel the
        // loop reads on, so later signals are drained from the pipe too.
        if (n != 1 || sig == 0) return;
        ctx.cancel();
      }
    });
    setHandler(onSignal);
  }

  // Restores the default handling of the signals.
  ~SignalCancel() {
    // The default handling returns first, so later signals no longer reach wakeFd, whose
    // descriptor is closed below.
    setHandler(SIG_DFL);
    char stop = 0;
    // The write end doesn't block, so a full pipe gives EAGAIN; retrying until the watcher has
    // made room matters because join would wait forever without the stop byte.
    while (write(fds_[1], &stop, 1) != 1 && (errno == EINTR || errno == EAGAIN)) {
    }
    watcher_.join();
    close(fds_[0]);
    close(fds_[1]);
  }

  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

 private:
  // Static because a signal handler gets no object, so only one instance may be alive at a time.
  static inline volatile sig_atomic_t wakeFd = -1;

  static void onSignal(int) {
    // write may change errno, which the interrupted code could be about to read.
    int saved = errno;
    char sig = 1;
    (void)!write(wakeFd, &sig, 1);
    errno = saved;
  }

  static void setHandler(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    // SA_RESTART lets many interrupted system calls resume by themselves, so code elsewhere learns
    // of the signal through the context rather than EINTR.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }

  int fds_[2] = {-1, -1};
  std::thread watcher_;
};

std::unique_ptr<Local> buildLocal(const Config& cfg) {
  auto local = NewLocal(hostConfig(cfg));
  if (!local) fatal(local.error().message());
  const Capacity& cap = (*local)->capacity();
  logf("node {}: {} total, {} for containers", (*local)->Name(), cap.Total, cap.Usable);
  return std::move(*local);
}

// The admin's endpoint when [metrics] listen is set, served until ctx ends; its thread must
// end before what ready reads goes.
std::jthread serveMetrics(const Context& ctx, const Config& cfg, ReadyCheck ready) {
  // A default jthread has no thread to join, so callers needn't tell the two cases apart.
  if (cfg.Metrics.Listen.empty()) return {};
  auto ep = MetricsEndpoint::Listen(cfg.Metrics.Listen, std::move(ready));
  if (!ep) fatal(ep.error().message());
  logf("metrics: serving on http://{}", (*ep)->Address());
  // The closure owns the endpoint and keeps it alive while Serve runs. Failing to bind ended the
  // start above; an error while serving is only logged.
  return std::jthread([ep = std::shared_ptr<MetricsEndpoint>(std::move(*ep)), ctx] {
    if (auto st = ep->Serve(ctx); !st) logf("metrics: {}", st.error());
  });
}

void runSlave(const Context& ctx, const Config& cfg, Node& local) {
  auto metrics = serveMetrics(ctx, cfg, []() -> std::optional<std::string> {
    if (!MasterLinkUp()) return "cluster: the link to the master is down";
    return std::nullopt;
  });
  RunSlave(ctx, linkConfig(cfg), local);
}

std::unique_ptr<Store> openState(const Config& cfg) {
  auto store = OpenStore(std::filesystem::path(cfg.StateDir) / "state.json");
  if (!store) fatal(store.error().message());
  // Seeding a fresh state returns after the file is saved, so a failed write stops the start here;
  // saved permissions win and nothing is written.
  auto seeded = (*store)->SeedPermissions(cfg.Permissions);
  if (!seeded) fatal(seeded.error().message());
  if (!*seeded) {
    logf("permissions: using the saved ones; [permissions] in the config only seeds a fresh state");
  }
  return std::move(*store);
}

// The order of the locals matters, as they are destroyed in reverse: the metrics thread is joined
// before the bot and store its check reads go, and the cluster thread before the manager it uses.
void runMaster(const Context& ctx, std::shared_ptr<const Config> cfg, std::shared_ptr<Node> local) {
  auto store = openState(*cfg);
  bool listen = !cfg->Cluster.Listen.empty();
  Manager manager(std::make_shared<const SchedulingConfig>(schedulingConfig(*cfg)), *store,
                  std::move(local));
  const char* apiURL = std::getenv("SLACK_API_URL");
  auto bot = Bot::NewBot(cfg, *store, manager,
                         apiURL != nullptr && *apiURL != 0 ? apiURL : "https://slack.com/api/");
  if (!bot) fatal(bot.error().message());
  std::jthread cluster;
  if (listen) {
    cluster = std::jthread([&manager, ctx] {
      if (auto st = manager.ServeCluster(ctx); !st) fatal(fmt::format("cluster: {}", st.error()));
    });
  }
  Bot& b = **bot;
  auto metrics = serveMetrics(ctx, *cfg, [&b, &store]() -> std::optional<std::string> {
    if (!b.SlackConnected()) return "slack: the Socket Mode connection is down";
    if (auto st = store->CanSave(); !st) return fmt::format("state file: {}", st.error());
    return std::nullopt;
  });
  logf("connected to Slack, waiting for messages");
  auto st = (*bot)->Run(ctx);
  // An error after ctx has ended is taken as part of the shutdown, so the process still exits with
  // 0.
  if (!st && !ctx.done()) fatal(st.error().message());
}

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
  using namespace qb;
  keepLargeBuffers();
  Options opts = parseOptions(argc, argv);
  auto cfg = std::make_shared<const Config>(loadConfig(opts));
  warnIfNotRoot();
  raiseFileLimit();
  // Built before SignalCancel exists, so a signal during the start ends the process in the default
  // way.
  auto local = buildLocal(*cfg);
  Context root = Context::background().withCancel();
  {
    SignalCancel signals(root);
    if (opts.mode == "slave") {
      // The slave only borrows the node, which main still owns; the master takes it over.
      runSlave(root, *cfg, *local);
    } else {
      runMaster(root, cfg, std::move(local));
    }
  }
  return 0;
}
