// The audit trail between real processes: the built `tarnwell start`
// (streamable-HTTP front end, audit.chain on) in front of recording_server.mjs,
// an SDK server whose `whoami` answers with the `_meta` it received; agents
// are the SDK's own client.
//
// - Trace context: a valid traceparent/tracestate in a call's _meta reaches
//   the server unchanged and is kept in the call's audit record; invalid ones
//   reach neither, while the rest of _meta still travels.
// - The hash chain, checked by `tarnwell audit verify`: intact over
//   concurrent calls and unknown tools, across a rotation (rename + SIGHUP)
//   and a restart of the gateway; an edited, deleted, moved or foreign line
//   is reported at the right file and line.
//
// Run by ctest with TARNWELL_BINARY set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { once } from "node:events";
import { mkdtempSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { eventually, gatewayUrl, jsonLines, killedAtEnd, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
if (!TARNWELL) throw new Error("TARNWELL_BINARY must be set");
const RECORDING_SERVER = join(dirname(fileURLToPath(import.meta.url)), "recording_server.mjs");
const TEST_TIMEOUT_MS = 120000;

const track = killedAtEnd();

async function startRecorder(record) {
  const child = spawn(process.execPath, [RECORDING_SERVER, "--record", record, "--port", "0"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  track(child);
  const [line] = await once(createInterface({ input: child.stdout }), "line");
  return { child, url: new URL(line.trim()) };
}

function writeConfig(dir, recorderUrl) {
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: http
  listen_addr: 127.0.0.1:0
downstream_mcp_servers:
  rec:
    type: http
    url: ${recorderUrl}
audit:
  path: ${join(dir, "audit.log")}
  chain: true
logging:
  level: debug
  path: ${join(dir, "app.log")}
`,
  );
}

async function agent(url) {
  const client = new Client({ name: "audit-agent", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(url));
  return client;
}

async function whoami(client, meta) {
  const params = { name: "rec__whoami", arguments: {} };
  if (meta) params._meta = meta;
  const result = await client.callTool(params);
  assert.ok(!result.isError, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

function verify(...files) {
  const r = spawnSync(TARNWELL, ["audit", "verify", ...files], { encoding: "utf8" });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const rawLines = (path) => readFileSync(path, "utf8").split("\n").slice(0, -1);
const sha256 = (line) => createHash("sha256").update(line).digest("hex");

const TP = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
const TS = "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE";

test("trace context reaches the server and the audit record; invalid trace context reaches neither", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-trace-"));
  const recorder = await startRecorder(join(dir, "requests.jsonl"));
  writeConfig(dir, recorder.url);
  const gw = spawnGateway(TARNWELL, dir, track);
  try {
    const client = await agent(await gatewayUrl(gw));
    const cases = [
      { name: "valid pair", meta: { traceparent: TP, tracestate: TS }, kept: { traceparent: TP, tracestate: TS } },
      { name: "traceparent alone", meta: { traceparent: TP }, kept: { traceparent: TP } },
      { name: "upper-case hex", meta: { traceparent: TP.toUpperCase(), tracestate: TS }, kept: {} },
      { name: "all-zero trace id", meta: { traceparent: `00-${"0".repeat(32)}-00f067aa0ba902b7-01` }, kept: {} },
      { name: "text after a valid one", meta: { traceparent: `${TP}\n{"status":"success"}` }, kept: {} },
      { name: "version 00 too long", meta: { traceparent: `${TP}-00` }, kept: {} },
      { name: "not a string", meta: { traceparent: 42 }, kept: {} },
      { name: "invalid tracestate", meta: { traceparent: TP, tracestate: "Rojo=1" }, kept: { traceparent: TP } },
      { name: "tracestate over 512", meta: { traceparent: TP, tracestate: `a=${"x".repeat(256)},b=${"y".repeat(256)}` }, kept: { traceparent: TP } },
      { name: "tracestate without traceparent", meta: { tracestate: TS }, kept: {} },
    ];
    for (const c of cases) {
      const before = gw.audit().length;
      // Another member of _meta travels whatever happens to the trace context.
      const seen = await whoami(client, { ...c.meta, "example.com/keep": c.name });
      const expectedMeta = { ...c.kept, "example.com/keep": c.name };
      assert.deepEqual(seen.meta, expectedMeta, `${c.name}: the _meta the server received`);
      const record = await eventually(`${c.name}: audit record`, () =>
        gw.audit().slice(before).find((r) => r.msg === "Tool call audit" && r.audit.request.params._meta?.["example.com/keep"] === c.name),
      );
      assert.equal(record.audit.status, "success", c.name);
      assert.equal(record.audit.traceparent, c.kept.traceparent, `${c.name}: audited traceparent`);
      assert.equal(record.audit.tracestate, c.kept.tracestate, `${c.name}: audited tracestate`);
      assert.deepEqual(record.audit.request.params._meta, expectedMeta, `${c.name}: the request in the record`);
      if (!c.kept.traceparent && c.meta.traceparent !== undefined) {
        assert.ok(!("traceparent" in record.audit), `${c.name}: no traceparent member`);
      }
    }
    // A call without any _meta gets no trace members and no _meta either.
    const before = gw.audit().length;
    const seen = await whoami(client);
    assert.equal(seen.meta, null);
    const plain = await eventually("plain audit record", () => gw.audit().slice(before).find((r) => r.msg === "Tool call audit"));
    assert.ok(!("traceparent" in plain.audit) && !("tracestate" in plain.audit));
    // The reasons are logged at debug, without the values.
    const dropped = gw.log().filter((r) => r.msg === "Dropped invalid trace context from _meta");
    assert.ok(dropped.length >= 7, JSON.stringify(dropped));
    assert.ok(!JSON.stringify(dropped).includes("t61rcWkgMzE") && !JSON.stringify(dropped).includes('"status"'));
    await client.close();
  } finally {
    await stopGateway(gw);
    recorder.child.kill("SIGKILL");
  }
});

test("the audit chain holds across concurrent calls, a rotation and a restart, and verify finds tampering", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-chain-"));
  const recorder = await startRecorder(join(dir, "requests.jsonl"));
  writeConfig(dir, recorder.url);
  const auditPath = join(dir, "audit.log");
  const rotated = join(dir, "audit.log.1");

  let gw = spawnGateway(TARNWELL, dir, track);
  let client = await agent(await gatewayUrl(gw));
  // Concurrent calls, and calls to a tool nobody offers: one chain.
  await Promise.all(Array.from({ length: 30 }, () => whoami(client, { traceparent: TP })));
  await assert.rejects(client.callTool({ name: "rec__nope", arguments: {} }), (e) => e.code === -32602);
  let v = verify(auditPath);
  assert.equal(v.status, 0, v.out + v.err);
  const firstRun = rawLines(auditPath);
  assert.match(v.out, new RegExp(`chain intact: ${firstRun.length} records`));
  assert.ok(jsonLines(auditPath).some((r) => r.audit?.status === "unknown_tool" && r.seq > 0));
  const seqs = jsonLines(auditPath).map((r) => r.seq);
  assert.deepEqual(seqs, seqs.map((_, i) => i + 1));

  // Rotation as logrotate does it: rename, then SIGHUP.
  renameSync(auditPath, rotated);
  gw.child.kill("SIGHUP");
  // The reopen happens on the gateway's own thread: calls until the new file
  // has records, whichever file each went to.
  await eventually("a record in the new audit file", async () => {
    await whoami(client);
    return jsonLines(auditPath).length > 0;
  });
  const lastOld = rawLines(rotated).at(-1);
  const firstNew = jsonLines(auditPath)[0];
  assert.equal(firstNew.prev_sha256, sha256(lastOld), "the new file's first record names the old file's last");
  assert.equal(firstNew.seq, JSON.parse(lastOld).seq + 1);
  await client.close();
  await stopGateway(gw);

  // A restart continues the chain from the file's last line.
  gw = spawnGateway(TARNWELL, dir, track);
  const since = gw.log().length;
  client = await agent(await gatewayUrl(gw, since));
  const beforeRestart = rawLines(auditPath);
  await whoami(client);
  const afterRestart = jsonLines(auditPath).slice(beforeRestart.length);
  assert.ok(afterRestart.length > 0);
  assert.equal(afterRestart[0].prev_sha256, sha256(beforeRestart.at(-1)));
  assert.equal(afterRestart[0].seq, JSON.parse(beforeRestart.at(-1)).seq + 1);
  await client.close();
  await stopGateway(gw);
  recorder.child.kill("SIGKILL");

  const all = [...rawLines(rotated), ...rawLines(auditPath)];
  v = verify(rotated, auditPath);
  assert.equal(v.status, 0, v.out + v.err);
  assert.match(v.out, new RegExp(`chain intact: ${all.length} records`));
  assert.match(v.out, new RegExp(`last record: seq ${all.length}, sha256 ${sha256(all.at(-1))}`));

  // Tampering with copies of the current file (its lines 2..5 are records of
  // the second run; line 1 follows the rotated file's last).
  const current = rawLines(auditPath);
  assert.ok(current.length >= 5, `${current.length} lines`);
  const variant = (name, lines) => {
    const path = join(dir, name);
    writeFileSync(path, lines.map((l) => l + "\n").join(""));
    return path;
  };
  const edited = [...current];
  edited[2] = edited[2].replace('"level":"info"', '"level":"warn"');
  assert.notEqual(edited[2], current[2]);
  const cases = [
    { name: "edited", lines: edited, line: 4, says: /prev_sha256 does not match the record before it/ },
    { name: "deleted", lines: current.filter((_, i) => i !== 2), line: 3, says: /1 record\(s\) missing/ },
    { name: "moved", lines: [current[0], current[1], current[3], current[2], ...current.slice(4)], line: 3, says: /follows seq/ },
    { name: "foreign", lines: [...current.slice(0, 2), "written by hand", ...current.slice(2)], line: 3, says: /not a JSON object/ },
  ];
  for (const c of cases) {
    const path = variant(`audit-${c.name}.log`, c.lines);
    const r = verify(rotated, path);
    assert.equal(r.status, 1, `${c.name}: ${r.out}${r.err}`);
    assert.match(r.err, new RegExp(`audit chain broken at ${path.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}:${c.line}: `), c.name);
    assert.match(r.err, c.says, c.name);
  }
  // The rotated file left out: the chain's start in the current file is
  // noted, and still checked from there on.
  const alone = verify(auditPath);
  assert.equal(alone.status, 0, alone.out + alone.err);
  assert.match(alone.out, /note: the chain starts at .*audit\.log:1 with seq \d+: it continues a record not among the files given/);
});
