#include "host/node.h"

#include <locale.h>
#include <wctype.h>

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace qb {

namespace {

using json = nlohmann::json;

json sizeJSON(Size s) {
  json j = json::object();
  j["MemoryMB"] = s.MemoryMB;
  // Whole CPU counts are written as integers ("1", not "1.0"), as the peers write them.
  if (std::trunc(s.CPUs) == s.CPUs && std::abs(s.CPUs) < 1e15) {
    j["CPUs"] = static_cast<int64_t>(s.CPUs);
  } else {
    j["CPUs"] = s.CPUs;
  }
  return j;
}

Size sizeFromJSON(const json& j) {
  return Size{j.at("MemoryMB").get<int64_t>(), j.at("CPUs").get<double>()};
}

// A list or map the peer sent as null reads as empty.
template <class T>
void getOptional(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Seconds from 0001-01-01 to 1970-01-01: Go's zero time, the wire's "no time".
constexpr int64_t kZeroTimeUnix = -62135596800;

// Days since 1970-01-01 of a proleptic Gregorian civil date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void encodeUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Unicode lower-casing from the C.UTF-8 locale's tables; invalid bytes stay as they are.
std::string toLower(std::string_view s) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (utf8 != locale_t{}) {
      encodeUTF8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)), out);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string formatRFC3339(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto micros = (t - secs).count();
  std::time_t tt = secs.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (micros != 0) {
    std::string frac = fmt::format("{:06}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::abs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

Result<Time> parseRFC3339(std::string_view text) {
  auto bad = [&] { return fail(errorf("parsing time {}: not RFC 3339", quote(text))); };
  size_t pos = 0;
  auto number = [&](size_t digits, int64_t& v) {
    if (pos + digits > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || (text[pos] != c && text[pos] != (c | 0x20))) return false;
    ++pos;
    return true;
  };
  int64_t y, mo, d, h, mi, s;
  if (!number(4, y) || !expect('-') || !number(2, mo) || !expect('-') || !number(2, d) ||
      !expect('T') || !number(2, h) || !expect(':') || !number(2, mi) || !expect(':') ||
      !number(2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits, ++pos;
    }
    if (digits == 0) return bad();
    for (size_t k = digits; k < 6; ++k) micros *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int64_t sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int64_t oh, om;
    if (!number(2, oh) || !expect(':') || !number(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  int64_t unix = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + s - offset;
  if (unix == kZeroTimeUnix && micros == 0) return Time{};
  return Time{std::chrono::seconds(unix) + std::chrono::microseconds(micros)};
}

void to_json(json& j, const DriveInfo& d) {
  j = json::object();
  j["path"] = d.Path;
  j["free_mb"] = d.FreeMB;
  j["reserve_mb"] = d.ReserveMB;
  j["homes_mb"] = d.HomesMB;
}

void from_json(const json& j, DriveInfo& d) {
  j.at("path").get_to(d.Path);
  j.at("free_mb").get_to(d.FreeMB);
  j.at("reserve_mb").get_to(d.ReserveMB);
  d.HomesMB.clear();
  getOptional(j, "homes_mb", d.HomesMB);
}

void to_json(json& j, const RunningMachine& m) {
  j = json::object();
  j["name"] = m.Name;
  j["since"] = formatRFC3339(m.Since);
}

void from_json(const json& j, RunningMachine& m) {
  j.at("name").get_to(m.Name);
  auto since = parseRFC3339(j.at("since").get<std::string>());
  if (!since) throw json::other_error::create(501, since.error().message(), &j);
  m.Since = *since;
}

void to_json(json& j, const NodeInfo& n) {
  j = json::object();
  j["name"] = n.Name;
  j["total"] = sizeJSON(n.Total);
  j["usable"] = sizeJSON(n.Usable);
  j["drives"] = n.Drives;
  j["running"] = n.Running;
}

void from_json(const json& j, NodeInfo& n) {
  j.at("name").get_to(n.Name);
  n.Total = sizeFromJSON(j.at("total"));
  n.Usable = sizeFromJSON(j.at("usable"));
  n.Drives.clear();
  n.Running.clear();
  getOptional(j, "drives", n.Drives);
  getOptional(j, "running", n.Running);
}

void to_json(json& j, const StartSpec& s) {
  j = json::object();
  j["machine"] = s.Machine;
  j["description"] = s.Description;
  j["secret"] = s.Secret;
  j["size"] = sizeJSON(s.Size);
  j["drive"] = s.Drive;
  j["storage_max_mb"] = s.StorageMaxMB;
  j["env"] = s.Env;
}

void from_json(const json& j, StartSpec& s) {
  j.at("machine").get_to(s.Machine);
  j.at("description").get_to(s.Description);
  j.at("secret").get_to(s.Secret);
  s.Size = sizeFromJSON(j.at("size"));
  j.at("drive").get_to(s.Drive);
  j.at("storage_max_mb").get_to(s.StorageMaxMB);
  s.Env.clear();
  getOptional(j, "env", s.Env);
}

Error nodeOffline(std::string node) {
  std::string msg = fmt::format("node {} is offline", node);
  return Error(std::move(msg), std::make_shared<NodeOfflineError>(std::move(node)));
}

Error nodeFull(std::string node) {
  std::string msg = fmt::format("node {} is full", node);
  return Error(std::move(msg), std::make_shared<NodeFullError>(std::move(node)));
}

std::string MachineName(std::string_view id, std::string_view kind) {
  return (kind == "channel" ? "c-" : "u-") + toLower(id);
}

bool ours(std::string_view name) {
  return name.starts_with("u-") || name.starts_with("c-");
}

Status checkMachine(std::string_view name) {
  if (!ours(name) || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return fail(errorf("unexpected machine name {}", quote(name)));
  }
  return {};
}

}  // namespace qb
