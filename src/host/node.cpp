#include "host/node.h"

#include <locale.h>
#include <wctype.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/transfer.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qb {

namespace {

using json = nlohmann::json;

// The shared Size writer's text; a CPU count that is not finite reads back as null.
json sizeJSON(Size s) {
  std::string text;
  JsonWriter w(text);
  writeJSON(w, s);
  return json::parse(text);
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
      encodeUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string formatRFC3339(Time t) {
  return formatTime(TimePoint(t), TimeForm::Micro);
}

Result<Time> parseRFC3339(std::string_view text) {
  auto t = parseTime(text, TimeForm::Micro);
  if (!t) return fail(t.error());
  return std::chrono::floor<std::chrono::microseconds>(*t);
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
  // ":" separates source and target in nspawn's bind options.
  if (!ours(name) || name.find_first_of("/:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return fail(errorf("unexpected machine name {}", quote(name)));
  }
  return {};
}

Result<int64_t> copyExport(const Context& ctx, Node& src, const std::string& exp, Node& dst,
                           const std::string& imp, const std::function<void(int64_t)>& onChunk) {
  // The next chunk is read while the current one is written, in order; at most three are held
  // at once (one being read, one queued, one being written).
  ChunkQueue<Result<ExportChunk>> ahead(1);
  const Context reading = ctx.withCancel();
  std::jthread reader([&] {
    for (;;) {
      auto c = src.ReadExport(reading, exp, transferChunk);
      bool last = !c || c->End;
      if (!ahead.put(reading, std::move(c)) || last) return;
    }
  });
  // Declared after the reader, so that it is cancelled before being joined on every way out.
  struct StopReading {
    const Context& c;
    ~StopReading() { c.cancel(); }
  } stop{reading};

  int64_t total = 0;
  for (;;) {
    auto chunk = ahead.take(ctx);
    if (!chunk) return fail(ctx.err());
    if (!*chunk) return fail(chunk->error());
    const ExportChunk& c = **chunk;
    if (!c.Data.empty()) {
      if (auto st = dst.WriteImport(ctx, imp, c.Data); !st) return fail(st.error());
      total += static_cast<int64_t>(c.Data.size());
      if (onChunk) onChunk(total);
    }
    if (c.End) break;
  }
  if (auto st = dst.EndReceive(ctx, imp); !st) return fail(st.error());
  return total;
}

}  // namespace qb
