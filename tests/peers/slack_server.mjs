// A stand-in for Slack on loopback: the Web API methods the bot uses over HTTP at /api/METHOD,
// and Socket Mode over a WebSocket at /socket. It records every call and every version of every
// message, and tests steer it through /control/* (JSON in, JSON out). It prints
// "listening HOST:PORT" once ready. Control calls take their JSON as the body of a POST or as
// the query's "q" of a GET.
//
// Tokens: the bot token is BOT_TOKEN (default "xoxb-test"), the app-level token APP_TOKEN
// (default "xapp-test"); the bot's user id is BOT_USER ("UBOT").
import http from "node:http";
import { WebSocketServer } from "ws";

const botToken = process.env.BOT_TOKEN ?? "xoxb-test";
const appToken = process.env.APP_TOKEN ?? "xapp-test";
const botUser = process.env.BOT_USER ?? "UBOT";
const host = process.env.HOST ?? "127.0.0.1";

const calls = []; // every Web API call: {method, args, at, status, ok, error}
const messages = new Map(); // "channel/ts" -> {channel, ts, thread_ts, versions: [{text, blocks}]}
const users = new Map([["U1", { id: "U1", name: "ann", real_name: "Ann Example", profile: { display_name: "Ann", real_name: "Ann Example" } }]]);
// {method, error?, status?, retryAfter?, raw?, drop?, skip?, times?}, in order: the first for
// the method lets skip calls pass, then answers times calls (1 when not given); drop closes the
// connection without an answer.
const faults = [];
const envelopes = []; // {envelope_id, type, payload, retry_attempt, sentAt, ackedAt, acks, event_id}
const pending = []; // envelopes waiting for a connection
let limit = null; // chat.update: {max, windowMs}; calls beyond max in the window get a 429
const updateTimes = [];
let limited = 0; // 429 answers given because of the limit
let sockets = new Set();
let connections = 0; // WebSocket connections accepted
let nextTs = 1700000000000100;
let nextEnvelope = 1;
let nextEvent = 1;

function newTs() {
  const t = nextTs++;
  return `${Math.floor(t / 1e6)}.${String(t % 1e6).padStart(6, "0")}`;
}

function send(res, status, body, headers = {}) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", ...headers });
  res.end(text);
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString()));
  });
}

// The call's arguments from the query, and from a JSON or form body.
function parseArgs(req, url, body) {
  const args = Object.fromEntries(url.searchParams);
  const type = req.headers["content-type"] ?? "";
  if (body && type.startsWith("application/json")) {
    try {
      Object.assign(args, JSON.parse(body));
    } catch {
      args.__bad_json = true;
    }
  } else if (body) {
    Object.assign(args, Object.fromEntries(new URLSearchParams(body)));
  }
  return args;
}

function tokenOf(req, args) {
  const auth = req.headers.authorization ?? "";
  return auth.startsWith("Bearer ") ? auth.slice(7) : args.token ?? "";
}

function message(channel, ts) {
  return messages.get(`${channel}/${ts}`);
}

function methods(method, args) {
  switch (method) {
    case "auth.test":
      return { ok: true, url: "https://test.slack.com/", team: "Test", user: "quaybox", team_id: "T1", user_id: botUser, bot_id: "BBOT" };
    case "apps.connections.open":
      return { ok: true, url: `ws://${host}:${server.address().port}/socket?ticket=${connections + 1}` };
    case "chat.postMessage": {
      if (!args.channel) return { ok: false, error: "channel_not_found" };
      if (!args.text && !args.blocks) return { ok: false, error: "no_text" };
      const ts = newTs();
      const m = { channel: args.channel, ts, thread_ts: args.thread_ts ?? "", versions: [{ text: args.text ?? "", blocks: args.blocks ?? null }] };
      messages.set(`${args.channel}/${ts}`, m);
      return { ok: true, channel: args.channel, ts, message: { type: "message", text: m.versions[0].text, user: botUser, bot_id: "BBOT", ts, thread_ts: args.thread_ts } };
    }
    case "chat.update": {
      const m = message(args.channel, args.ts);
      if (!m) return { ok: false, error: "message_not_found" };
      m.versions.push({ text: args.text ?? "", blocks: args.blocks ?? null });
      return { ok: true, channel: args.channel, ts: args.ts, text: args.text ?? "" };
    }
    case "users.info": {
      const u = users.get(args.user);
      return u ? { ok: true, user: u } : { ok: false, error: "user_not_found" };
    }
    case "chat.getPermalink": {
      if (!args.channel || !args.message_ts) return { ok: false, error: "invalid_arguments" };
      return { ok: true, channel: args.channel, permalink: `https://test.slack.com/archives/${args.channel}/p${args.message_ts.replace(".", "")}` };
    }
    default:
      return null;
  }
}

async function api(req, res, method) {
  const url = new URL(req.url, "http://x");
  const args = parseArgs(req, url, await readBody(req));
  const token = tokenOf(req, args);
  delete args.token;
  const call = { method, args, at: Date.now(), http: req.method, contentType: req.headers["content-type"] ?? "" };
  calls.push(call);
  const answer = (status, body, headers) => {
    call.status = status;
    if (typeof body === "object") {
      call.ok = body.ok;
      call.error = body.error;
    }
    send(res, status, body, headers);
  };
  const wanted = method === "apps.connections.open" ? appToken : botToken;
  if (token !== wanted) return answer(200, { ok: false, error: token ? "invalid_auth" : "not_authed" });
  const i = faults.findIndex((f) => f.method === method);
  if (i >= 0 && faults[i].skip > 0) {
    faults[i].skip--;
  } else if (i >= 0) {
    const f = faults[i];
    if (f.times > 1) f.times--;
    else faults.splice(i, 1);
    if (f.drop) {
      call.dropped = true;
      return void res.socket.destroy();
    }
    if (f.status === 429) return answer(429, { ok: false, error: "ratelimited" }, { "Retry-After": String(f.retryAfter ?? 1) });
    if (f.raw !== undefined) return answer(f.status ?? 200, f.raw);
    return answer(f.status ?? 200, { ok: false, error: f.error ?? "internal_error" });
  }
  if (method === "chat.update" && limit) {
    const now = Date.now();
    while (updateTimes.length && updateTimes[0] <= now - limit.windowMs) updateTimes.shift();
    if (updateTimes.length >= limit.max) {
      limited++;
      const wait = Math.max(1, Math.ceil((updateTimes[0] + limit.windowMs - now) / 1000));
      return answer(429, { ok: false, error: "ratelimited" }, { "Retry-After": String(wait) });
    }
    updateTimes.push(now);
  }
  const body = methods(method, args);
  if (!body) return answer(404, { ok: false, error: "unknown_method" });
  answer(200, body);
}

// Socket Mode.

function current() {
  for (const ws of sockets) if (ws.readyState === ws.OPEN && ws.helloSent) return ws;
  return null;
}

function deliver(env) {
  const ws = current();
  if (!ws) {
    pending.push(env);
    return;
  }
  env.sentAt = Date.now();
  env.sentHr = process.hrtime.bigint();
  env.sent = (env.sent ?? 0) + 1;
  const { envelope_id, type, payload, retry_attempt, retry_reason, accepts_response_payload } = env;
  ws.send(JSON.stringify({ envelope_id, type, payload, accepts_response_payload, retry_attempt, retry_reason }));
}

function envelope(type, payload, retry = 0) {
  const env = { envelope_id: `env-${nextEnvelope++}`, type, payload, retry_attempt: retry, retry_reason: retry ? "timeout" : "", accepts_response_payload: type !== "events_api", acks: 0 };
  envelopes.push(env);
  deliver(env);
  return env;
}

// An Events API payload around an inner event.
function eventCallback(event, eventId) {
  return {
    token: "verification-token", team_id: "T1", api_app_id: "A1", event, type: "event_callback",
    event_id: eventId, event_time: Math.floor(Date.now() / 1000),
    authorizations: [{ team_id: "T1", user_id: botUser, is_bot: true }],
  };
}

const wss = new WebSocketServer({ noServer: true });
wss.on("connection", (ws) => {
  connections++;
  sockets.add(ws);
  ws.on("close", () => sockets.delete(ws));
  ws.on("message", (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      return;
    }
    const env = envelopes.find((e) => e.envelope_id === msg.envelope_id);
    if (env) {
      env.acks++;
      if (env.ackedAt === undefined) {
        env.ackedAt = Date.now();
        env.ackMicros = Number(process.hrtime.bigint() - env.sentHr) / 1000;
      }
    }
  });
  ws.helloSent = true;
  ws.send(JSON.stringify({ type: "hello", num_connections: sockets.size, debug_info: { host: "test", build_number: 1, approximate_connection_time: 3600 }, connection_info: { app_id: "A1" } }));
  while (pending.length && current()) deliver(pending.shift());
});

// Control interface for tests.

async function control(req, res, what) {
  let body = {};
  // The body, or for GET the query's "q".
  const text = (await readBody(req)) || new URL(req.url, "http://x").searchParams.get("q");
  if (text) {
    try {
      body = JSON.parse(text);
    } catch {
      return send(res, 400, { error: "control body is not JSON" });
    }
  }
  switch (what) {
    case "record":
      return send(res, 200, {
        calls,
        messages: [...messages.values()],
        envelopes: envelopes.map(({ payload, sentHr, ...rest }) => rest),
        connections,
        open: [...sockets].filter((s) => s.readyState === s.OPEN).length,
        limited,
      });
    case "users":
      for (const u of body.users ?? []) users.set(u.id, u);
      return send(res, 200, { ok: true });
    case "fault":
      faults.push(body);
      return send(res, 200, { ok: true });
    case "limit":
      limit = body.max ? { max: body.max, windowMs: body.windowMs ?? 60000 } : null;
      updateTimes.length = 0;
      return send(res, 200, { ok: true });
    case "message": {
      // A user's message: recorded in the channel and delivered as an event. Fields: channel,
      // user, text, thread_ts, channel_type ("im" or "channel"), subtype, bot_id, mention (also
      // send it as app_mention), edited (with mention and the first message's ts: the edit of
      // that message, as Slack sends it: an app_mention with an "edited" field under a new event
      // id, beside a message_changed).
      const ts = body.ts ?? newTs();
      const event = { type: "message", channel: body.channel, user: body.user, text: body.text, ts, event_ts: ts, channel_type: body.channel_type ?? "im" };
      if (body.thread_ts) event.thread_ts = body.thread_ts;
      if (body.subtype) event.subtype = body.subtype;
      if (body.bot_id) event.bot_id = body.bot_id;
      if (!body.ts) messages.set(`${body.channel}/${ts}`, { channel: body.channel, ts, thread_ts: body.thread_ts ?? "", user: body.user, versions: [{ text: body.text, blocks: null }] });
      const sent = [];
      if (body.mention) {
        const mention = { type: "app_mention", channel: body.channel, user: body.user, text: body.text, ts, event_ts: ts };
        if (body.thread_ts) mention.thread_ts = body.thread_ts;
        if (body.bot_id) mention.bot_id = body.bot_id;
        if (body.edited) {
          mention.edited = { user: body.user, ts: newTs() };
          const m = message(body.channel, ts);
          if (m) m.versions.push({ text: body.text, blocks: null });
        }
        sent.push(envelope("events_api", eventCallback(mention, `Ev${nextEvent++}`)));
      }
      if (body.edited) event.subtype = "message_changed";
      sent.push(envelope("events_api", eventCallback(event, `Ev${nextEvent++}`)));
      return send(res, 200, { ts, envelopes: sent.map((e) => e.envelope_id), event_ids: sent.map((e) => e.payload.event_id) });
    }
    case "reaction": {
      // A user's reaction to a message, delivered as reaction_added. Fields: channel, ts (the
      // message's), user, reaction (default "octagonal_sign").
      const m = message(body.channel, body.ts);
      const event = { type: "reaction_added", user: body.user, reaction: body.reaction ?? "octagonal_sign", item: { type: "message", channel: body.channel, ts: body.ts }, event_ts: (Date.now() / 1000).toFixed(6) };
      if (m) event.item_user = m.user ?? botUser;
      const env = envelope("events_api", eventCallback(event, `Ev${nextEvent++}`));
      return send(res, 200, { envelope_id: env.envelope_id });
    }
    case "envelope": {
      // A raw envelope: {type, payload} or {raw: "text sent as is"}.
      if (body.raw !== undefined) {
        const ws = current();
        if (ws) ws.send(body.raw);
        return send(res, 200, { sent: !!ws });
      }
      const env = envelope(body.type ?? "events_api", body.payload ?? {});
      return send(res, 200, { envelope_id: env.envelope_id });
    }
    case "redeliver": {
      // The same payload again under a new envelope, as Slack does after a late ack.
      const old = envelopes.find((e) => e.envelope_id === body.envelope_id);
      if (!old) return send(res, 404, { error: "no such envelope" });
      const env = envelope(old.type, old.payload, old.retry_attempt + 1);
      return send(res, 200, { envelope_id: env.envelope_id });
    }
    case "disconnect":
      for (const ws of sockets) ws.send(JSON.stringify({ type: "disconnect", reason: body.reason ?? "refresh_requested", debug_info: { host: "test" } }));
      return send(res, 200, { ok: true });
    case "drop":
      for (const ws of sockets) ws.terminate();
      return send(res, 200, { ok: true });
    default:
      return send(res, 404, { error: "unknown control" });
  }
}

const server = http.createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  if (path.startsWith("/api/")) return void api(req, res, path.slice(5));
  if (path.startsWith("/control/")) return void control(req, res, path.slice(9));
  send(res, 404, { error: "not found" });
});
server.on("upgrade", (req, socket, head) => {
  if (new URL(req.url, "http://x").pathname !== "/socket") {
    socket.end("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
});

process.on("SIGTERM", () => process.exit(0));

server.listen(Number(process.env.PORT ?? 0), host, () => {
  const { address, port } = server.address();
  console.log(`listening ${address}:${port}`);
});
