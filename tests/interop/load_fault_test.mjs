// Many agents at once, and faults while they call: the built `tarnwell start`
// (streamable-HTTP front end) in front of the fixture server, driven by the
// official SDK client, one Client and session per agent. What an agent saw
// is checked against the audit log call by call: every tools/call has
// exactly one record, its status is what the agent was told, and no line is
// torn or duplicated, also while a downstream server dies, the audit file
// vanishes or the gateway is stopped.
//
// Run by ctest with TARNWELL_BINARY and FIXTURE_MCP_SERVER set. Sizes come
// from the environment, with defaults small enough for CI:
//   LOAD_AGENTS            agents calling at once (64)
//   LOAD_CALLS_PER_AGENT   calls each agent makes in the accounting case (25)
// For example LOAD_CALLS_PER_AGENT=1600 makes about 100,000 calls (the
// accounting case alone: --test-name-pattern="one audit record"). Figures
// (calls, records, calls/s, the gateway's RSS, CPU time and descriptors) are
// printed as diagnostics.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { closeSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { performance } from "node:perf_hooks";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { childrenOf, cpuSeconds, eventually, gatewayUrl, SANITIZER_REPORT, sleep, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
if (!TARNWELL || !FIXTURE) throw new Error("TARNWELL_BINARY and FIXTURE_MCP_SERVER must be set");

function sizeFromEnv(name, fallback) {
  const raw = process.env[name];
  if (raw === undefined || raw === "") return fallback;
  const n = Number(raw);
  if (!Number.isInteger(n) || n < 1) throw new Error(`${name} must be a positive integer, not ${raw}`);
  return n;
}
const AGENTS = sizeFromEnv("LOAD_AGENTS", 64);
const CALLS_PER_AGENT = sizeFromEnv("LOAD_CALLS_PER_AGENT", 25);

// A call that takes this long has hung: it fails the case instead of
// holding the suite until ctest's timeout.
const CALL_TIMEOUT_MS = 30000;
const TEST_TIMEOUT_MS = 120000 + CALLS_PER_AGENT * AGENTS * 2;
const REFUSED_UNAUDITED = "tool call refused: the gateway cannot write its audit log";

const REQUEST_RULES = `rules:
  - name: no-deny-verdict
    expression: >-
      request.params.name == 'fx__echo' && has(request.params.arguments, 'verdict') &&
      request.params.arguments.verdict == 'deny'
    action: deny
    message: asked to be denied
  - name: amount-cap
    expression: >-
      has(request.params.arguments, 'amount') && request.params.arguments.amount > 9007199254740992
    action: deny
    message: amount above 2^53
  - name: amount-floor
    expression: >-
      has(request.params.arguments, 'amount') && request.params.arguments.amount < -9007199254740992
    action: deny
    message: amount below -2^53
`;
const RESPONSE_RULES = `rules:
  - name: no-leak
    expression: response.content[0].text.contains('"verdict":"leak"')
    action: deny
    message: leak
  - name: redact-secret
    expression: "true"
    action: redact
    redaction_pattern: 'secret-[0-9]+'
    redaction_replacement: '[REDACTED]'
`;


const running = new Set();
// The directories of cases that passed (a big run leaves hundreds of
// megabytes of logs); those of a failed case stay for a look.
const passedDirs = [];
after(() => {
  for (const child of running) child.kill("SIGKILL");
  for (const dir of passedDirs) rmSync(dir, { recursive: true, force: true });
});

function track(child) {
  running.add(child);
  child.once("exit", () => running.delete(child));
  return child;
}



// Resident memory of a process in KiB (now, or its peak), and its open descriptors.
function rssKiB(pid, field = "VmRSS") {
  const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return m ? Number(m[1]) : NaN;
}
const fdCount = (pid) => readdirSync(`/proc/${pid}/fd`).length;


// The fixture server over streamable HTTP; the same port again plays a restart.
async function startHttpFixture(port = 0, args = []) {
  const child = track(
    spawn(FIXTURE, ["--transport", "http", "--listen", `127.0.0.1:${port}`, ...args], { stdio: ["ignore", "pipe", "inherit"] }),
  );
  const [line] = await once(createInterface({ input: child.stdout }), "line");
  const url = new URL(line.trim());
  return { child, url, port: Number(url.port) };
}

// Hardly a pause before discovery (0 would mean the default, a second): the
// fixture is ready once it has answered initialize, so the gateway starts
// and restarts it a second sooner.
const fixtureStdio = (args = []) => `  fx:
    type: stdio
    command: ${FIXTURE}
    args: ${JSON.stringify(args)}
    capability_discovery_delay_ms: 1
`;

const httpServer = (fixture) => `  fx:
    type: http
    url: ${fixture.url}
`;

// A gateway on a free port with the rules above; `servers` is the YAML of
// downstream_mcp_servers' entries, `audit` the audit section's extra lines.
async function startGateway(servers, { auditPath, audit = "" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-load-"));
  auditPath ??= join(dir, "audit.log");
  writeFileSync(join(dir, "cel-rules.yaml"), REQUEST_RULES);
  writeFileSync(join(dir, "cel-response-rules.yaml"), RESPONSE_RULES);
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: http
  listen_addr: 127.0.0.1:0
downstream_mcp_servers:
${servers}policy_validation:
  enabled: true
  rules_file: cel-rules.yaml
response_validation:
  enabled: true
  rules_file: cel-response-rules.yaml
audit:
  path: ${auditPath}
${audit}logging:
  level: info
  path: ${join(dir, "app.log")}
`,
  );
  const gw = { ...spawnGateway(TARNWELL, dir, track), auditPath };
  gw.url = await gatewayUrl(gw);
  return gw;
}

async function connectAgents(url, n = AGENTS) {
  return Promise.all(
    Array.from({ length: n }, async (_, i) => {
      const transport = new StreamableHTTPClientTransport(url);
      const client = new Client({ name: `load-agent-${i}`, version: "1.0.0" });
      await client.connect(transport);
      return { client, transport, index: i };
    }),
  );
}

async function closeAgents(agents) {
  await Promise.all(
    agents.map(async (a) => {
      await a.transport.terminateSession().catch(() => {});
      await a.client.close();
    }),
  );
}

// What the agent was told, in the audit's words: a result or an error.
function seenStatus(call) {
  if (call.error) {
    const m = String(call.error.message);
    if (call.error.code === -32602 && m.includes(`tool '${call.name}' not found`)) return "unknown_tool";
    if (m.includes("response denied by policy")) return "response_denied";
    if (m.includes(REFUSED_UNAUDITED)) return "audit_unavailable";
    if (m.includes("tool call failed: ")) return "execution_error";
    return `unexpected error: ${call.error.code} ${m}`;
  }
  const r = call.result;
  if (r.isError && r._meta?.error_code === -32600) {
    return /^Request denied by policy /.test(r.content[0].text) ? "denied" : `unexpected denial: ${r.content[0].text}`;
  }
  // An answer meant for another agent would carry another tag.
  if (!r.content?.[0]?.text?.includes(`"${call.tag}"`)) return `someone else's answer: ${JSON.stringify(r).slice(0, 200)}`;
  return "success";
}

// Every agent calls in a loop, one call at a time, while `next(agent, i)`
// gives a call ({name, arguments}; arguments.text is set to a tag unique to
// the call); the loop ends when it gives none. `calls` fills as answers come,
// each with what the agent saw and when it was sent and answered
// (performance.now()); `pending` holds the calls sent and not yet answered;
// `done` settles when every agent has stopped.
function drive(agents, next, { pauseAfterErrorMs = 0 } = {}) {
  const calls = [];
  const pending = new Set();
  const done = Promise.all(
    agents.map(async (agent) => {
      for (let i = 0; ; i++) {
        const planned = next(agent, i);
        if (!planned) break;
        const tag = `a${agent.index}-c${i}`;
        const call = { ...planned, arguments: { ...planned.arguments, text: tag }, tag, agent: agent.index, sentAt: performance.now() };
        pending.add(call);
        try {
          call.result = await agent.client.callTool({ name: call.name, arguments: call.arguments }, undefined, {
            timeout: CALL_TIMEOUT_MS,
          });
        } catch (error) {
          call.error = error;
        }
        pending.delete(call);
        call.answeredAt = performance.now();
        call.seen = seenStatus(call);
        calls.push(call);
        if (call.error && pauseAfterErrorMs) await sleep(pauseAfterErrorMs);
      }
    }),
  ).then(() => calls);
  return { calls, pending, done };
}

// The audit log's tool-call records by tag, from the file's bytes (read
// line by line: a big run writes hundreds of megabytes). Every line must be
// one whole JSON object (a torn or merged line fails here), and no tag may
// appear twice. Each record keeps its status, redaction flag and result content.
function auditByTag(bytes, where) {
  assert.ok(bytes.length === 0 || bytes[bytes.length - 1] === 0x0a, `${where}: the last audit line is cut off`);
  const byTag = new Map();
  const duplicates = [];
  let records = 0;
  for (let start = 0, n = 1; start < bytes.length; n++) {
    const end = bytes.indexOf(0x0a, start);
    const line = bytes.toString("utf8", start, end);
    start = end + 1;
    let parsed;
    try {
      parsed = JSON.parse(line);
    } catch {
      assert.fail(`${where}: audit line ${n} is not one JSON object: ${line.slice(0, 300)}`);
    }
    // The record of a call (the handlers' lines beside it carry no "audit").
    if (!parsed.msg.startsWith("Tool call audit") || !parsed.audit) continue;
    records++;
    const { status, redacted, result } = parsed.audit;
    const tag = parsed.audit.request?.params?.arguments?.text;
    if (byTag.has(tag)) duplicates.push(tag);
    byTag.set(tag, { status, redacted, content: result && JSON.stringify(result.content) });
  }
  assert.deepEqual(duplicates.slice(0, 10), [], `${where}: ${duplicates.length} calls have more than one audit record`);
  return { byTag, records };
}

// Checks `calls` against the audit records. `mayLackRecord(call)` names
// calls whose record may be missing (written while the audit log could not
// be); every other call needs its record. Returns the figures.
function checkAccounting(calls, byTag, { mayLackRecord = () => false } = {}) {
  const unexpected = calls.filter((c) => c.seen.startsWith("unexpected") || c.seen.startsWith("someone"));
  assert.deepEqual(
    unexpected.slice(0, 5).map((c) => `${c.tag} ${c.name}: ${c.seen}`),
    [],
    `${unexpected.length} calls got an answer no audit status describes`,
  );
  const tags = new Set(calls.map((c) => c.tag));
  const orphans = [...byTag.keys()].filter((t) => !tags.has(t));
  assert.deepEqual(orphans.slice(0, 5), [], `${orphans.length} audit records for calls no agent made`);
  const missing = [];
  const mismatched = [];
  let unaudited = 0;
  for (const c of calls) {
    const record = byTag.get(c.tag);
    if (!record) {
      if (mayLackRecord(c)) unaudited++;
      else missing.push(`${c.tag} (${c.seen})`);
      continue;
    }
    if (record.status !== c.seen) mismatched.push(`${c.tag}: agent saw ${c.seen}, audit says ${record.status}`);
    else if (c.seen === "success" && record.content !== JSON.stringify(c.result.content)) {
      mismatched.push(`${c.tag}: the audited result differs from the one the agent got`);
    }
  }
  assert.deepEqual(missing.slice(0, 5), [], `${missing.length} of ${calls.length} calls have no audit record`);
  assert.deepEqual(mismatched.slice(0, 5), [], `${mismatched.length} audit records disagree with the agent`);
  return { calls: calls.length, records: byTag.size, unaudited, mismatches: mismatched.length };
}

const countBy = (calls) => calls.reduce((m, c) => ({ ...m, [c.seen]: (m[c.seen] ?? 0) + 1 }), {});

// The accounting mix: allowed calls (some with a secret to redact), calls a
// request rule denies, results a response rule denies, unknown tools.
function mixedCall(agent, i) {
  if (i >= CALLS_PER_AGENT) return undefined;
  switch ((agent.index + i) % 8) {
    case 5:
      return { name: "fx__echo", arguments: { verdict: "deny" } };
    case 6:
      return { name: "fx__echo", arguments: { verdict: "leak" } };
    case 7:
      return { name: "fx__no_such_tool", arguments: {} };
    case 3:
      return { name: "fx__echo", arguments: { note: `secret-${i}` } };
    default:
      return { name: "fx__echo", arguments: {} };
  }
}

test(`${AGENTS} streamable-HTTP agents: one audit record per call, with the status the agent saw`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const gw = await startGateway(fixtureStdio());
  try {
    const pid = gw.child.pid;
    const before = { rss: rssKiB(pid), fds: fdCount(pid), cpu: cpuSeconds(pid) };
    const agents = await connectAgents(gw.url);
    const began = performance.now();
    const calls = await drive(agents, mixedCall).done;
    const seconds = (performance.now() - began) / 1000;
    const loaded = { rss: rssKiB(pid), fds: fdCount(pid), cpu: cpuSeconds(pid) };
    await closeAgents(agents);

    const { byTag, records } = auditByTag(readFileSync(gw.auditPath), "audit");
    assert.equal(calls.length, AGENTS * CALLS_PER_AGENT);
    const figures = checkAccounting(calls, byTag);
    assert.equal(records, calls.length, "tool-call records in the audit log");
    const seen = countBy(calls);
    for (const status of ["success", "denied", "response_denied", "unknown_tool"]) assert.ok(seen[status] > 0, status);
    const redacted = calls.filter((c) => c.arguments.note);
    assert.ok(redacted.every((c) => !JSON.stringify(c.result).includes(c.arguments.note)), "a secret reached an agent");
    assert.ok(redacted.every((c) => byTag.get(c.tag).redacted === true));

    // The agents' sessions and connections end with them.
    const left = await eventually("the agents' descriptors to be released", () => {
      const fds = fdCount(pid);
      return fds <= before.fds + 2 ? fds : undefined;
    }, 20000);
    t.diagnostic(
      `${figures.calls} calls from ${AGENTS} agents in ${seconds.toFixed(1)} s (${Math.round(figures.calls / seconds)} calls/s), ` +
        `${records} audit records, ${figures.mismatches} mismatches; ${JSON.stringify(seen)}`,
    );
    t.diagnostic(
      `tarnwell RSS ${before.rss} KiB before, ${loaded.rss} KiB under load, ${rssKiB(pid)} KiB after ` +
        `(peak ${rssKiB(pid, "VmHWM")} KiB); ` +
        `CPU ${(loaded.cpu - before.cpu).toFixed(1)} s for the calls; ` +
        `descriptors ${before.fds} before, ${loaded.fds} under load, ${left} after`,
    );
    passedDirs.push(gw.dir);
  } finally {
    await stopGateway(gw);
  }
});

test("SIGTERM under load: every call in flight is answered and audited, then tarnwell exits 0", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  // Each answer takes two seconds, so that many agents have a call in
  // flight inside the gateway when the signal comes. (Over HTTP the fixture
  // answers them all at once; over stdio it works on five at a time.)
  const ANSWER_MS = 2000;
  const fixture = await startHttpFixture(0, ["--delay-ms", String(ANSWER_MS)]);
  const gw = await startGateway(httpServer(fixture));
  const agents = await connectAgents(gw.url);
  let sending = true;
  const load = drive(agents, () => (sending ? { name: "fx__echo", arguments: {} } : undefined));
  // Everyone has been answered at least once and has sent the next call.
  await eventually("every agent to be answered once", () => load.calls.length >= 2 * AGENTS, 60000);
  // Signal when half the agents have a call out that has had time to reach
  // the gateway (sent 50 ms ago or more) and is far from its answer (sent
  // less than half the answer time ago), however slowly a loaded machine
  // runs the agents: those calls are still unanswered at the signal.
  await eventually("half the agents to have a call in the gateway", () => {
    const now = performance.now();
    return [...load.pending].filter((c) => now - c.sentAt >= 50 && now - c.sentAt < ANSWER_MS / 2).length >= AGENTS / 2;
  }, 60000);
  sending = false;
  const lastSent = performance.now();
  // Time for the last calls to reach the gateway: one refused at the signal
  // would never have been in flight.
  await sleep(200);
  const signalled = performance.now();
  gw.child.kill("SIGTERM");
  const calls = await load.done;
  const { code, signal } = await gw.exited;
  const exitedAfterMs = performance.now() - signalled;
  await Promise.all(agents.map((a) => a.client.close()));

  assert.equal(signal, null, "tarnwell ended by a signal instead of handling it");
  assert.equal(code, 0, `tarnwell exit status; stderr:\n${gw.stderr()}`);
  assert.doesNotMatch(gw.stderr(), SANITIZER_REPORT);
  // A stuck call would hold the exit until the 30 s shutdown deadline.
  assert.ok(exitedAfterMs < 15000, `tarnwell took ${Math.round(exitedAfterMs)} ms to exit`);
  const inFlight = calls.filter((c) => c.sentAt <= lastSent && c.answeredAt > signalled);
  // Agents whose answer came in the last moments before the signal sent no
  // further call; most were waiting for one.
  assert.ok(inFlight.length >= AGENTS / 2, `only ${inFlight.length} calls were in flight at the signal`);
  assert.deepEqual(countBy(calls), { success: calls.length }, "every call was answered");
  const { byTag, records } = auditByTag(readFileSync(gw.auditPath), "audit");
  const figures = checkAccounting(calls, byTag);
  assert.equal(records, calls.length);
  fixture.child.kill("SIGKILL");
  const app = gw.log();
  assert.ok(app.some((r) => r.msg === "Received shutdown signal"));
  assert.ok(!app.some((r) => r.msg === "Tool calls still in flight at shutdown"));
  t.diagnostic(`${figures.calls} calls, ${inFlight.length} in flight at SIGTERM; exit 0 after ${Math.round(exitedAfterMs)} ms`);
  passedDirs.push(gw.dir);
});

// While its server is gone, a call fails with an error naming the cause and
// is audited as it failed; once the server is back, calls go through again.
// A streamable-HTTP server is killed and started again on its port; a stdio
// server is killed and the gateway starts it again itself. Answers take a
// little while, so that every agent has a call on the server when it dies.
for (const kind of ["http", "stdio"]) {
  test(`a ${kind} downstream killed under load: calls fail cleanly while it is down and succeed after`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    // (Over stdio the fixture works on five calls at a time while the rest
    // wait in its input; shorter answers keep that queue moving.)
    const fixtureArgs = ["--delay-ms", kind === "http" ? "100" : "20"];
    let fixture = kind === "http" ? await startHttpFixture(0, fixtureArgs) : undefined;
    const gw = await startGateway(kind === "http" ? httpServer(fixture) : fixtureStdio(fixtureArgs));
    try {
      const agents = await connectAgents(gw.url);
      let sending = true;
      const load = drive(agents, () => (sending ? { name: "fx__echo", arguments: {} } : undefined), { pauseAfterErrorMs: 200 });
      const since = (at) => load.calls.filter((c) => c.answeredAt > at);
      await eventually("the load to start", () => load.calls.length >= 2 * AGENTS);

      const killedAt = performance.now();
      if (kind === "http") {
        const ended = once(fixture.child, "exit");
        fixture.child.kill("SIGKILL");
        await ended;
        // Down until every agent has seen a call fail.
        await eventually("calls to fail while the server is down", () => new Set(since(killedAt).filter((c) => c.error).map((c) => c.agent)).size === AGENTS);
        fixture = await startHttpFixture(fixture.port, fixtureArgs);
      } else {
        const children = childrenOf(gw.child.pid);
        assert.equal(children.length, 1, "one downstream child");
        process.kill(children[0], "SIGKILL");
      }
      const restartedAt = performance.now();
      // Back when every agent has had a call sent after the restart succeed.
      await eventually(
        "every agent to be served again",
        () => new Set(load.calls.filter((c) => c.sentAt > restartedAt && c.seen === "success").map((c) => c.agent)).size === AGENTS,
      );
      const recoveredAt = performance.now();
      sending = false;
      const calls = await load.done;

      const seen = countBy(calls);
      const failed = calls.filter((c) => c.seen === "execution_error");
      assert.deepEqual(Object.keys(seen).sort(), ["execution_error", "success"], JSON.stringify(seen));
      // Over http every agent has seen a failure before the restart. Over
      // stdio the gateway starts the server again at once, and an agent
      // whose call had not reached the gateway yet may be served by the new
      // one; the five the fixture was working on die with it.
      const mustFail = kind === "http" ? AGENTS : Math.min(AGENTS, 5);
      assert.ok(failed.length >= mustFail, `${failed.length} failed calls: the calls on the server when it died fail`);
      assert.deepEqual(
        failed.filter((c) => c.answeredAt < killedAt).map((c) => c.tag),
        [],
        "calls failed before the server was killed",
      );
      // After an agent's first success on the restarted server, it is not
      // failed again.
      for (const agent of agents) {
        const own = calls.filter((c) => c.agent === agent.index && c.sentAt > restartedAt);
        const first = own.findIndex((c) => c.seen === "success");
        assert.deepEqual(own.slice(first).filter((c) => c.error).map((c) => `${c.tag}: ${c.error.message}`), [], `agent ${agent.index}`);
      }
      const { byTag, records } = auditByTag(readFileSync(gw.auditPath), "audit");
      const figures = checkAccounting(calls, byTag);
      assert.equal(records, calls.length);
      const app = gw.log();
      const [lost, back] =
        kind === "http" ? ["Downstream server lost its session", "Downstream server reconnected"] : ["Downstream server ended", "Downstream server restarted"];
      assert.ok(app.some((r) => r.msg === lost && r.client === "fx"), lost);
      assert.ok(app.some((r) => r.msg === back && r.client === "fx"), back);
      const reasons = [...new Set(failed.map((c) => c.error.message.replace(/[0-9a-f-]{36}/g, "<id>")))];
      t.diagnostic(
        `${figures.calls} calls, ${failed.length} failed while the server was down; every agent served again ` +
          `${Math.round(recoveredAt - restartedAt)} ms after the ${kind === "http" ? "restart" : "kill"}; ` +
          `${app.filter((r) => /reconnect failed|restart failed/.test(r.msg)).length} failed reconnects logged; errors: ${JSON.stringify(reasons.slice(0, 4))}`,
      );
      passedDirs.push(gw.dir);
    } finally {
      await stopGateway(gw);
      fixture?.child.kill("SIGKILL");
    }
  });
}

// The audit log's directory is removed under load and comes back. While no
// record can be written the failure is reported on the application log and
// standard error; with audit.on_failure: refuse the calls are refused with
// the documented error, with the default they are served. Once it can be
// written again, every call is audited again.
for (const mode of ["serve (default)", "refuse"]) {
  test(`the audit log's directory removed under load, audit.on_failure: ${mode}`, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const refuse = mode === "refuse";
    const auditDir = join(mkdtempSync(join(tmpdir(), "tarnwell-load-audit-")), "audit");
    mkdirSync(auditDir);
    const auditPath = join(auditDir, "audit.log");
    // Answers take a while, so that calls are in flight when writes start failing.
    const fixture = await startHttpFixture(0, ["--delay-ms", "50"]);
    const gw = await startGateway(httpServer(fixture), { auditPath, audit: refuse ? "  on_failure: refuse\n" : "" });
    let removedFd;
    try {
      const agents = await connectAgents(gw.url);
      let sending = true;
      const load = drive(agents, () => (sending ? { name: "fx__echo", arguments: {} } : undefined), { pauseAfterErrorMs: 5 });
      await eventually("the load to start", () => load.calls.length >= 2 * AGENTS);

      // Records still written to the removed file are read through this
      // descriptor afterwards.
      removedFd = openSync(auditPath, "r");
      const removedAt = performance.now();
      rmSync(auditDir, { recursive: true });
      const failure = await eventually("the audit failure to be reported", () => gw.log().find((r) => r.msg === "Audit write failed"));
      if (refuse) {
        await eventually("calls to be refused", () => new Set(load.calls.filter((c) => c.seen === "audit_unavailable").map((c) => c.agent)).size === AGENTS);
      } else {
        const reportedAt = performance.now();
        await eventually("calls to go on while the audit fails", () => load.calls.filter((c) => c.sentAt > reportedAt).length >= 2 * AGENTS);
      }
      mkdirSync(auditDir);
      const restoredAt = performance.now();
      await eventually(
        "every agent to be served and audited again",
        () => new Set(load.calls.filter((c) => c.sentAt > restoredAt && c.seen === "success").map((c) => c.agent)).size === AGENTS,
      );
      sending = false;
      const calls = await load.done;
      await closeAgents(agents);

      assert.equal(failure.level, "error");
      assert.ok(failure.error.includes(`${auditPath}: no such file or directory`), failure.error);
      assert.equal(
        failure.consequence,
        refuse ? "tool calls are refused until it can be written (audit.on_failure: refuse)" : "tool calls are still served (audit.on_failure: serve)",
      );
      assert.match(gw.stderr(), /tarnwell: audit write failed: /);
      assert.ok(gw.log().some((r) => r.msg === "Audit log writable again"), "the recovery is reported");

      const seen = countBy(calls);
      assert.deepEqual(Object.keys(seen).sort(), refuse ? ["audit_unavailable", "success"] : ["success"], JSON.stringify(seen));
      const refused = calls.filter((c) => c.seen === "audit_unavailable");
      assert.ok(refused.every((c) => c.error.message.includes(REFUSED_UNAUDITED)));
      // A call already on its way when the writes began to fail is refused
      // too (its record could not be written), so only the answer is later.
      assert.ok(refused.every((c) => c.answeredAt > removedAt), "a call was refused before the audit failed");

      // The removed file, then the new one: whole lines, one record per call
      // at most. A call sent after the directory came back has its record;
      // so has one answered before it was removed.
      const old = auditByTag(readFileSync(removedFd), "removed audit file");
      const fresh = auditByTag(readFileSync(auditPath), "new audit file");
      const both = new Map(old.byTag);
      for (const [tag, record] of fresh.byTag) {
        assert.ok(!both.has(tag), `${tag} audited in both files`);
        both.set(tag, record);
      }
      // A call answered while the log could not be written may lack its
      // record (with refuse, only a refused one: checked below).
      const outage = (c) => c.answeredAt > removedAt && c.sentAt < restoredAt;
      const figures = checkAccounting(calls, both, { mayLackRecord: outage });
      const servedUnaudited = calls.filter((c) => c.seen === "success" && !both.has(c.tag));
      t.diagnostic(
        `${figures.calls} calls: ${JSON.stringify(seen)}; ${figures.records} audited ` +
          `(${old.byTag.size} in the removed file, ${fresh.byTag.size} in the new one); ` +
          `${servedUnaudited.length} served without a record`,
      );
      passedDirs.push(gw.dir, dirname(auditDir));
      if (refuse) {
        // Neither a call that starts while the log cannot be written nor one
        // whose record fails on its way back is served.
        assert.deepEqual(servedUnaudited.map((c) => c.tag).slice(0, 10), [], `${servedUnaudited.length} calls served unaudited`);
      }
    } finally {
      if (removedFd !== undefined) closeSync(removedFd);
      await stopGateway(gw);
      fixture.child.kill("SIGKILL");
    }
  });
}

// Integers past 2^53 reach the rules as the exact values the agent wrote,
// from many agents at once. A JavaScript number cannot carry them, so each
// call is written as text on the agent's own session. The fixture echoes the
// arguments as it received them, and the audit records them: both must show
// the digits the agent wrote. (The rule's limit is 2^53 itself, written as an
// int, compared with doubles below it and with ints and uints above.)
const BOUNDARY = [
  ["9007199254740991", "success"],
  ["9007199254740992", "success"],
  ["9007199254740993", "denied"],
  ["9007199254740994", "denied"],
  ["9223372036854775807", "denied"],
  ["9223372036854775808", "denied"],
  ["18446744073709551615", "denied"],
  ["-9007199254740992", "success"],
  ["-9007199254740993", "denied"],
  ["-9223372036854775808", "denied"],
];

test("the 2^53 boundary through a rule, from every agent at once", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const gw = await startGateway(fixtureStdio());
  try {
    const agents = await connectAgents(gw.url);
    const post = async (agent, body) => {
      const res = await fetch(gw.url, {
        method: "POST",
        headers: {
          "Content-Type": "application/json",
          Accept: "application/json, text/event-stream",
          "Mcp-Session-Id": agent.transport.sessionId,
          "Mcp-Protocol-Version": agent.transport.protocolVersion,
        },
        body,
      });
      assert.equal(res.status, 200);
      return res.text();
    };
    const answers = await Promise.all(
      agents.flatMap((agent) =>
        BOUNDARY.map(async ([digits, expected], v) => {
          const tag = `big-a${agent.index}-v${v}`;
          const text = await post(
            agent,
            `{"jsonrpc":"2.0","id":"${tag}","method":"tools/call","params":{"name":"fx__echo","arguments":{"text":"${tag}","amount":${digits}}}}`,
          );
          return { tag, digits, expected, text };
        }),
      ),
    );
    for (const { tag, digits, expected, text } of answers) {
      assert.match(text, new RegExp(`"id":"${tag}"`));
      if (expected === "success") {
        assert.match(text, new RegExp(`\\\\"amount\\\\":${digits}[,}]`), `${tag}: the server got ${digits}: ${text}`);
        assert.doesNotMatch(text, /denied/);
      } else {
        assert.match(text, /Request denied by policy 'amount-(cap|floor)'/, `${tag} (${digits}): ${text}`);
      }
    }
    // The audit read as text: JSON.parse would round the numbers itself.
    const lines = readFileSync(gw.auditPath, "utf8").split("\n");
    for (const { tag, digits, expected } of answers) {
      const found = lines.filter((l) => l.includes(`"text":"${tag}"`) && JSON.parse(l).audit);
      assert.equal(found.length, 1, `one audit record for ${tag}`);
      assert.match(found[0], new RegExp(`"amount":${digits}[,}]`), `${tag}: ${found[0].slice(0, 400)}`);
      assert.equal(JSON.parse(found[0]).audit.status, expected, tag);
    }
    await closeAgents(agents);
    t.diagnostic(`${answers.length} calls at the boundary`);
    passedDirs.push(gw.dir);
  } finally {
    await stopGateway(gw);
  }
});
