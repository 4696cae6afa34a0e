#include "agent/acp.h"

#include <system_error>

#include "platform/json.h"

namespace qb {

// A message from the agent, its envelope checked once when it was read.
struct ACP::Response {
  JsonValue msg;
  bool failed = false;  // an "error" object came instead of a result
  int64_t code = 0;     // a null code reads as 0
  std::string message;
};

// The update callback of one running prompt. running is held while fn runs, so that the prompt
// can wait for a call in progress before it returns.
struct ACP::Handler {
  UpdateFn fn;
  int64_t request = 0;         // the id of the prompt request; set before it is sent
  std::function<void()> sent;  // called once the request is written
  std::mutex running;
  bool active = true;
};

namespace {

const JsonValue* member(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = obj.type() == JsonType::Object ? obj.find(key) : nullptr;
  return v != nullptr && v->type() != JsonType::Null ? v : nullptr;
}

// A decoded result, or "decoding METHOD result: where: what".
Error decodeError(const std::string& method, const Error& what) {
  return wrap(what, "decoding {} result", method);
}

// Writes one JSON-RPC envelope; fill adds the members after "jsonrpc".
template <class Fill>
std::string envelope(Fill fill) {
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("jsonrpc").string("2.0");
  fill(w);
  w.endObject();
  return out;
}

}  // namespace

struct ACPWire {
  static Status send(ACP& c, const Context& ctx, const std::string& data) {
    std::lock_guard l(c.writeMu_);
    return c.conn_->Write(ctx, data);
  }

  static Error readError(ACP& c) {
    std::lock_guard l(c.mu_);
    return c.err_.value_or(Error("connection closed"));
  }

  // Sends a request and waits for its response; the result, unless absent or null. params
  // writes the request's parameters; handler, when given, learns the request's id.
  template <class Params>
  static Result<std::optional<JsonValue>> call(ACP& c, const Context& ctx,
                                               const std::string& method, Params params,
                                               ACP::Handler* handler = nullptr) {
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

    std::string env = envelope([&](JsonWriter& w) {
      w.key("id").integer(id).key("method").string(method).key("params");
      params(w);
    });
    if (auto st = send(c, ctx, env); !st) return fail(st.error());
    if (handler && handler->sent) handler->sent();

    auto waitCtx = ctx.withCancel();
    auto reg = c.done_.onDone([&] { waitCtx.cancel(); });
    auto got = slot->take(waitCtx);
    if (!got) {
      if (ctx.done()) return fail(ctx.err());
      return fail(wrap(readError(c), "connection to goose closed"));
    }
    const ACP::Response& r = **got;
    if (r.failed) return fail(errorf("agent error {}: {}", r.code, r.message));
    const JsonValue* result = member(r.msg, "result");
    if (result == nullptr) return std::optional<JsonValue>();
    return std::optional<JsonValue>(*result);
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

  // A message that is not a JSON-RPC envelope of the shape this client reads is skipped.
  static void handle(const std::shared_ptr<ACP>& c, const std::string& data) {
    auto parsed = parseJson(data);
    if (!parsed || parsed->type() != JsonType::Object) return;
    auto r = std::make_shared<ACP::Response>();
    r->msg = std::move(*parsed);
    const JsonValue& msg = r->msg;
    std::string method;
    JsonPath path("message");
    if (!JsonFields(msg, path)("method", method).status()) return;
    if (const JsonValue* err = member(msg, "error")) {
      if (err->type() != JsonType::Object) return;
      if (!JsonFields(*err, path.member("error"))("code", r->code)("message", r->message)
               .status()) {
        return;
      }
      r->failed = true;
    }
    // A notification has no id at all; an id of null still asks for an answer.
    const JsonValue* id = msg.find("id");
    const JsonValue* params = member(msg, "params");
    if (!method.empty() && id != nullptr) {
      startRequest(c, *id, method, params ? *params : JsonValue());
    } else if (!method.empty()) {
      if (method == "session/update" && params != nullptr) deliverUpdate(*c, *params);
    } else if (id != nullptr) {
      int64_t n = 0;
      if (id->type() != JsonType::Number || !decodeJson(*id, path.member("id"), n)) return;
      deliverResponse(*c, n, std::move(r));
    }
  }

  static void deliverResponse(ACP& c, int64_t id, std::shared_ptr<const ACP::Response> r) {
    std::shared_ptr<Slot<std::shared_ptr<const ACP::Response>>> slot;
    std::shared_ptr<ACP::Handler> ended;
    {
      std::lock_guard l(c.mu_);
      auto it = c.pending_.find(id);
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
    slot->put(std::move(r));
  }

  static void deliverUpdate(ACP& c, const JsonValue& params) {
    if (params.type() != JsonType::Object) return;
    JsonPath path("params");
    std::string sessionID;
    if (!JsonFields(params, path)("sessionId", sessionID).status()) return;
    Update u;
    if (const JsonValue* update = member(params, "update")) {
      if (update->type() != JsonType::Object) return;
      if (!JsonFields(*update, path.member("update"))("sessionUpdate", u.Kind)("title", u.Title)(
               "status", u.Status)
               .status()) {
        return;
      }
      // Content that is not a text block (a tool call's list, an image) leaves Text empty.
      if (const JsonValue* content = member(*update, "content")) {
        std::string type;
        std::string text;
        if (JsonFields(*content, path)("type", type)("text", text).status() && type == "text") {
          u.Text = std::move(text);
        }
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
  static void startRequest(const std::shared_ptr<ACP>& c, JsonValue id, std::string method,
                           JsonValue params) {
    (void)c->requests_.spawn([weak = std::weak_ptr<ACP>(c), id = std::move(id),
                              method = std::move(method), params = std::move(params)] {
      if (auto self = weak.lock()) answer(*self, id, method, params);
    });
  }

  // Grants every permission the agent asks for; refuses every other request.
  static void answer(ACP& c, const JsonValue& id, const std::string& method,
                     const JsonValue& params) {
    std::string env = envelope([&](JsonWriter& w) {
      w.key("id").value(id);
      if (method == "session/request_permission") {
        w.key("result").beginObject().key("outcome");
        permissionOutcome(w, params);
        w.endObject();
      } else {
        w.key("error").beginObject().key("code").integer(-32601).key("message");
        w.string("method not supported by this client: " + method).endObject();
      }
    });
    (void)send(c, Context::background(), env);
  }

  static void permissionOutcome(JsonWriter& w, const JsonValue& params) {
    std::string always, once;
    if (const JsonValue* options = member(params, "options");
        options != nullptr && options->type() == JsonType::Array) {
      JsonPath path("options");
      for (const auto& o : options->items()) {
        std::string kind, optionID;
        if (o.type() != JsonType::Object ||
            !JsonFields(o, path)("kind", kind)("optionId", optionID).status()) {
          continue;
        }
        if (kind == "allow_always" && always.empty()) always = optionID;
        if (kind == "allow_once" && once.empty()) once = optionID;
      }
    }
    std::string chosen = always.empty() ? once : always;
    w.beginObject();
    if (chosen.empty()) {
      w.key("outcome").string("cancelled");
    } else {
      w.key("outcome").string("selected").key("optionId").string(chosen);
    }
    w.endObject();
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
  auto r = ACPWire::call(*c, ctx, "initialize", [](JsonWriter& w) {
    w.beginObject().key("protocolVersion").integer(1).key("clientCapabilities").beginObject();
    w.key("fs").beginObject().key("readTextFile").boolean(false);
    w.key("writeTextFile").boolean(false).endObject();
    w.key("terminal").boolean(false).endObject().endObject();
  });
  if (!r) return fail(r.error());  // dropping c closes the connection
  if (*r) {
    JsonPath path("result");
    const JsonValue* caps = member(**r, "agentCapabilities");
    if ((*r)->type() != JsonType::Object || (caps != nullptr && caps->type() != JsonType::Object)) {
      return fail(
          decodeError("initialize",
                      jsonTypeError(caps ? *caps : **r,
                                    caps ? path.member("agentCapabilities") : path, "an object")));
    }
    if (caps != nullptr) {
      auto st =
          JsonFields(*caps, path.member("agentCapabilities"))("loadSession", c->canLoad_).status();
      if (!st) return fail(decodeError("initialize", st.error()));
    }
  }
  return c;
}

Result<std::string> ACP::NewSession(const Context& ctx, const std::string& cwd) {
  auto r = ACPWire::call(*this, ctx, "session/new", [&](JsonWriter& w) {
    w.beginObject().key("cwd").string(cwd).key("mcpServers").beginArray().endArray().endObject();
  });
  if (!r) return fail(r.error());
  std::string id;
  if (*r) {
    auto st = (*r)->type() == JsonType::Object
                  ? JsonFields(**r, JsonPath("result"))("sessionId", id).status()
                  : fail(jsonTypeError(**r, JsonPath("result"), "an object"));
    if (!st) return fail(decodeError("session/new", st.error()));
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
  auto r = ACPWire::call(*this, ctx, "session/load", [&](JsonWriter& w) {
    w.beginObject().key("sessionId").string(id).key("cwd").string(cwd);
    w.key("mcpServers").beginArray().endArray().endObject();
  });
  if (!r) return fail(r.error());
  std::lock_guard l(mu_);
  loaded_[id] = true;
  return {};
}

Result<std::string> ACP::Prompt(const Context& ctx, const std::string& id, const std::string& text,
                                UpdateFn onUpdate, std::function<void()> onSent) {
  auto h = std::make_shared<Handler>();
  h->fn = std::move(onUpdate);
  h->sent = std::move(onSent);
  {
    std::lock_guard l(mu_);
    handlers_[id] = h;
  }
  auto r = ACPWire::call(
      *this, ctx, "session/prompt",
      [&](JsonWriter& w) {
        w.beginObject().key("sessionId").string(id).key("prompt").beginArray();
        w.beginObject().key("type").string("text").key("text").string(text).endObject();
        w.endArray().endObject();
      },
      h.get());
  if (ctx.done()) (void)Cancel(id);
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
  if (*r) {
    auto st = (*r)->type() == JsonType::Object
                  ? JsonFields(**r, JsonPath("result"))("stopReason", stopReason).status()
                  : fail(jsonTypeError(**r, JsonPath("result"), "an object"));
    if (!st) return fail(decodeError("session/prompt", st.error()));
  }
  return stopReason;
}

Status ACP::Cancel(const std::string& id) {
  return ACPWire::send(*this, Context::background(), envelope([&](JsonWriter& w) {
    w.key("method").string("session/cancel").key("params").beginObject();
    w.key("sessionId").string(id).endObject();
  }));
}

Status ACP::Close() {
  return conn_->Close();
}

}  // namespace qb
