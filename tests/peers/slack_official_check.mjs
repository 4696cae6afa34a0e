// Runs Slack's official clients against the test Slack server at the address given as the only
// argument: auth.test, a post, an update, and a Socket Mode event received and acknowledged.
// Exits 0 when all of it worked, else prints what failed and exits 1.
import { WebClient, LogLevel } from "@slack/web-api";
import { SocketModeClient } from "@slack/socket-mode";

const address = process.argv[2];
const slackApiUrl = `http://${address}/api/`;
const quiet = LogLevel.ERROR;

async function control(what, body) {
  const res = await fetch(`http://${address}/control/${what}`, { method: "POST", body: JSON.stringify(body ?? {}) });
  return res.json();
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

async function main() {
  const web = new WebClient("xoxb-test", { slackApiUrl, logLevel: quiet, retryConfig: { retries: 0 } });
  const auth = await web.auth.test();
  check(auth.ok && auth.user_id === "UBOT", `auth.test: ${JSON.stringify(auth)}`);
  const posted = await web.chat.postMessage({ channel: "C1", text: "first" });
  check(posted.ok && posted.ts, `chat.postMessage: ${JSON.stringify(posted)}`);
  const updated = await web.chat.update({ channel: "C1", ts: posted.ts, text: "second" });
  check(updated.ok, `chat.update: ${JSON.stringify(updated)}`);
  const user = await web.users.info({ user: "U1" });
  check(user.user?.profile?.display_name === "Ann", `users.info: ${JSON.stringify(user)}`);
  const link = await web.chat.getPermalink({ channel: "C1", message_ts: posted.ts });
  check(link.permalink?.includes("/archives/C1/"), `chat.getPermalink: ${JSON.stringify(link)}`);

  const sm = new SocketModeClient({ appToken: "xapp-test", logLevel: quiet, clientOptions: { slackApiUrl } });
  const received = new Promise((resolve) => {
    sm.on("message", async ({ event, ack, envelope_id }) => {
      await ack();
      resolve({ event, envelope_id });
    });
  });
  await sm.start();
  const sent = await control("message", { channel: "D1", user: "U1", text: "hello bot" });
  const got = await Promise.race([received, new Promise((r) => setTimeout(() => r(null), 10000))]);
  check(got && got.event.text === "hello bot" && got.envelope_id === sent.envelopes[0], `event: ${JSON.stringify(got)}`);
  // The acknowledgement reaches the server.
  let env;
  for (let i = 0; i < 100; i++) {
    const record = await control("record");
    env = record.envelopes.find((e) => e.envelope_id === sent.envelopes[0]);
    if (env?.acks) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  check(env?.acks === 1, `ack: ${JSON.stringify(env)}`);
  await sm.disconnect();

  const record = await control("record");
  const msg = record.messages.find((m) => m.ts === posted.ts);
  check(JSON.stringify(msg.versions.map((v) => v.text)) === '["first","second"]', `versions: ${JSON.stringify(msg)}`);
}

main().then(
  () => {
    console.log("ok");
    process.exit(0);
  },
  (e) => {
    console.log(`failed: ${e?.message ?? e}`);
    process.exit(1);
  },
);
