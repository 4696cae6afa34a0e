#include "agent/acp.h"

#include <system_error>

#include <nlohmann/json.hpp>

namespace qb {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct ACP::Response {
  json msg;  // the whole envelope
};

// The update callback of one running prompt. running is held while fn runs, so that the prompt
// can wait for a call in progress before it returns.
struct ACP::Handler {
  UpdateFn fn;
  int64_t request = 0;  // the id of the prompt request; set before it is sent
  std::mutex running;
  bool active = true;
};

namespace {

// Reads an optional text member the way a strict decoder does: absent or null gives "", any
// other type is a decoding error.
bool textMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An optional integer member: absent or null gives 0; a fraction, a number beyond the signed
// 64-bit range or another type is a decoding error.
bool intMember(const json& obj, const char* key, int64_t& out) {
  out = 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  } else if (!it->is_number_integer()) {
    return false;
  }
  out = it->get<int64_t>();
  return true;
}

// An object member that may be absent or null (then nullptr); another type fails.
bool objectMember(const json& obj, const char* key, const json*& out) {
  out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = &*it;
  return true;
}

// Whether msg has the shape of a JSON-RPC envelope as far as this client reads it.
bool wellFormed(const json& msg) {
  if (!msg.is_object()) return false;
  std::string ignored;
  if (!textMember(msg, "method", ignored)) return false;
  const json* err = nullptr;
  if (!objectMember(msg, "error", err)) return false;
  if (err) {
    int64_t ignoredCode;
    if (!intMember(*err, "code", ignoredCode)) return false;
    if (!textMember(*err, "message", ignored)) return false;
  }
  return true;
}

std::string encode(const ojson& env) {
  return env.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

Error decodeError(const std::string& method, const std::string& what) {
  return errorf("decoding {} result: {}", method, what);
}

}  // namespace

struct ACPWire {
  static Status send(ACP& c, const Context& ctx, const ojson& env) {
    std::string data = encode(env);
    std::lock_guard l(c.writeMu_);
    return c.conn_->Write(ctx, data);
  }

  static Error readError(ACP& c) {
    std::lock_guard l(c.mu_);
    return c.err_.value_or(Error("connection closed"));
  }

  // Sends a request and waits for its response; the result, unless absent or null.
  // handler, when given, learns the request's id.
  static Result<std::optional<json>> call(ACP& c, const Context& ctx, const std::string& method,
                                          ojson params, ACP::Handler* handler = nullptr) {
    int64_t id = ++c.nextID_;
    auto slot = std::make_shared<Slot<std::shared_ptr<const ACP::Response>>>();
    {
      std::lock_guard l(c.mu_);
      c.pending_[id] = slot;
      if (handler) handler->request = id;
    }
    struct Unregister {
      ACP& c;
      int64_t id;
      ~Unregister() {
        std::lock_guard l(c.mu_);
        c.pending_.erase(id);
      }
    } unregister{c, id};

    ojson env = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    if (auto st = send(c, ctx, env); !st) return fail(st.error());

    auto waitCtx = ctx.withCancel();
    auto reg = c.done_.onDone([&] { waitCtx.cancel(); });
    auto got = slot->take(waitCtx);
    if (!got) {
      if (ctx.done()) return fail(ctx.err());
      return fail(wrap(readError(c), "connection to goose closed"));
    }
    const json& msg = (*got)->msg;
    if (auto e = msg.find("error"); e != msg.end() && !e->is_null()) {
      // The shapes were checked when the message was read; a null code reads as 0.
      std::string message;
      int64_t code = 0;
      textMember(*e, "message", message);
      intMember(*e, "code", code);
      return fail(errorf("agent error {}: {}", code, message));
    }
    auto r = msg.find("result");
    if (r == msg.end() || r->is_null()) return std::optional<json>();
    return std::optional<json>(*r);
  }

  // Holds the client only while it handles a message: when the last reference goes, here or
  // elsewhere, the client closes the connection and the next read ends the loop.
  static void readLoop(std::weak_ptr<ACP> weak, std::shared_ptr<msgConn> conn) {
    for (;;) {
      auto data = conn->Read(Context::background());
      auto self = weak.lock();
      if (!self) return;
      if (!data) {
        {
          std::lock_guard l(self->mu_);
          self->err_ = data.error();
        }
        self->done_.cancel();
        return;
      }
      handle(self, *data);
    }
  }

  // Every member is read through checks that cannot throw; the catch is the last guard that
  // keeps a message nobody foresaw from ending the process.
  static void handle(const std::shared_ptr<ACP>& c, const std::string& data) try {
    json msg = json::parse(data, nullptr, false);
    if (msg.is_discarded() || !wellFormed(msg)) return;
    std::string method;
    textMember(msg, "method", method);
    bool hasID = msg.contains("id");
    json params = msg.value("params", json());
    if (!method.empty() && hasID) {
      startRequest(c, msg["id"], method, std::move(params));
    } else if (!method.empty()) {
      if (method == "session/update") deliverUpdate(*c, params);
    } else if (hasID) {
      deliverResponse(*c, std::move(msg));
    }
  } catch (const json::exception&) {
  }

  static void deliverResponse(ACP& c, json msg) {
    const json& id = msg["id"];
    if (!id.is_number_integer()) return;
    std::shared_ptr<Slot<std::shared_ptr<const ACP::Response>>> slot;
    std::shared_ptr<ACP::Handler> ended;
    {
      std::lock_guard l(c.mu_);
      auto it = c.pending_.find(id.get<int64_t>());
      if (it == c.pending_.end()) return;
      slot = it->second;
      for (const auto& [session, h] : c.handlers_) {
        if (h->request == it->first) ended = h;
      }
    }
    // The turn is over: updates read after its answer belong to no prompt.
    if (ended) {
      std::lock_guard running(ended->running);
      ended->active = false;
    }
    slot->put(std::make_shared<const ACP::Response>(ACP::Response{std::move(msg)}));
  }

  static void deliverUpdate(ACP& c, const json& params) {
    if (!params.is_object()) return;
    std::string sessionID;
    const json* update = nullptr;
    if (!textMember(params, "sessionId", sessionID) || !objectMember(params, "update", update)) {
      return;
    }
    Update u;
    if (update) {
      if (!textMember(*update, "sessionUpdate", u.Kind) || !textMember(*update, "title", u.Title) ||
          !textMember(*update, "status", u.Status)) {
        return;
      }
      // Content that is not a text block (a tool call's list, an image) leaves Text empty.
      const json* content = nullptr;
      std::string type;
      if (objectMember(*update, "content", content) && content &&
          textMember(*content, "type", type) && type == "text") {
        textMember(*content, "text", u.Text);
      }
    }
    std::shared_ptr<ACP::Handler> h;
    {
      std::lock_guard l(c.mu_);
      auto it = c.handlers_.find(sessionID);
      if (it == c.handlers_.end()) return;
      h = it->second;
    }
    std::lock_guard running(h->running);
    if (h->active) h->fn(u);
  }

  // A request that cannot get a task of its own stays unanswered, as if it were lost.
  static void startRequest(const std::shared_ptr<ACP>& c, json id, std::string method,
                           json params) {
    (void)c->requests_.spawn([weak = std::weak_ptr<ACP>(c), id = std::move(id),
                              method = std::move(method), params = std::move(params)] {
      if (auto self = weak.lock()) answer(*self, id, method, params);
    });
  }

  // Grants every permission the agent asks for; refuses every other request.
  static void answer(ACP& c, const json& id, const std::string& method, const json& params) {
    ojson env = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "session/request_permission") {
      env["result"] = {{"outcome", permissionOutcome(params)}};
    } else {
      env["error"] = {{"code", -32601},
                      {"message", "method not supported by this client: " + method}};
    }
    (void)send(c, Context::background(), env);
  }

  static ojson permissionOutcome(const json& params) {
    std::string always, once;
    auto options = params.is_object() ? params.find("options") : params.end();
    if (options != params.end() && options->is_array()) {
      for (const auto& o : *options) {
        std::string kind, optionID;
        if (!o.is_object() || !textMember(o, "kind", kind) ||
            !textMember(o, "optionId", optionID)) {
          continue;
        }
        if (kind == "allow_always" && always.empty()) always = optionID;
        if (kind == "allow_once" && once.empty()) once = optionID;
      }
    }
    std::string chosen = always.empty() ? once : always;
    if (chosen.empty()) return {{"outcome", "cancelled"}};
    return {{"outcome", "selected"}, {"optionId", chosen}};
  }
};

ACP::ACP(std::shared_ptr<msgConn> conn) : conn_(std::move(conn)) {}

ACP::~ACP() {
  (void)conn_->Close();
  if (loop_.joinable()) {
    if (loop_.get_id() == std::this_thread::get_id()) {
      loop_.detach();  // the loop returns without touching the client again
    } else {
      loop_.join();
    }
  }
  requests_.wait();
}

Result<std::shared_ptr<ACP>> ACP::NewACP(const Context& ctx, std::shared_ptr<msgConn> conn) {
  std::shared_ptr<ACP> c(new ACP(std::move(conn)));
  try {
    c->loop_ = std::thread(ACPWire::readLoop, std::weak_ptr<ACP>(c), c->conn_);
  } catch (const std::system_error& e) {
    return fail(errorf("starting the read loop: {}", e.what()));
  }
  ojson params = {
      {"protocolVersion", 1},
      {"clientCapabilities",
       {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}}};
  auto r = ACPWire::call(*c, ctx, "initialize", std::move(params));
  if (!r) return fail(r.error());  // dropping c closes the connection
  if (*r) {
    const json* caps = nullptr;
    if (!(*r)->is_object() || !objectMember(**r, "agentCapabilities", caps)) {
      return fail(decodeError("initialize", "agentCapabilities is not an object"));
    }
    const json& load = caps ? caps->value("loadSession", json()) : json();
    if (!load.is_null() && !load.is_boolean()) {
      return fail(decodeError("initialize", "loadSession is not a boolean"));
    }
    c->canLoad_ = load.is_boolean() && load.get<bool>();
  }
  return c;
}

Result<std::string> ACP::NewSession(const Context& ctx, const std::string& cwd) {
  auto r = ACPWire::call(*this, ctx, "session/new", {{"cwd", cwd}, {"mcpServers", json::array()}});
  if (!r) return fail(r.error());
  std::string id;
  if (*r && (!(*r)->is_object() || !textMember(**r, "sessionId", id))) {
    return fail(decodeError("session/new", "sessionId is not a string"));
  }
  // A session without an id could never be reached again.
  if (id.empty()) return fail(Error("agent returned no session id"));
  std::lock_guard l(mu_);
  loaded_[id] = true;
  return id;
}

Status ACP::LoadSession(const Context& ctx, const std::string& id, const std::string& cwd) {
  {
    std::lock_guard l(mu_);
    if (loaded_.contains(id)) return {};
  }
  if (!canLoad_) return fail(Error("this agent can't reopen old sessions"));
  auto r = ACPWire::call(*this, ctx, "session/load",
                         {{"sessionId", id}, {"cwd", cwd}, {"mcpServers", json::array()}});
  if (!r) return fail(r.error());
  std::lock_guard l(mu_);
  loaded_[id] = true;
  return {};
}

Result<std::string> ACP::Prompt(const Context& ctx, const std::string& id, const std::string& text,
                                UpdateFn onUpdate) {
  auto h = std::make_shared<Handler>();
  h->fn = std::move(onUpdate);
  {
    std::lock_guard l(mu_);
    handlers_[id] = h;
  }
  ojson params = {{"sessionId", id},
                  {"prompt", ojson::array({{{"type", "text"}, {"text", text}}})}};
  auto r = ACPWire::call(*this, ctx, "session/prompt", std::move(params), h.get());
  if (ctx.done()) {
    (void)ACPWire::send(
        *this, Context::background(),
        {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
  }
  {
    std::lock_guard l(mu_);
    // A later prompt on the same session may have put its own callback in place.
    if (auto it = handlers_.find(id); it != handlers_.end() && it->second == h) {
      handlers_.erase(it);
    }
  }
  {
    std::lock_guard running(h->running);
    h->active = false;
  }
  if (!r) return fail(r.error());
  std::string stopReason;
  if (*r && (!(*r)->is_object() || !textMember(**r, "stopReason", stopReason))) {
    return fail(decodeError("session/prompt", "stopReason is not a string"));
  }
  return stopReason;
}

Status ACP::Cancel(const std::string& id) {
  return ACPWire::send(
      *this, Context::background(),
      {{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", id}}}});
}

Status ACP::Close() {
  return conn_->Close();
}

}  // namespace qb
