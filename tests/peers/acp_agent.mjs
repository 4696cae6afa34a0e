// An agent built on the official ACP SDK, run by the client's conformance test. It serves GET
// /status, GET /report and the protocol at /acp (with the X-Secret-Key check) on a free loopback
// port, prints "listening HOST:PORT", and exits with status 1 on SIGTERM if anything the client
// sent failed the SDK's checks.
import http from "node:http";
import { format } from "node:util";
import { WebSocketServer } from "ws";
import * as acp from "@agentclientprotocol/sdk";

const secret = process.env.ACP_SECRET ?? "s3cret";
const problems = [];
const counts = { initialize: 0, new: 0, load: 0, prompt: 0, cancel: 0 };
const sessions = new Set();
const cancelled = new Map(); // session id -> resolves when the client cancels its turn

// The SDK reports a notification that fails its schema checks on the console.
const consoleError = console.error;
console.error = (...args) => {
  problems.push(`sdk: ${format(...args)}`);
  consoleError(...args);
};

// The SDK answers a request that fails its schema checks with an error; this agent never
// answers with an error on purpose, so every outgoing error is a problem.
function streamOf(ws) {
  const readable = new ReadableStream({
    start(controller) {
      ws.on("message", (data, isBinary) => {
        if (isBinary) problems.push("binary message");
        try {
          controller.enqueue(JSON.parse(data.toString()));
        } catch (e) {
          problems.push(`not JSON: ${data}`);
        }
      });
      ws.on("close", () => controller.close());
    },
  });
  const writable = new WritableStream({
    write(msg) {
      if (msg.error) problems.push(`refused: ${JSON.stringify(msg)}`);
      ws.send(JSON.stringify(msg));
    },
  });
  return { readable, writable };
}

function makeAgent() {
  return acp
    .agent({ name: "conformance-agent" })
    .onRequest(acp.methods.agent.initialize, () => {
      counts.initialize++;
      return { protocolVersion: acp.PROTOCOL_VERSION, agentCapabilities: { loadSession: true } };
    })
    .onRequest(acp.methods.agent.session.new, () => {
      counts.new++;
      const sessionId = `sess-${counts.new}`;
      sessions.add(sessionId);
      return { sessionId };
    })
    .onRequest(acp.methods.agent.session.load, ({ params }) => {
      counts.load++;
      if (!sessions.has(params.sessionId)) problems.push(`load of unknown ${params.sessionId}`);
      return {};
    })
    .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
      counts.prompt++;
      const sessionId = params.sessionId;
      const update = (u) => client.notify(acp.methods.client.session.update, { sessionId, update: u });
      const say = (text) =>
        update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
      const asked = params.prompt.map((b) => (b.type === "text" ? b.text : "")).join("");
      if (asked === "wait for cancel") {
        const ended = new Promise((resolve) => cancelled.set(sessionId, resolve));
        await say("waiting");
        await ended;
        return { stopReason: "cancelled" };
      }
      await say("Hello");
      await update({
        sessionUpdate: "tool_call",
        toolCallId: "call_1",
        title: "Writing notes.txt",
        kind: "edit",
        status: "pending",
      });
      try {
        const answer = await client.request(acp.methods.client.session.requestPermission, {
          sessionId,
          toolCall: { toolCallId: "call_1", title: "Writing notes.txt" },
          options: [
            { optionId: "reject", name: "Reject", kind: "reject_once" },
            { optionId: "once", name: "Allow once", kind: "allow_once" },
            { optionId: "always", name: "Always allow", kind: "allow_always" },
          ],
        });
        if (answer.outcome.outcome !== "selected" || answer.outcome.optionId !== "always") {
          problems.push(`permission answer ${JSON.stringify(answer)}`);
        }
      } catch (e) {
        problems.push(`permission request failed: ${e?.message ?? e}`);
      }
      await say(", world");
      await say(` (you said: ${asked})`);
      return { stopReason: "end_turn" };
    })
    .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
      counts.cancel++;
      cancelled.get(params.sessionId)?.();
    })
    .onNotification("*", ({ method }) => {
      problems.push(`unexpected notification ${method}`);
    });
}

const wss = new WebSocketServer({ noServer: true });
const server = http.createServer((req, res) => {
  const path = new URL(req.url, "http://x").pathname;
  if (req.method === "GET" && path === "/status") {
    res.writeHead(200, { "Content-Type": "text/plain" }).end("ok\n");
  } else if (req.method === "GET" && path === "/report") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ problems, counts }));
  } else {
    res.writeHead(404).end();
  }
});
server.on("upgrade", (req, socket, head) => {
  const path = new URL(req.url, "http://x").pathname;
  if (path !== "/acp" || req.headers["x-secret-key"] !== secret) {
    socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on("close", (code) => {
      if (code !== 1000) problems.push(`connection closed with status ${code}`);
    });
    const conn = makeAgent().connect(streamOf(ws));
    conn.closed.catch((e) => problems.push(`connection failed: ${e?.message ?? e}`));
  });
});

process.on("SIGTERM", () => {
  if (problems.length > 0) consoleError(problems.join("\n"));
  process.exit(problems.length > 0 ? 1 : 0);
});

server.listen(0, "127.0.0.1", () => {
  const { address, port } = server.address();
  console.log(`listening ${address}:${port}`);
});
