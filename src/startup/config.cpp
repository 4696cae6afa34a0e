/*
 * Turns a TOML file and the environment into a checked Config for the master or slave mode, and
 * cuts smaller configs out of it for the host, the link and the scheduling. LoadConfig keeps a
 * fixed order: decodeFile has a Decoder write the file's values over the defaults, environment
 * variables then replace or fill in some of them, and the checks run last, so they judge the
 * values that will be used. The storage and drive checks also write parsed megabyte numbers back
 * into the Config. Failures travel as Status or Result, and the first failing step ends the load.
 */
#include "startup/config.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <toml++/toml.h>

#include "platform/duration.h"
#include "platform/fs.h"
#include "platform/text.h"

namespace qb {

namespace {

std::string_view typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    // TOML's date, time and date-time types all end up here.
    default:
      return "a date or time";
  }
}

// Copies the file's values over the defaults, key by key; the first value of a wrong type stops
// it with a message naming the key and its line.
class Decoder {
 public:
  // To be asked once config() has run, since config() itself returns nothing.
  const std::optional<Error>& error() const { return err_; }

  // A key that is absent leaves what c already holds. Keys not looked up here are ignored without
  // an error, so a misspelt name silently keeps the default.
  void config(const toml::table& t, Config& c) {
    if (auto* s = table(t, "slack", "slack")) {
      text(*s, "app_token", "slack.app_token", c.Slack.AppToken);
      text(*s, "bot_token", "slack.bot_token", c.Slack.BotToken);
    }
    text(t, "system", "system", c.System);
    text(t, "machines_dir", "machines_dir", c.MachinesDir);
    text(t, "state_dir", "state_dir", c.StateDir);
    duration(t, "idle_timeout", c.IdleTimeout);
    duration(t, "max_idle_timeout", c.MaxIdleTimeout);
    boolean(t, "allow_indefinite", "allow_indefinite", c.AllowIndefinite);
    duration(t, "boot_timeout", c.BootTimeout);
    text(t, "agent_cwd", "agent_cwd", c.AgentCwd);
    if (auto* env = table(t, "agent_env", "agent_env")) {
      for (auto& [k, v] : *env) {
        std::string key(k.str());
        // Indexing AgentEnv creates the variable's entry, which text then fills through the
        // reference.
        text(*env, key, "agent_env." + key, c.AgentEnv[key]);
      }
    }
    texts(t, "ro_binds", "ro_binds", c.ROBinds);
    texts(t, "rw_binds", "rw_binds", c.RWBinds);
    size(t, "container", c.Container);
    size(t, "max_container", c.MaxContainer);
    size(t, "host_reserve", c.HostReserve);
    if (auto* s = table(t, "storage", "storage")) {
      text(*s, "min", "storage.min", c.Storage.Min);
      text(*s, "max", "storage.max", c.Storage.Max);
      text(*s, "limit", "storage.limit", c.Storage.Limit);
    }
    drives(t, c.Drives);
    if (auto* s = table(t, "cluster", "cluster")) {
      text(*s, "name", "cluster.name", c.Cluster.Name);
      text(*s, "secret", "cluster.secret", c.Cluster.Secret);
      text(*s, "listen", "cluster.listen", c.Cluster.Listen);
      text(*s, "master", "cluster.master", c.Cluster.Master);
      text(*s, "master_fingerprint", "cluster.master_fingerprint", c.Cluster.MasterFingerprint);
    }
    if (auto* p = table(t, "permissions", "permissions")) permissions(*p, c.Permissions);
    if (auto* m = table(t, "metrics", "metrics")) {
      address(*m, "listen", "metrics.listen", c.Metrics.Listen);
    }
  }

 private:
  // The node under key, or null when it is absent or an earlier value failed.
  const toml::node* find(const toml::table& t, std::string_view key) {
    if (err_) return nullptr;
    return t.get(key);
  }

  void wrongType(const toml::node& n, const std::string& name, std::string_view want) {
    err_ = errorf("toml: line {}: {}: expected {}, found {}", n.source().begin.line, name, want,
                  typeName(n.type()));
  }

  // Null means absent, of the wrong type, or an earlier failure. Callers skip the section in each
  // case, and err_ tells a failure from an absent key.
  const toml::table* table(const toml::table& t, std::string_view key, const std::string& name) {
    auto* n = find(t, key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) {
      wrongType(*n, name, "a table");
      return nullptr;
    }
    return n->as_table();
  }

  void text(const toml::table& t, std::string_view key, const std::string& name, std::string& out) {
    auto* n = find(t, key);
    if (n == nullptr) return;
    if (auto* v = n->as_string()) {
      out = v->get();
    } else {
      wrongType(*n, name, "a string");
    }
  }

  // "host:port" with an explicit host (an IPv6 one in brackets), or empty. The value is never
  // quoted back: the message names the key and its line.
  void address(const toml::table& t, std::string_view key, const std::string& name,
               std::string& out) {
    // Read into a local first, so that out keeps its old value until the address has passed the
    // checks.
    std::string value;
    text(t, key, name, value);
    if (err_ || value.empty()) return;
    auto colon = value.rfind(':');
    // The last colon splits host from port, so the colons inside an IPv6 host do no harm. The
    // limit of five characters keeps the number within an int for std::stoi below: 99999 still
    // parses and is then refused for being over 65535.
    bool ok = colon != std::string::npos && colon > 0 && colon + 1 < value.size() &&
              value.size() - colon - 1 <= 5;
    if (ok) {
      std::string_view host(value.data(), colon), port(value.data() + colon + 1);
      ok = std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
           std::stoi(std::string(port)) <= 65535;
      // "[::1]:9464" splits into the host "[::1]" and the port 9464 and passes. "::1:9464" leaves
      // the host "::1", whose colons are refused without brackets, because it would be unclear
      // where the port starts.
      bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() > 2;
      ok = ok && (bracketed || host.find_first_of(":[] /") == std::string_view::npos);
    }
    if (!ok) {
      err_ = errorf("toml: line {}: {}: expected an address with a host and a port, such as {}",
                    t.get(key)->source().begin.line, name, "127.0.0.1:9464");
      return;
    }
    out = std::move(value);
  }

  void texts(const toml::table& t, std::string_view key, const std::string& name,
             std::vector<std::string>& out) {
    auto* n = find(t, key);
    if (n == nullptr) return;
    auto* a = n->as_array();
    if (a == nullptr) return wrongType(*n, name, "an array of strings");
    // Collected aside, so that a wrong item leaves out untouched. A good array replaces the
    // earlier list as a whole instead of adding to it, and an empty one clears it.
    std::vector<std::string> values;
    for (auto& item : *a) {
      auto* v = item.as_string();
      if (v == nullptr) return wrongType(item, name, "a string");
      values.push_back(v->get());
    }
    out = std::move(values);
  }

  void boolean(const toml::table& t, std::string_view key, const std::string& name, bool& out) {
    auto* n = find(t, key);
    if (n == nullptr) return;
    if (auto* v = n->as_boolean()) {
      out = v->get();
    } else {
      wrongType(*n, name, "a boolean");
    }
  }

  // A duration text such as "1h30m", or an integer number of nanoseconds.
  void duration(const toml::table& t, std::string_view key, Duration& out) {
    auto* n = find(t, key);
    if (n == nullptr) return;
    if (auto* i = n->as_integer()) {
      out = Duration(i->get());
    } else if (auto* s = n->as_string()) {
      auto d = parseDuration(s->get());
      if (!d) {
        err_ = wrap(d.error(), "toml: line {}: {}", n->source().begin.line, key);
        return;
      }
      out = *d;
    } else {
      wrongType(*n, std::string(key), "a duration");
    }
  }

  void size(const toml::table& t, std::string_view key, Size& out) {
    std::string name(key);
    auto* s = table(t, key, name);
    if (s == nullptr) return;
    // The two fields are independent: a table with only cpus keeps the memory already in out.
    if (auto* n = find(*s, "memory_mb")) {
      if (auto* v = n->as_integer()) {
        out.MemoryMB = v->get();
      } else {
        return wrongType(*n, name + ".memory_mb", "an integer");
      }
    }
    if (auto* n = find(*s, "cpus")) {
      // TOML keeps integers and floats apart, so cpus = 2 is not a floating-point node and needs
      // the second branch, while cpus = 1.5 takes this one.
      if (auto* f = n->as_floating_point()) {
        out.CPUs = f->get();
      } else if (auto* i = n->as_integer()) {
        out.CPUs = static_cast<double>(i->get());
      } else {
        wrongType(*n, name + ".cpus", "a number");
      }
    }
  }

  void drives(const toml::table& t, std::vector<DriveConfig>& out) {
    auto* n = find(t, "drives");
    if (n == nullptr) return;
    auto* a = n->as_array();
    if (a == nullptr) return wrongType(*n, "drives", "an array of tables");
    std::vector<DriveConfig> list;
    // Counted by index because the messages name entries from zero, as checkDrives does too: the
    // second entry's path is "drives[1].path".
    for (size_t i = 0; i < a->size(); ++i) {
      auto* d = (*a)[i].as_table();
      std::string name = fmt::format("drives[{}]", i);
      if (d == nullptr) return wrongType((*a)[i], name, "a table");
      DriveConfig drive;
      text(*d, "path", name + ".path", drive.Path);
      text(*d, "reserve", name + ".reserve", drive.Reserve);
      list.push_back(std::move(drive));
    }
    out = std::move(list);
  }

  void userGrants(const toml::table& t, const std::string& name, SuperUserList& out) {
    for (auto& [k, v] : t) {
      std::string user(k.str());
      // Indexing creates the user's entry before the array is read, so a user with an empty array
      // is still present, with an empty list.
      texts(t, user, name + "." + user, out[user]);
    }
  }

  void permissions(const toml::table& t, PermissionsConfig& p) {
    texts(t, "managers", "permissions.managers", p.Managers);
    if (auto* d = table(t, "default", "permissions.default")) {
      userGrants(*d, "permissions.default", p.Default);
    }
    if (auto* channels = table(t, "channels", "permissions.channels")) {
      for (auto& [k, v] : *channels) {
        std::string channel(k.str()), name = "permissions.channels." + channel;
        // Looked up again through table() to get its type check and message. The channel's entry
        // is created only once its value is known to be a table.
        if (auto* c = table(*channels, channel, name)) userGrants(*c, name, p.Channels[channel]);
      }
    }
    if (auto* dm = table(t, "dm", "permissions.dm")) {
      for (auto& [k, v] : *dm) {
        std::string action(k.str());
        // Only a starting value: boolean() either overwrites it or records an error, and then
        // decodeFile refuses the whole file.
        bool on = true;
        boolean(*dm, action, "permissions.dm." + action, on);
        p.DM[action] = on;
      }
    }
  }

  // Once this is set, find() returns null, so the remaining lookups do nothing and config() needs
  // no check between its reads.
  std::optional<Error> err_;
};

// The values go straight into c, so after a failure c may be half filled and must be dropped, as
// LoadConfig does.
Status decodeFile(const std::string& path, Config& c) {
  auto data = readFile(path);
  if (!data) return fail(data.error());
  toml::table doc;
  // The parser reports bad syntax by throwing; it is turned into a Status here like the other
  // failures.
  try {
    doc = toml::parse(*data, path);
  } catch (const toml::parse_error& e) {
    return fail(errorf("toml: line {} column {}: {}", e.source().begin.line,
                       e.source().begin.column, e.description()));
  }
  Decoder d;
  d.config(doc, c);
  if (d.error()) return fail(*d.error());
  return {};
}

// A variable that is set but empty counts as unset, so it cannot blank a value from the file.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces $NAME and ${NAME} with the variable's value (unset: empty); any other dollar sign
// stays as it is.
std::string expandEnv(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$') {
      out += s[i++];
      continue;
    }
    size_t start = i + 1, end = start;
    bool braced = start < s.size() && s[start] == '{';
    // Steps over the brace, so that start and end enclose only the name.
    if (braced) ++start, end = start;
    while (end < s.size() && nameChar(s[end])) ++end;
    bool closed = !braced || (end < s.size() && s[end] == '}');
    // With no name or no closing brace, only the dollar sign is copied and the scan goes on right
    // after it: "${A" and "$/x" come out unchanged, and "$$A" gives a dollar sign followed by the
    // value of A.
    if (end == start || !closed) {
      out += s[i++];
      continue;
    }
    // The value is appended without being scanned again, so a dollar sign inside it stays as it
    // is.
    const char* v = std::getenv(std::string(s.substr(start, end - start)).c_str());
    if (v != nullptr) out += v;
    i = braced ? end + 1 : end;
  }
  return out;
}

std::string hostName() {
  // Zero-filled and passed as one byte shorter, so that a name cut to fit still ends in a zero
  // byte.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The shortest lexically equal form of a full path: no repeated slashes, no "." or ".."
// elements, no trailing slash.
std::string cleanPath(std::string_view p) {
  // "/a//b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c". The work is on the
  // text alone: symbolic links are not resolved.
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // A ".." at the root has nothing to drop and is ignored, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto part : parts) out += "/" + std::string(part);
  return out.empty() ? "/" : out;
}

// Keeps MinStorageMB <= min <= max <= limit, where equal values pass. The comparisons use
// megabytes, while the messages quote the texts as configured: a max of 20G with a limit of 10G
// fails as "storage.max (20G) can't be more than storage.limit (10G)".
Status checkStorage(Config& c) {
  StorageConfig& s = c.Storage;
  auto minMB = parseSizeMB(s.Min);
  if (!minMB) return fail(wrap(minMB.error(), "storage.min"));
  auto maxMB = parseSizeMB(s.Max);
  if (!maxMB) return fail(wrap(maxMB.error(), "storage.max"));
  auto limitMB = parseSizeMB(s.Limit);
  if (!limitMB) return fail(wrap(limitMB.error(), "storage.limit"));
  s.MinMB = *minMB, s.MaxMB = *maxMB, s.LimitMB = *limitMB;
  if (s.MinMB < MinStorageMB) {
    return fail(errorf("storage.min must be at least {}", formatMB(MinStorageMB)));
  }
  if (s.MaxMB < s.MinMB) {
    return fail(errorf("storage.min ({}) can't be more than storage.max ({})", s.Min, s.Max));
  }
  if (s.LimitMB < s.MaxMB) {
    return fail(errorf("storage.max ({}) can't be more than storage.limit ({})", s.Max, s.Limit));
  }
  return {};
}

Status checkDrives(std::vector<DriveConfig>& drives) {
  if (drives.empty()) {
    return fail(Error("add at least one [[drives]] entry (a folder on a btrfs drive)"));
  }
  for (size_t i = 0; i < drives.size(); ++i) {
    DriveConfig& d = drives[i];
    if (!d.Path.starts_with('/')) return fail(errorf("drives[{}].path must be a full path", i));
    // Cleaned before the comparison, so that "/data/" and "/data" count as the same drive. The
    // earlier entries were cleaned in their own rounds.
    d.Path = cleanPath(d.Path);
    for (size_t k = 0; k < i; ++k) {
      if (drives[k].Path == d.Path) return fail(errorf("drive {} is listed twice", d.Path));
    }
    // A reserve left out gets a text that parseSizeMB can read, and so takes the same path as a
    // configured one.
    if (d.Reserve.empty()) d.Reserve = "0G";
    auto mb = parseSizeMB(d.Reserve);
    if (!mb) return fail(wrap(mb.error(), "drive {} reserve", d.Path));
    d.ReserveMB = *mb;
  }
  return {};
}

Status checkMode(const Config& c, std::string_view mode) {
  if (mode != "master" && mode != "slave") {
    return fail(errorf("mode must be {} or {}", quote("master"), quote("slave")));
  }
  if (mode == "master") {
    if (c.Slack.AppToken.empty() || c.Slack.BotToken.empty()) {
      return fail(Error("slack app_token and bot_token are required"));
    }
    if (auto st = c.Permissions.validate(); !st) return st;
  } else if (!c.Cluster.Master.starts_with("wss://")) {
    return fail(
        Error("cluster.master must be the master's address, like wss://master.example.com:7946"));
  }
  // A master that does not listen runs alone and needs no secret; a slave needs one in every case.
  // The length is counted in bytes.
  bool clustered = mode == "slave" || !c.Cluster.Listen.empty();
  if (clustered && c.Cluster.Secret.size() < 16) {
    return fail(Error("cluster.secret must be at least 16 characters, and the same on every node"));
  }
  return {};
}

Status checkRest(const Config& c) {
  if (c.Cluster.Name.empty()) return fail(Error("cluster.name is required"));
  if (c.System.empty()) return fail(Error("system (the NixOS build) is required"));
  // Written as "not above zero" because a TOML float may be nan: nan <= 0 is false and would let
  // it through, while !(nan > 0) refuses it.
  if (!(c.Container.MemoryMB > 0) || !(c.Container.CPUs > 0)) {
    return fail(Error("container memory_mb and cpus must be above zero"));
  }
  if (c.IdleTimeout <= Duration::zero()) return fail(Error("idle_timeout must be above zero"));
  if (!Fits(c.Container, c.MaxContainer)) {
    return fail(Error("max_container must be at least as big as container"));
  }
  return {};
}

}  // namespace

// The mode decides only which checks apply; the file is read the same way for both.
Result<Config> LoadConfig(const std::string& path, std::string_view mode) {
  Config c;
  if (auto st = decodeFile(path, c); !st) return fail(wrap(st.error(), "reading {}", path));
  c.Slack.AppToken = envOr("SLACK_APP_TOKEN", c.Slack.AppToken);
  c.Slack.BotToken = envOr("SLACK_BOT_TOKEN", c.Slack.BotToken);
  // Must come after decoding and changes only the values, not the variable names. The Slack tokens
  // are not expanded: they come from their own variables or literally from the file.
  for (auto& [k, v] : c.AgentEnv) v = expandEnv(v);
  // Only the file's text is expanded; CLUSTER_SECRET is taken as it is, dollar signs included.
  c.Cluster.Secret = envOr("CLUSTER_SECRET", expandEnv(c.Cluster.Secret));
  // If the host name cannot be read either, the name stays empty and checkRest refuses it.
  if (c.Cluster.Name.empty()) c.Cluster.Name = hostName();
  // This and the drive check take c by a mutable reference: they fill in the megabyte fields and
  // clean the paths, so a Config that skipped them lacks these values.
  if (auto st = checkStorage(c); !st) return fail(st.error());
  if (auto st = checkDrives(c.Drives); !st) return fail(st.error());
  if (auto st = checkMode(c, mode); !st) return fail(st.error());
  if (auto st = checkRest(c); !st) return fail(st.error());
  return c;
}

// The values are matched by position. Several neighbours are plain strings, such as MachinesDir
// and StateDir, so swapping two of them would still compile.
HostConfig hostConfig(const Config& c) {
  return {c.Cluster.Name, c.System,  c.MachinesDir, c.StateDir, c.BootTimeout,
          c.ROBinds,      c.RWBinds, c.HostReserve, c.Drives};
}

LinkConfig linkConfig(const Config& c) {
  return {c.Cluster, c.StateDir};
}

// Positional as well: Container and MaxContainer have the same type, so their order matters. The
// link's config is nested inside, built by the same function that serves it on its own.
SchedulingConfig schedulingConfig(const Config& c) {
  return {c.Container, c.MaxContainer, c.Storage, c.AgentEnv, linkConfig(c)};
}

}  // namespace qb
