// Credential isolation and lost downstream sessions, between real processes:
// the built `tarnwell start` (streamable-HTTP front end) in front of
// recording_server.mjs, an SDK server that issues sessions, lists tools per
// bearer token and records which token travelled in which session; agents
// are the SDK's own client.
//
// Run by ctest with TARNWELL_BINARY set.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { eventually, gatewayUrl, jsonLines, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
if (!TARNWELL) throw new Error("TARNWELL_BINARY must be set");
const RECORDING_SERVER = join(dirname(fileURLToPath(import.meta.url)), "recording_server.mjs");
const TEST_TIMEOUT_MS = 90000;

const running = new Set();
after(() => {
  for (const child of running) child.kill("SIGKILL");
});



// A recording server; `port` 0 picks one, the same port again plays a restart.
async function startRecorder(record, { port = 0, transport = "http" } = {}) {
  const child = spawn(process.execPath, [RECORDING_SERVER, "--record", record, "--port", String(port), "--transport", transport], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  running.add(child);
  child.once("exit", () => running.delete(child));
  const [line] = await once(createInterface({ input: child.stdout }), "line");
  const url = new URL(line.trim());
  return { child, url, port: Number(url.port) };
}

async function killRecorder(recorder) {
  const exited = once(recorder.child, "exit");
  recorder.child.kill("SIGKILL");
  await exited;
}

function startGateway(servers) {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-passthru-"));
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: http
  listen_addr: 127.0.0.1:0
downstream_mcp_servers:
${servers}audit:
  path: ${join(dir, "audit.log")}
logging:
  level: debug
  path: ${join(dir, "app.log")}
`,
  );
  return spawnGateway(TARNWELL, dir, (child) => {
    running.add(child);
    child.once("exit", () => running.delete(child));
  });
}


async function agent(url, token) {
  const headers = token ? { "X-Agent-Token": token } : {};
  const transport = new StreamableHTTPClientTransport(url, { requestInit: { headers } });
  const client = new Client({ name: `agent-${token || "anonymous"}`, version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, token };
}

const whoami = async (a, tool = "rec__whoami") => {
  const result = await a.client.callTool({ name: tool, arguments: {} });
  assert.ok(!result.isError, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
};

const PASS_THROUGH = `    auth:
      pass_through:
        enabled: true
        headers:
          - source_header: X-Agent-Token
            target_header: Authorization
            format: "Bearer {value}"
`;

test("pass-through agents each get a downstream session and tools of their own", { timeout: TEST_TIMEOUT_MS }, async () => {
  const record = join(mkdtempSync(join(tmpdir(), "tarnwell-rec-")), "requests.jsonl");
  const recorder = await startRecorder(record);
  const gw = startGateway(`  rec:
    type: http
    url: ${recorder.url}
${PASS_THROUGH}`);
  try {
    const url = await gatewayUrl(gw);
    const agents = [await agent(url, "alice:s3cret-a"), await agent(url, "bob:s3cret-b"), await agent(url, "")];
    const userOf = (a) => a.token.split(":")[0] || "anonymous";

    // Each agent is offered what the server lists for its own token.
    for (const a of agents) {
      const { tools } = await a.client.listTools();
      const names = tools.map((t) => t.name).sort();
      assert.deepEqual(names, ["rec__only_" + userOf(a), "rec__whoami"], `${userOf(a)}: ${names}`);
    }

    // Interleaved calls: every answer carries the caller's token and its
    // own downstream session, never another agent's.
    const rounds = await Promise.all(agents.flatMap((a) => Array.from({ length: 10 }, () => whoami(a).then((seen) => ({ a, seen })))));
    const sessionOf = new Map();
    for (const { a, seen } of rounds) {
      assert.equal(seen.token, a.token, JSON.stringify(seen));
      if (!sessionOf.has(a.token)) sessionOf.set(a.token, seen.session);
      assert.equal(seen.session, sessionOf.get(a.token), "one downstream session per agent session");
    }
    assert.equal(new Set(sessionOf.values()).size, agents.length, "no downstream session is shared");
    const own = await agents[0].client.callTool({ name: "rec__only_alice", arguments: {} });
    assert.equal(JSON.parse(own.content[0].text).token, "alice:s3cret-a");

    // Another agent's tool is refused as an unknown tool, and audited so.
    for (const [a, tool] of [
      [agents[0], "rec__only_bob"],
      [agents[2], "rec__only_alice"],
    ]) {
      const seen = gw.audit().length;
      await assert.rejects(a.client.callTool({ name: tool, arguments: {} }), (e) => {
        assert.equal(e.code, -32602);
        assert.match(e.message, new RegExp(`tool '${tool}' not found`));
        return true;
      });
      const audited = await eventually("the refused call's audit", () =>
        gw.audit().slice(seen).find((r) => r.audit.request?.params?.name === tool || r.audit.request?.name === tool),
      );
      assert.equal(audited.audit.status, "unknown_tool");
    }

    // On the server's side: each downstream session carried one token only,
    // and no initialize was ever sent inside an existing session.
    const requests = jsonLines(record);
    const tokensBySession = new Map();
    for (const r of requests) {
      if (r.method === "initialize") assert.equal(r.session, null, "an initialize names no session");
      if (!r.session) continue;
      if (!tokensBySession.has(r.session)) tokensBySession.set(r.session, new Set());
      tokensBySession.get(r.session).add(r.auth);
    }
    for (const [session, tokens] of tokensBySession) {
      assert.equal(tokens.size, 1, `session ${session} carried ${[...tokens].join(", ")}`);
    }
    for (const [token, session] of sessionOf) {
      assert.deepEqual([...tokensBySession.get(session)], [token ? `Bearer ${token}` : null]);
    }

    // An agent session that ends takes its downstream session with it.
    await agents[1].transport.terminateSession();
    await agents[1].client.close();
    await eventually("the downstream session's DELETE", () =>
      jsonLines(record).find((r) => r.method === "DELETE" && r.session === sessionOf.get("bob:s3cret-b")),
    );
    assert.equal((await whoami(agents[0])).session, sessionOf.get("alice:s3cret-a"), "the other sessions go on");
    for (const a of [agents[0], agents[2]]) await a.client.close();
    // (The audit log holds the results, which here name the token.)
    assert.doesNotMatch(readFileSync(join(gw.dir, "app.log"), "utf8"), /s3cret/, "no token in the application log");
  } finally {
    await stopGateway(gw);
    await killRecorder(recorder);
  }
});

test("downstream servers that restart are reconnected and their calls go on", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-rec-"));
  const httpRecord = join(dir, "http.jsonl");
  const sseRecord = join(dir, "sse.jsonl");
  let http = await startRecorder(httpRecord);
  let sse = await startRecorder(sseRecord, { transport: "sse" });
  // The same streamable-HTTP server as a shared server and as a pass-through one.
  const gw = startGateway(`  rec:
    type: http
    url: ${http.url}
  pt:
    type: http
    url: ${http.url}
${PASS_THROUGH}  ev:
    type: sse
    url: ${sse.url}
`);
  try {
    const url = await gatewayUrl(gw);
    const a = await agent(url, "carol:s3cret-c");
    const before = await whoami(a);
    const ptBefore = await whoami(a, "pt__whoami");
    const sseBefore = await whoami(a, "ev__whoami");
    assert.equal(ptBefore.token, "carol:s3cret-c");

    // Streamable HTTP: the restarted server answers the old session with
    // 404; the call is sent again on a new session and succeeds.
    await killRecorder(http);
    http = await startRecorder(httpRecord, { port: http.port });
    const after = await whoami(a);
    assert.notEqual(after.session, before.session, "a new downstream session");
    const ptAfter = await whoami(a, "pt__whoami");
    assert.equal(ptAfter.token, "carol:s3cret-c", "the agent's own new session carries its credentials");
    assert.notEqual(ptAfter.session, ptBefore.session);
    for (const again of [await whoami(a), await whoami(a)]) assert.equal(again.session, after.session);
    const lost = gw.log().filter((r) => r.msg === "Downstream server lost its session" && r.client === "rec");
    assert.equal(lost.length, 1);
    assert.match(lost[0].error, /404/);
    assert.ok(gw.log().some((r) => r.msg === "Downstream server reconnected" && r.client === "rec"));
    assert.ok(gw.log().some((r) => r.msg === "Downstream session lost; opening a new one" && r.client === "pt"));
    // Each call that was sent again is one successful call in the audit.
    const calls = gw.audit().filter((r) => r.audit.request?.params?.name === "rec__whoami");
    assert.equal(calls.length, 4);
    assert.ok(calls.every((r) => r.audit.status === "success"), JSON.stringify(calls.map((r) => r.audit.status)));

    // SSE: the event stream's end is noticed without a call; the server is
    // reconnected (with back-off while it is down) and serves again.
    await killRecorder(sse);
    await eventually("the SSE server's loss to be logged", () =>
      gw.log().find((r) => r.msg === "Downstream server lost its session" && r.client === "ev"),
    );
    sse = await startRecorder(sseRecord, { port: sse.port, transport: "sse" });
    await eventually("the SSE server to be reconnected", () =>
      gw.log().find((r) => r.msg === "Downstream server reconnected" && r.client === "ev"),
    );
    const sseAfter = await whoami(a, "ev__whoami");
    assert.notEqual(sseAfter.session, sseBefore.session);
    await a.client.close();
  } finally {
    await stopGateway(gw);
    await killRecorder(http);
    await killRecorder(sse);
  }
});
