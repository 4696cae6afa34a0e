#include "state/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace qb {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;

namespace {

using Json = nlohmann::json;
// Records are encoded with their fields in a fixed order.
using OrderedJson = nlohmann::ordered_json;

// "open PATH: no such file or directory", the shape of a failed system call on a path.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errorf("{} {}: {}", op, path, text);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failed close can be reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// ---- Times: RFC 3339 with the local offset and up to nine fractional digits, zeros trimmed.

std::string formatTime(TimePoint t) {
  int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = secs;
  std::tm lt{};
  localtime_r(&tt, &lt);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", lt.tm_year + 1900,
                              lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  long offset = lt.tm_gmtoff;
  if (offset == 0) return s + "Z";
  char sign = offset < 0 ? '-' : '+';
  long minutes = std::labs(offset) / 60;
  return s + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

Result<TimePoint> parseTime(std::string_view s) {
  auto bad = [&] { return fail(errorf("parsing time {}: not an RFC 3339 time", quote(s))); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' ||
      !digits(14, 2, minute) || s[16] != ':' || !digits(17, 2, second)) {
    return bad();
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (s[i] == '.') {
    size_t start = ++i;
    int64_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  int oh = 0, om = 0;
  if (i + 1 == s.size() && s[i] == 'Z') {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2, oh) &&
             s[i + 3] == ':' && digits(i + 4, 2, om) && oh < 24 && om < 60) {
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                   std::chrono::day(day)};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  int64_t secs = std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  // Times are kept in nanoseconds since 1970, which reach from 1677 to 2262.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -limit || secs > limit) {
    return fail(errorf("parsing time {}: out of range", quote(s)));
  }
  return TimePoint(nanoseconds(secs * 1'000'000'000 + nanos));
}

// ---- Encoding: two-space indent, numbers as the shortest text that reads back (1, 0.25, 1e-7).

Result<std::string> formatFloat(double f) {
  if (!std::isfinite(f)) {
    return fail(errorf("json: unsupported value: {}", std::isnan(f) ? "NaN"
                                                      : f > 0       ? "+Inf"
                                                                    : "-Inf"));
  }
  double a = std::fabs(f);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // "1e-07" is written "1e-7".
  size_t n = s.size();
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0')
    s.erase(n - 2, 1);
  return s;
}

std::string encodeString(const std::string& s) {
  return OrderedJson(s).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

Status encode(std::string& out, const OrderedJson& v, int depth) {
  auto indent = [&](int d) { out.append(2 * static_cast<size_t>(d), ' '); };
  switch (v.type()) {
    case OrderedJson::value_t::object:
    case OrderedJson::value_t::array: {
      bool object = v.is_object();
      if (v.empty()) {
        out += object ? "{}" : "[]";
        return {};
      }
      out += object ? "{\n" : "[\n";
      size_t left = v.size();
      for (auto it = v.begin(); it != v.end(); ++it) {
        indent(depth + 1);
        if (object) out += encodeString(it.key()) + ": ";
        if (auto st = encode(out, *it, depth + 1); !st) return st;
        out += --left ? ",\n" : "\n";
      }
      indent(depth);
      out += object ? "}" : "]";
      return {};
    }
    case OrderedJson::value_t::number_float: {
      auto text = formatFloat(v.get<double>());
      if (!text) return fail(text.error());
      out += *text;
      return {};
    }
    case OrderedJson::value_t::string:
      out += encodeString(v.get_ref<const std::string&>());
      return {};
    default:
      out += v.dump();
      return {};
  }
}

OrderedJson sizeJson(const Size& s) {
  OrderedJson j = OrderedJson::object();
  j["MemoryMB"] = s.MemoryMB;
  j["CPUs"] = s.CPUs;
  return j;
}

OrderedJson ownerJson(const Owner& u) {
  OrderedJson j = OrderedJson::object();
  j["id"] = u.ID;
  j["kind"] = u.Kind;
  j["machine"] = u.Machine;
  j["secret"] = u.Secret;
  j["size"] = sizeJson(u.Size);
  j["last_active"] = formatTime(u.LastActive);
  if (!u.Node.empty()) j["node"] = u.Node;
  if (!u.Drive.empty()) j["drive"] = u.Drive;
  j["storage_min_mb"] = u.StorageMinMB;
  j["storage_max_mb"] = u.StorageMaxMB;
  if (u.IdleTimeout.count() != 0) j["idle_timeout"] = u.IdleTimeout.count();
  return j;
}

OrderedJson sessionJson(const Session& x) {
  OrderedJson j = OrderedJson::object();
  j["channel"] = x.Channel;
  j["thread_ts"] = x.ThreadTS;
  j["owner_id"] = x.OwnerID;
  j["acp_id"] = x.ACPID;
  j["title"] = x.Title;
  j["created_at"] = formatTime(x.CreatedAt);
  return j;
}

OrderedJson listJson(const SuperUserList& list) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [user, words] : list) j[user] = words;
  return j;
}

OrderedJson permissionsJson(const PermissionsConfig& p) {
  OrderedJson j = OrderedJson::object();
  j["managers"] = p.Managers;
  j["default"] = listJson(p.Default);
  j["channels"] = OrderedJson::object();
  for (const auto& [channel, list] : p.Channels) j["channels"][channel] = listJson(list);
  j["dm"] = OrderedJson::object();
  for (const auto& [action, on] : p.DM) j["dm"][action] = on;
  return j;
}

// ---- Decoding: a missing or null value leaves the field empty; a value of another type fails.

Error typeError(const Json& v, std::string_view want, const std::string& where) {
  return errorf("{}: cannot use {} as {}", where, v.type_name(), want);
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

Status decode(const Json* v, std::string& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_string()) return fail(typeError(*v, "a string", where));
  out = v->get<std::string>();
  return {};
}

Status decode(const Json* v, int64_t& out, const std::string& where) {
  if (!v) return {};
  bool fits = v->is_number_integer() &&
              !(v->is_number_unsigned() &&
                v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!fits) return fail(typeError(*v, "a 64-bit integer", where));
  out = v->get<int64_t>();
  return {};
}

Status decode(const Json* v, double& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_number()) return fail(typeError(*v, "a number", where));
  out = v->get<double>();
  return {};
}

Status decode(const Json* v, bool& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_boolean()) return fail(typeError(*v, "a boolean", where));
  out = v->get<bool>();
  return {};
}

Status decode(const Json* v, Duration& out, const std::string& where) {
  int64_t n = 0;
  if (auto st = decode(v, n, where); !st) return st;
  out = Duration(n);
  return {};
}

Status decode(const Json* v, TimePoint& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_string()) return fail(typeError(*v, "a time", where));
  auto t = parseTime(v->get_ref<const std::string&>());
  if (!t) return fail(Error::wrapping(where, t.error()));
  out = *t;
  return {};
}

Status decode(const Json* v, std::vector<std::string>& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_array()) return fail(typeError(*v, "a list", where));
  out.assign(v->size(), "");
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (auto st = decode(e.is_null() ? nullptr : &e, out[i], fmt::format("{}[{}]", where, i));
        !st) {
      return st;
    }
  }
  return {};
}

Status decode(const Json* v, Size& out, const std::string& where);
Status decode(const Json* v, Owner& out, const std::string& where);
Status decode(const Json* v, Session& out, const std::string& where);

template <class T>
Status decode(const Json* v, std::map<std::string, T>& out, const std::string& where) {
  if (!v) return {};
  if (!v->is_object()) return fail(typeError(*v, "an object", where));
  for (const auto& [key, value] : v->items()) {
    if (auto st = decode(value.is_null() ? nullptr : &value, out[key], where + "." + key); !st) {
      return st;
    }
  }
  return {};
}

Status requireObject(const Json* v, const std::string& where) {
  if (v && !v->is_object()) return fail(typeError(*v, "an object", where));
  return {};
}

// Decodes each named member of an object into its field, stopping at the first failure.
class Fields {
 public:
  Fields(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}
  template <class T>
  Fields& operator()(const char* key, T& field) {
    if (status_) status_ = decode(member(obj_, key), field, where_ + "." + key);
    return *this;
  }
  Status status() const { return status_; }

 private:
  const Json& obj_;
  std::string where_;
  Status status_;
};

Status decode(const Json* v, Size& out, const std::string& where) {
  if (!v) return {};
  if (auto st = requireObject(v, where); !st) return st;
  return Fields(*v, where)("MemoryMB", out.MemoryMB)("CPUs", out.CPUs).status();
}

Status decode(const Json* v, Owner& out, const std::string& where) {
  if (!v) return {};
  if (auto st = requireObject(v, where); !st) return st;
  return Fields(*v, where)("id", out.ID)("kind", out.Kind)("machine", out.Machine)(
             "secret", out.Secret)("size", out.Size)("last_active", out.LastActive)(
             "node", out.Node)("drive", out.Drive)("storage_min_mb", out.StorageMinMB)(
             "storage_max_mb", out.StorageMaxMB)("idle_timeout", out.IdleTimeout)
      .status();
}

Status decode(const Json* v, Session& out, const std::string& where) {
  if (!v) return {};
  if (auto st = requireObject(v, where); !st) return st;
  return Fields(*v, where)("channel", out.Channel)("thread_ts", out.ThreadTS)(
             "owner_id", out.OwnerID)("acp_id", out.ACPID)("title", out.Title)("created_at",
                                                                               out.CreatedAt)
      .status();
}

Status decode(const Json* v, PermissionsConfig& out, const std::string& where) {
  if (auto st = requireObject(v, where); !st) return st;
  return Fields(*v, where)("managers", out.Managers)("default", out.Default)(
             "channels", out.Channels)("dm", out.DM)
      .status();
}

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest is the useful part.
std::string parseMessage(const std::exception& e) {
  std::string_view what = e.what();
  if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
    what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// ---- Files

Status mkdirAll(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto s = mkdirAll(dir.parent_path()); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir", dir.string(), errno));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", name, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes a temporary file, flushes it to disk, renames it over path and flushes the folder, so
// the path holds either the old or the new complete text even across a power loss.
Status replaceFile(const fs::path& path, std::string_view data) {
  std::string tmp = path.string() + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(sysError("open", tmp, errno));
  // An earlier temporary file may carry other bits, and the umask may narrow these.
  if (::fchmod(fd.get(), 0600) != 0) return fail(sysError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), data, tmp); !st) return st;
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", tmp, errno));
  if (fd.close() != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(sysError("rename", tmp + " " + path.string(), errno));
  }
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return fail(sysError("open", dir.string(), errno));
  if (::fsync(dirFd.get()) != 0) return fail(sysError("sync", dir.string(), errno));
  return {};
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readIfExists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail(sysError("open", path.string(), errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", path.string(), errno));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string sessionKey(const std::string& channel, const std::string& threadTS) {
  return channel + "/" + threadTS;
}

Result<std::unique_ptr<Store>> OpenStore(const fs::path& path) {
  std::unique_ptr<Store> s(new Store(path));
  auto text = readIfExists(path);
  if (!text) return fail(text.error());
  if (!*text) {
    if (auto st = mkdirAll(path.parent_path()); !st) return fail(st.error());
    return s;
  }
  auto bad = [&](const Error& e) { return fail(wrap(e, "decoding {}", path.string())); };
  Json doc;
  try {
    doc = Json::parse(**text);
  } catch (const Json::exception& e) {
    return bad(Error(parseMessage(e)));
  }
  if (doc.is_null()) return s;
  if (!doc.is_object()) return bad(errorf("cannot use {} as an object", doc.type_name()));
  auto st = Fields(doc, "state")("owners", s->owners_)("sessions", s->sessions_).status();
  if (!st) return bad(st.error());
  if (const Json* p = member(doc, "permissions")) {
    if (auto pst = decode(p, s->permissions_.emplace(), "state.permissions"); !pst) {
      return bad(pst.error());
    }
  }
  return s;
}

Status Store::save() const {
  OrderedJson doc = OrderedJson::object();
  doc["owners"] = OrderedJson::object();
  for (const auto& [id, u] : owners_) doc["owners"][id] = ownerJson(u);
  doc["sessions"] = OrderedJson::object();
  for (const auto& [key, x] : sessions_) doc["sessions"][key] = sessionJson(x);
  if (permissions_) doc["permissions"] = permissionsJson(*permissions_);
  std::string text;
  if (auto st = encode(text, doc, 0); !st) return st;
  return replaceFile(path_, text);
}

template <class F>
Status Store::change(const std::string& id, F&& f) {
  std::lock_guard lock(mu_);
  auto it = owners_.find(id);
  if (it == owners_.end()) return {};
  f(it->second);
  return save();
}

std::optional<Owner> Store::Owner(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(id);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

Status Store::PutOwner(const qb::Owner& u) {
  std::lock_guard lock(mu_);
  owners_[u.ID] = u;
  return save();
}

Status Store::Touch(const std::string& id) {
  return change(id, [](qb::Owner& u) { u.LastActive = std::chrono::system_clock::now(); });
}

Status Store::SetSize(const std::string& id, qb::Size size) {
  return change(id, [&](qb::Owner& u) { u.Size = size; });
}

Status Store::SetStorage(const std::string& id, int64_t minMB, int64_t maxMB) {
  return change(id, [&](qb::Owner& u) {
    u.StorageMinMB = minMB;
    u.StorageMaxMB = maxMB;
  });
}

Status Store::SetPlacement(const std::string& id, const std::string& node,
                           const std::string& drive) {
  return change(id, [&](qb::Owner& u) {
    u.Node = node;
    u.Drive = drive;
  });
}

Status Store::SetIdleTimeout(const std::string& id, Duration d) {
  return change(id, [&](qb::Owner& u) { u.IdleTimeout = d; });
}

std::vector<Owner> Store::Owners() const {
  std::lock_guard lock(mu_);
  std::vector<qb::Owner> out;
  out.reserve(owners_.size());
  for (const auto& [id, u] : owners_) out.push_back(u);
  return out;
}

std::optional<Session> Store::Session(const std::string& channel,
                                      const std::string& threadTS) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sessionKey(channel, threadTS));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

Status Store::AddSession(const qb::Session& x) {
  std::lock_guard lock(mu_);
  sessions_[sessionKey(x.Channel, x.ThreadTS)] = x;
  return save();
}

std::vector<Session> Store::Sessions(const std::string& ownerID, int limit) const {
  std::lock_guard lock(mu_);
  std::vector<qb::Session> out;
  for (const auto& [key, x] : sessions_) {
    if (x.OwnerID == ownerID) out.push_back(x);
  }
  std::sort(out.begin(), out.end(),
            [](const qb::Session& a, const qb::Session& b) { return a.CreatedAt > b.CreatedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

Status Store::DeleteSessions(const std::string& ownerID) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.OwnerID == ownerID; });
  return save();
}

Result<bool> Store::SeedPermissions(const PermissionsConfig& initial) {
  std::lock_guard lock(mu_);
  if (permissions_) return false;
  permissions_ = initial.clone();
  if (auto st = save(); !st) return fail(st.error());
  return true;
}

PermissionsConfig Store::Permissions() const {
  std::lock_guard lock(mu_);
  return permissions_ ? permissions_->clone() : PermissionsConfig{};
}

}  // namespace qb
