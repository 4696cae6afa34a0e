#include "state/store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/metrics.h"

namespace qb {

namespace fs = std::filesystem;

namespace {

// ---- Encoding: each record is kept as the text it has in the file, inside its map and with its
// key, and is encoded again only when it changes; a save then only joins texts.

// "    "KEY": {" ... "    }": the text of one map entry at the depth of records in the file.
template <class F>
Result<std::string> entryText(const std::string& key, F&& fields) {
  std::string text = "    ";
  appendJsonString(text, key);
  text += ": ";
  JsonWriter w(text, 2, 2);
  w.beginObject();
  fields(w);
  w.endObject();
  if (auto st = w.status(); !st) return fail(st.error());
  return text;
}

Result<std::string> encode(const std::string& key, const Owner& u) {
  return entryText(key, [&](JsonWriter& w) {
    w.key("id").string(u.ID).key("kind").string(u.Kind).key("machine").string(u.Machine);
    w.key("secret").string(u.Secret).key("size");
    writeJSON(w, u.Size);
    w.key("last_active").string(formatTime(u.LastActive, TimeForm::Nano));
    if (!u.Node.empty()) w.key("node").string(u.Node);
    if (!u.Drive.empty()) w.key("drive").string(u.Drive);
    w.key("storage_min_mb").integer(u.StorageMinMB).key("storage_max_mb").integer(u.StorageMaxMB);
    if (u.IdleTimeout.count() != 0) w.key("idle_timeout").integer(u.IdleTimeout.count());
  });
}

Result<std::string> encode(const std::string& key, const Session& x) {
  return entryText(key, [&](JsonWriter& w) {
    w.key("channel").string(x.Channel).key("thread_ts").string(x.ThreadTS);
    w.key("owner_id").string(x.OwnerID).key("acp_id").string(x.ACPID).key("title").string(x.Title);
    w.key("created_at")
        .string(formatTime(x.CreatedAt, TimeForm::Nano,
                           x.CreatedOffset.value_or(localOffset(x.CreatedAt))));
  });
}

void writeList(JsonWriter& w, const SuperUserList& list) {
  w.beginObject();
  for (const auto& [user, words] : list) {
    w.key(user).beginArray();
    for (const auto& word : words) w.string(word);
    w.endArray();
  }
  w.endObject();
}

std::string encode(const PermissionsConfig& p) {
  std::string text;
  JsonWriter w(text, 2, 1);
  w.beginObject().key("managers").beginArray();
  for (const auto& m : p.Managers) w.string(m);
  w.endArray().key("default");
  writeList(w, p.Default);
  w.key("channels").beginObject();
  for (const auto& [channel, list] : p.Channels) {
    w.key(channel);
    writeList(w, list);
  }
  w.endObject().key("dm").beginObject();
  for (const auto& [action, on] : p.DM) w.key(action).boolean(on);
  w.endObject().endObject();
  return text;
}

// A complete file as pieces: literals and texts, which it keeps alive.
struct Snapshot {
  std::vector<std::shared_ptr<const std::string>> keep;
  std::vector<std::string_view> parts;

  void add(std::string_view literal) { parts.push_back(literal); }
  void add(std::shared_ptr<const std::string> text) {
    parts.push_back(*text);
    keep.push_back(std::move(text));
  }
};

// One map of records ("owners" or "sessions") with the text of each record, and the map's text
// in chunks of neighbouring records. A change makes only its record's text again and marks its
// chunk; the chunk is joined again before the next save. A save then takes a few hundred shared
// chunks, and writes them without copying, so it costs about what writing the bytes costs.
template <class T>
class Section {
 public:
  const std::map<std::string, T>& records() const { return recs_; }

  void put(const std::string& key, T rec) {
    Result<std::string> text = encode(key, rec);
    recs_.insert_or_assign(key, std::move(rec));
    errors_.erase(key);
    if (!text) errors_.emplace(key, text.error());
    texts_.insert_or_assign(key, text ? std::move(*text) : std::string());
    touch(key);
  }

  void erase(const std::string& key) {
    if (recs_.erase(key) == 0) return;
    errors_.erase(key);
    texts_.erase(key);
    touch(key);
  }

  // Every text made again (the local zone changed).
  void reencode() {
    for (auto& [key, rec] : recs_) put(key, T(rec));
  }

  // Joins the chunks that changed, cutting them where they grow past kChunk.
  void join() {
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      if (!it->second.dirty) continue;
      auto next = std::next(it);
      auto end = next == chunks_.end() ? texts_.end() : texts_.lower_bound(next->first);
      std::string text;
      for (auto t = texts_.lower_bound(it->first); t != end; ++t) {
        if (text.size() >= kChunk) {
          it->second = {std::make_shared<const std::string>(std::move(text)), false};
          text.clear();
          it = chunks_.emplace_hint(next, t->first, Chunk{});
        }
        if (!text.empty()) text += ",\n";
        text += t->second;
      }
      it->second = {std::make_shared<const std::string>(std::move(text)), false};
    }
  }

  // The map's text, after join(); an error when a record could not be encoded.
  Status snapshot(Snapshot& out) const {
    if (!errors_.empty()) return fail(errors_.begin()->second);
    if (recs_.empty()) {
      out.add("{}");
      return {};
    }
    out.add("{\n");
    bool first = true;
    for (const auto& [start, c] : chunks_) {
      if (c.text->empty()) continue;
      if (!first) out.add(",\n");
      first = false;
      out.add(c.text);
    }
    out.add("\n  }");
    return {};
  }

 private:
  static constexpr size_t kChunk = 64 * 1024;

  struct Chunk {
    std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
    bool dirty = true;
  };

  // Marks the chunk that holds key; chunks start at a key and reach to the next chunk's start.
  void touch(const std::string& key) { std::prev(chunks_.upper_bound(key))->second.dirty = true; }

  std::map<std::string, T> recs_;
  // "    "KEY": {...}" per record, empty when it could not be encoded.
  std::map<std::string, std::string> texts_;
  std::map<std::string, Error> errors_;
  // The first chunk starts at "", before every key.
  std::map<std::string, Chunk> chunks_ = {{"", Chunk{}}};
};

}  // namespace

// ---- Decoding: a missing or null field stays empty; a value of another type fails. These sit
// in qb itself, where the generic decoders find them by the arguments' namespace.

static Status decodeJson(const JsonValue& v, const JsonPath& path, Duration& out) {
  int64_t n = out.count();
  if (auto st = decodeJson(v, path, n); !st) return st;
  out = Duration(n);
  return {};
}

static Status decodeJson(const JsonValue& v, const JsonPath& path, TimePoint& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::String) return fail(jsonTypeError(v, path, "a time"));
  auto t = parseTime(v.text(), TimeForm::Nano);
  if (!t) return fail(jsonError(v, path, t.error().message()));
  out = *t;
  return {};
}

static Status decodeJson(const JsonValue& v, const JsonPath& path, Size& out) {
  return JsonFields(v, path)("MemoryMB", out.MemoryMB)("CPUs", out.CPUs).status();
}

static Status decodeJson(const JsonValue& v, const JsonPath& path, Owner& out) {
  return JsonFields(v, path)("id", out.ID)("kind", out.Kind)("machine", out.Machine)(
             "secret", out.Secret)("size", out.Size)("last_active", out.LastActive)(
             "node", out.Node)("drive", out.Drive)("storage_min_mb", out.StorageMinMB)(
             "storage_max_mb", out.StorageMaxMB)("idle_timeout", out.IdleTimeout)
      .status();
}

static Status decodeJson(const JsonValue& v, const JsonPath& path, Session& out) {
  auto st = JsonFields(v, path)("channel", out.Channel)("thread_ts", out.ThreadTS)(
                "owner_id", out.OwnerID)("acp_id", out.ACPID)("title", out.Title)("created_at",
                                                                                  out.CreatedAt)
                .status();
  if (!st) return st;
  // The time checked above; its offset is kept as well.
  if (const JsonValue* at = v.find("created_at"); at && at->type() == JsonType::String) {
    if (auto z = parseZonedTime(at->text(), TimeForm::Nano)) out.CreatedOffset = z->Offset;
  }
  return {};
}

static Status decodeJson(const JsonValue& v, const JsonPath& path, PermissionsConfig& out) {
  return JsonFields(v, path)("managers", out.Managers)("default", out.Default)(
             "channels", out.Channels)("dm", out.DM)
      .status();
}

namespace {

// A map of records; a null entry would be a blank record, so it is refused.
template <class T, class F>
Status decodeRecords(const JsonValue* v, const JsonPath& path, std::string_view what, F&& add) {
  if (!v || v->type() == JsonType::Null) return {};
  if (v->type() != JsonType::Object) return fail(jsonTypeError(*v, path, "an object"));
  for (size_t i = 0; i < v->items().size(); ++i) {
    const std::string& key = v->keys()[i];
    const JsonValue& item = v->items()[i];
    JsonPath at = path.member(key);
    if (item.type() == JsonType::Null) return fail(jsonTypeError(item, at, what));
    T rec;
    if (auto st = decodeJson(item, at, rec); !st) return st;
    add(key, std::move(rec));
  }
  return {};
}

}  // namespace

// The document and its texts under one lock, and the queue of changes waiting to be saved.
class Store::State {
 public:
  explicit State(fs::path path) : path_(std::move(path)) {}

  // Changes to memory, under mu_ held exclusively; join() after them.
  void putOwner(const std::string& id, qb::Owner u) { owners_.put(id, std::move(u)); }
  void putSession(const std::string& key, qb::Session x) {
    auto old = sessions_.records().find(key);
    if (old != sessions_.records().end()) unindex(old->second.OwnerID, key);
    byOwner_[x.OwnerID].insert(key);
    sessions_.put(key, std::move(x));
  }
  void deleteSessions(const std::string& ownerID) {
    auto it = byOwner_.find(ownerID);
    if (it == byOwner_.end()) return;
    for (const auto& key : it->second) sessions_.erase(key);
    byOwner_.erase(it);
  }
  void setPermissions(PermissionsConfig p) {
    permissionsText_ = std::make_shared<const std::string>(encode(p));
    permissions_ = std::move(p);
  }
  // Times are kept as text in the local zone; when the zone changed (TZ set again and tzset
  // called), every text is made again.
  void followZone() {
    std::string zone = fmt::format("{}/{}/{}/{}", ::tzname[0], ::tzname[1], ::timezone, ::daylight);
    if (zone == zone_) return;
    zone_ = std::move(zone);
    owners_.reencode();
    sessions_.reencode();
  }
  void join() {
    owners_.join();
    sessions_.join();
  }

  // The whole file as it is now, under mu_ held (shared is enough).
  Status snapshot(Snapshot& out) const {
    out.add("{\n  \"owners\": ");
    if (auto st = owners_.snapshot(out); !st) return st;
    out.add(",\n  \"sessions\": ");
    if (auto st = sessions_.snapshot(out); !st) return st;
    if (permissions_) {
      out.add(",\n  \"permissions\": ");
      out.add(permissionsText_);
    }
    out.add("\n}");
    return {};
  }

  Status load(const JsonValue& doc) {
    if (doc.type() == JsonType::Null) return {};
    JsonPath root("state");
    if (doc.type() != JsonType::Object) return fail(jsonTypeError(doc, root, "an object"));
    auto st = decodeRecords<qb::Owner>(
        doc.find("owners"), root.member("owners"), "an owner",
        [&](const std::string& id, qb::Owner u) { putOwner(id, std::move(u)); });
    if (!st) return st;
    st = decodeRecords<qb::Session>(
        doc.find("sessions"), root.member("sessions"), "a session",
        [&](const std::string& key, qb::Session x) { putSession(key, std::move(x)); });
    if (!st) return st;
    join();
    const JsonValue* p = doc.find("permissions");
    if (!p || p->type() == JsonType::Null) return {};
    PermissionsConfig rules;
    if (auto pst = decodeJson(*p, root.member("permissions"), rules); !pst) return pst;
    setPermissions(std::move(rules));
    return {};
  }

  const fs::path path_;
  mutable std::shared_mutex mu_;
  Section<qb::Owner> owners_;
  Section<qb::Session> sessions_;
  // Owner id to the keys of its sessions.
  std::map<std::string, std::set<std::string>> byOwner_;
  std::optional<PermissionsConfig> permissions_;

  // Group commit, under commitMu_ (taken after mu_ when both are held).
  struct Batch {
    uint64_t seq = 0;
    // Changes it carries, and how many of them come from threads whose last change was in the
    // batch saved before it.
    size_t changes = 0;
    size_t rejoined = 0;
    bool done = false;
    Status result;
  };
  std::mutex commitMu_;
  std::condition_variable committed_;
  // Signalled when a change joins while the next save is gathering.
  std::condition_variable joined_;
  bool gathering_ = false;
  uint64_t lastSavedSeq_ = 0;
  size_t lastSavedChanges_ = 0;
  // The changes made since the last save began.
  std::shared_ptr<Batch> pending_ = newBatch();

  static std::shared_ptr<Batch> newBatch() {
    static std::atomic<uint64_t> seq{0};
    auto b = std::make_shared<Batch>();
    b->seq = ++seq;
    return b;
  }

  // Under commitMu_.
  void join(const std::shared_ptr<Batch>& b) {
    // The batch this thread's last change went out in, to know who comes back.
    thread_local uint64_t lastSeq = 0;
    ++b->changes;
    if (lastSeq != 0 && lastSeq == lastSavedSeq_) ++b->rejoined;
    lastSeq = b->seq;
    if (gathering_) joined_.notify_all();
  }

  // Under commitMu_ (held by c), before a save takes its snapshot. The threads released by the
  // last save usually come straight back with their next change; without this wait they would
  // miss this save, and a few busy threads would split into groups that save in turn.
  void gather(std::unique_lock<std::mutex>& c) {
    constexpr auto kIdle = std::chrono::milliseconds(2);
    constexpr auto kMost = std::chrono::milliseconds(10);
    auto deadline = std::chrono::steady_clock::now() + kMost;
    gathering_ = true;
    while (pending_->rejoined < lastSavedChanges_ && std::chrono::steady_clock::now() < deadline) {
      size_t seen = pending_->changes;
      if (joined_.wait_for(c, kIdle) == std::cv_status::timeout && pending_->changes == seen) break;
    }
    gathering_ = false;
  }
  bool saving_ = false;
  // The last save failed; cleared by one that succeeds.
  std::atomic<bool> lastSaveFailed_{false};

 private:
  void unindex(const std::string& ownerID, const std::string& key) {
    auto it = byOwner_.find(ownerID);
    if (it == byOwner_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) byOwner_.erase(it);
  }

  std::shared_ptr<const std::string> permissionsText_;
  std::string zone_;
};

std::string sessionKey(const std::string& channel, const std::string& threadTS) {
  return channel + "/" + threadTS;
}

namespace {

struct StoreMetrics {
  metrics::Histogram& saveTime =
      metrics::registry()
          .histogram("quaybox_state_save_seconds",
                     "Time to write and sync one save of the state file.",
                     metrics::shortTimeBuckets())
          .get();
  metrics::Histogram& groupSize =
      metrics::registry()
          .histogram("quaybox_state_save_group_size", "Changes written together by one save.",
                     {1, 2, 4, 8, 16, 32, 64, 128})
          .get();
  metrics::Counter& failures =
      metrics::registry()
          .counter("quaybox_state_save_failures_total", "Saves of the state file that failed.")
          .get();
};

StoreMetrics& storeMetrics() {
  static StoreMetrics m;
  return m;
}

}  // namespace

Result<std::unique_ptr<Store>> OpenStore(const fs::path& path) {
  std::unique_ptr<Store> s(new Store(std::make_unique<Store::State>(path)));
  auto text = readFile(path.string());
  if (!text) {
    if (!notFound(text.error())) return fail(text.error());
    if (auto st = makeDirs(path.parent_path().string(), 0700); !st) return fail(st.error());
    return s;
  }
  auto bad = [&](const Error& e) { return fail(wrap(e, "decoding {}", path.string())); };
  auto doc = parseJson(*text);
  if (!doc) return bad(doc.error());
  s->state_->followZone();
  if (auto st = s->state_->load(*doc); !st) return bad(st.error());
  return s;
}

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}

Status Store::CanSave() const {
  if (state_->lastSaveFailed_) return fail(Error("the last save of the state file failed"));
  auto dir = state_->path_.parent_path();
  if (::access(dir.c_str(), W_OK) != 0) {
    return fail(wrap(sysError("access", dir.string(), errno), "the state file's folder"));
  }
  return {};
}

Store::~Store() = default;

// Applies a change to memory (apply returns false when nothing changed) and waits until a save
// holding it is on the disk. Whoever finds no save running writes the next one for everybody
// waiting; a change joins the batch of the next save while it still holds the document's lock,
// so the snapshot that batch is saved from holds it.
template <class F>
Status Store::commit(F&& apply) {
  State& s = *state_;
  std::shared_ptr<State::Batch> batch;
  {
    std::unique_lock lock(s.mu_);
    s.followZone();
    if (!apply()) return {};
    s.join();
    std::lock_guard c(s.commitMu_);
    batch = s.pending_;
    s.join(batch);
  }
  std::unique_lock c(s.commitMu_);
  while (!batch->done) {
    if (s.saving_) {
      s.committed_.wait(c);
      continue;
    }
    s.saving_ = true;
    s.gather(c);
    c.unlock();
    const auto saveStart = Clock::now();
    Snapshot text;
    std::shared_ptr<State::Batch> saving;
    Status st;
    {
      std::shared_lock lock(s.mu_);
      {
        std::lock_guard swap(s.commitMu_);
        saving = std::exchange(s.pending_, State::newBatch());
      }
      st = s.snapshot(text);
    }
    if (st) st = replaceFile(s.path_.string(), text.parts, 0600);
    auto& m = storeMetrics();
    m.saveTime.observe(Clock::now() - saveStart);
    m.groupSize.observe(static_cast<double>(saving->changes));
    if (!st) m.failures.inc();
    s.lastSaveFailed_ = !st;
    c.lock();
    saving->done = true;
    saving->result = std::move(st);
    s.lastSavedSeq_ = saving->seq;
    s.lastSavedChanges_ = saving->changes;
    s.saving_ = false;
    s.committed_.notify_all();
  }
  return batch->result;
}

template <class F>
Status Store::change(const std::string& id, F&& f) {
  return commit([&] {
    auto it = state_->owners_.records().find(id);
    if (it == state_->owners_.records().end()) return false;
    qb::Owner u = it->second;
    f(u);
    state_->putOwner(id, std::move(u));
    return true;
  });
}

std::optional<Owner> Store::Owner(const std::string& id) const {
  std::shared_lock lock(state_->mu_);
  auto it = state_->owners_.records().find(id);
  if (it == state_->owners_.records().end()) return std::nullopt;
  return it->second;
}

Status Store::PutOwner(const qb::Owner& u) {
  return commit([&] {
    state_->putOwner(u.ID, u);
    return true;
  });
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
  std::shared_lock lock(state_->mu_);
  std::vector<qb::Owner> out;
  out.reserve(state_->owners_.records().size());
  for (const auto& [id, u] : state_->owners_.records()) out.push_back(u);
  return out;
}

std::optional<Session> Store::Session(const std::string& channel,
                                      const std::string& threadTS) const {
  std::shared_lock lock(state_->mu_);
  auto it = state_->sessions_.records().find(sessionKey(channel, threadTS));
  if (it == state_->sessions_.records().end()) return std::nullopt;
  return it->second;
}

Status Store::AddSession(const qb::Session& x) {
  qb::Session y = x;
  if (!y.CreatedOffset) y.CreatedOffset = localOffset(y.CreatedAt);
  return commit([&] {
    state_->putSession(sessionKey(y.Channel, y.ThreadTS), y);
    return true;
  });
}

std::vector<Session> Store::Sessions(const std::string& ownerID, int limit) const {
  std::vector<qb::Session> out;
  {
    std::shared_lock lock(state_->mu_);
    auto it = state_->byOwner_.find(ownerID);
    if (it == state_->byOwner_.end()) return out;
    out.reserve(it->second.size());
    for (const auto& key : it->second) out.push_back(state_->sessions_.records().at(key));
  }
  std::sort(out.begin(), out.end(),
            [](const qb::Session& a, const qb::Session& b) { return a.CreatedAt > b.CreatedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(limit);
  return out;
}

Status Store::DeleteSessions(const std::string& ownerID) {
  return commit([&] {
    state_->deleteSessions(ownerID);
    return true;
  });
}

Result<bool> Store::SeedPermissions(const PermissionsConfig& initial) {
  bool seeded = false;
  auto st = commit([&] {
    if (state_->permissions_) return false;
    state_->setPermissions(initial.clone());
    seeded = true;
    return true;
  });
  if (!st) return fail(st.error());
  return seeded;
}

PermissionsConfig Store::Permissions() const {
  std::shared_lock lock(state_->mu_);
  return state_->permissions_ ? state_->permissions_->clone() : PermissionsConfig{};
}

}  // namespace qb
