// Reloading the rules of a running gateway between real processes: the built
// `tarnwell start` (streamable-HTTP front end) sent real SIGHUPs, or started
// with --watch, in front of the fixture server; the agent is the SDK client.
//
// Run by ctest with TARNWELL_BINARY and FIXTURE_MCP_SERVER set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

import { eventually, gatewayUrl, jsonLines, killedAtEnd, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
if (!TARNWELL || !FIXTURE) throw new Error("TARNWELL_BINARY and FIXTURE_MCP_SERVER must be set");
const TEST_TIMEOUT_MS = 120000;

const track = killedAtEnd();

const rule = (name, tool) => `  - name: ${name}
    expression: request.params.name == '${tool}'
    action: deny
    message: ${name}
`;
const NO_FAIL = `rules:\n${rule("no-fail", "fx__fail")}`;
const NO_FAIL_NO_ECHO = `rules:\n${rule("no-fail", "fx__fail")}${rule("no-echo", "fx__echo")}`;

function setup() {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-reload-"));
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: http
  listen_addr: 127.0.0.1:0
downstream_mcp_servers:
  fx:
    type: stdio
    command: ${FIXTURE}
policy_validation:
  enabled: true
  rules_file: rules.yaml
audit:
  path: ${join(dir, "audit.log")}
logging:
  level: info
  path: ${join(dir, "app.log")}
`,
  );
  writeFileSync(join(dir, "rules.yaml"), NO_FAIL);
  return dir;
}

async function start(dir, args = []) {
  const gw = spawnGateway(TARNWELL, dir, track, args);
  const url = await gatewayUrl(gw);
  const client = new Client({ name: "agent", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(url));
  return { gw, client };
}

const call = (client, name, args = {}) => client.callTool({ name, arguments: args });
const records = (gw) => gw.audit().filter((r) => r.msg.startsWith("Tool call audit"));
const logged = (gw, msg) => gw.log().filter((r) => r.msg.startsWith(msg));

// Sends SIGHUP and waits for the reload it starts to be logged, in force or
// refused.
async function hangup(gw) {
  const before = logged(gw, "Rules reload").length;
  gw.child.kill("SIGHUP");
  return eventually("the reload to be logged", () => logged(gw, "Rules reload")[before]);
}

test("SIGHUP: a new rule, a broken file and a call in flight", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = setup();
  const { gw, client } = await start(dir);
  const v1 = logged(gw, "Rules loaded")[0]?.rule_set_version;
  assert.match(v1, /^[0-9a-f]{12}$/);
  assert.equal((await call(client, "fx__echo", { text: "hi" })).isError, undefined);

  // A good file: the next call meets the new rule.
  writeFileSync(join(dir, "rules.yaml"), NO_FAIL_NO_ECHO);
  const reloaded = await hangup(gw);
  assert.equal(reloaded.msg, "Rules reloaded");
  assert.equal(reloaded.old_version, v1);
  const v2 = reloaded.new_version;
  assert.notEqual(v2, v1);
  const denied = await call(client, "fx__echo", { text: "hi" });
  assert.equal(denied.isError, true);
  assert.match(denied.content[0].text, /no-echo/);
  assert.deepEqual(
    records(gw).map((r) => [r.audit.status, r.audit.rule_set_version]),
    [["success", v1], ["denied", v2]],
  );
  assert.ok(logged(gw, "Reopened log files").length >= 1, "SIGHUP still reopens the log files");

  // A broken file: the old rules stay, and the log says where.
  writeFileSync(join(dir, "rules.yaml"), `rules:\n${rule("ok", "fx__add")}  - name: bad\n    expression: request.params.name ==\n    action: deny\n`);
  const failed = await hangup(gw);
  assert.equal(failed.level, "error");
  assert.equal(failed.msg, `Rules reload failed, keeping rules version ${v2}`);
  assert.equal(failed.file, join(dir, "rules.yaml"));
  assert.equal(failed.line, 6);
  assert.match(failed.error, /failed to compile policy bad/);
  assert.equal((await call(client, "fx__echo", { text: "hi" })).isError, true, "the old no-echo rule still holds");
  assert.equal((await call(client, "fx__add", { a: 1, b: 2 })).isError, undefined, "the broken file's rule is not in force");
  assert.equal(records(gw).at(-1).audit.rule_set_version, v2);

  // A call in flight across a reload keeps its rules; the next one gets the new.
  const slow = call(client, "fx__slow", { ms: 3000 });
  await eventually("the slow call to reach the server", () =>
    jsonLines(join(dir, "audit.log")).find((r) => r.msg === "Tool call audit log" && r.tool_name === "fx__slow"),
  );
  writeFileSync(join(dir, "rules.yaml"), `rules:\n${rule("no-slow", "fx__slow")}`);
  const third = await hangup(gw);
  assert.equal(third.msg, "Rules reloaded");
  const v3 = third.new_version;
  const refused = await call(client, "fx__slow", { ms: 1 });
  assert.equal(refused.isError, true, "the new rule refuses the next slow call");
  assert.equal((await slow).isError, undefined, "the call in flight finished under the rules it started with");
  const slowRecords = records(gw).filter((r) => r.audit.request.params.name === "fx__slow");
  assert.deepEqual(
    slowRecords.map((r) => [r.audit.request.params.arguments.ms, r.audit.status, r.audit.rule_set_version]),
    [[1, "denied", v3], [3000, "success", v2]],
  );

  await stopGateway(gw);
});

test("--watch reloads when a rule file is edited", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = setup();
  const { gw, client } = await start(dir, ["--watch"]);
  assert.equal((await call(client, "fx__echo", { text: "hi" })).isError, undefined);
  writeFileSync(join(dir, "rules.yaml"), NO_FAIL_NO_ECHO);
  const reloaded = await eventually("the watch to reload", () => logged(gw, "Rules reloaded")[0]);
  assert.notEqual(reloaded.new_version, reloaded.old_version);
  assert.equal((await call(client, "fx__echo", { text: "hi" })).isError, true);
  await stopGateway(gw);
});
