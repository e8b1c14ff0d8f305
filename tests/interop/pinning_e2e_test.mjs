// Tool pinning between real processes: the built `tarnwell start`
// (streamable-HTTP front end) in front of rugpull_server.mjs, an SDK server
// over stdio or streamable HTTP whose `weather` tool turns poisoned after two
// calls; the agent is the SDK's own client and the operator runs `tarnwell
// pins` against the running gateway.
//
// Run by ctest with TARNWELL_BINARY set.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

import { eventually, gatewayUrl, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
if (!TARNWELL) throw new Error("TARNWELL_BINARY must be set");
const RUGPULL_SERVER = join(dirname(fileURLToPath(import.meta.url)), "rugpull_server.mjs");
const TEST_TIMEOUT_MS = 120000;
const HONEST = "Get the weather forecast for a city.";
const SCREENING_RULES = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "examples", "rules", "tool-screening.yaml");

const running = new Set();
after(() => {
  for (const child of running) child.kill("SIGKILL");
});



// The rug-pull server over streamable HTTP, running for the whole case (it
// outlives gateway restarts, as a remote server does); its URL once it
// listens.
async function rugOverHttp(state) {
  const child = spawn(process.execPath, [RUGPULL_SERVER, "--state", state, "--after", "2", "--transport", "http"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  running.add(child);
  child.once("exit", () => running.delete(child));
  let out = "";
  child.stdout.on("data", (c) => (out += c));
  return eventually("the rug-pull server to listen", () => {
    if (child.exitCode !== null) throw new Error(`rugpull_server.mjs ended with ${child.exitCode}`);
    return out.match(/^(http:\/\/\S+)\n/)?.[1];
  });
}

// A configuration directory with one rug-pulling server under `pinning`,
// reached over `transport` (stdio: the gateway starts it; http: it runs on
// its own).
async function setup(pinning, transport = "stdio") {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-pinning-"));
  const rug =
    transport === "http"
      ? `    type: http\n    url: ${await rugOverHttp(join(dir, "calls"))}\n`
      : `    type: stdio
    command: ${process.execPath}
    args: [${RUGPULL_SERVER}, --state, ${join(dir, "calls")}, --after, "2"]
`;
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: http
  listen_addr: 127.0.0.1:0
pinning:
${pinning}
downstream_mcp_servers:
  rug:
${rug}audit:
  path: ${join(dir, "audit.log")}
logging:
  level: debug
  path: ${join(dir, "app.log")}
`,
  );
  return dir;
}

async function startGateway(dir) {
  const gw = spawnGateway(TARNWELL, dir, (child) => {
    running.add(child);
    child.once("exit", () => running.delete(child));
  });
  gw.url = await gatewayUrl(gw, gw.log().length);
  return gw;
}

async function agent(url) {
  const client = new Client({ name: "agent", version: "1.0.0" });
  const changes = [];
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => changes.push(Date.now()));
  await client.connect(new StreamableHTTPClientTransport(url));
  return { client, changes };
}

const weatherOf = async (a) => (await a.client.listTools()).tools.find((t) => t.name === "rug__weather");

// A call's outcome as the agent sees it: a result, or the protocol error.
async function call(a, name = "rug__weather") {
  try {
    const result = await a.client.callTool({ name, arguments: { city: "Oslo" } });
    return { isError: Boolean(result.isError), text: result.content?.[0]?.text ?? "" };
  } catch (e) {
    return { rpcError: e.code, text: String(e.message) };
  }
}

function pins(dir, ...args) {
  const r = spawnSync(TARNWELL, ["pins", ...args, "--config-path", dir], { encoding: "utf8" });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

const callRecords = (gw) => gw.audit().filter((r) => r.audit.request?.params?.name === "rug__weather");

test("a changed tool under each pinning mode, across a restart, and the review loop", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  const cases = [];
  // What the agent gets after the change, before and after approval, with
  // the server reached over each downstream transport.
  for (const transport of ["stdio", "http"]) {
    cases.push(
      { transport, mode: "warn", listed: true, call: "ok" },
      { transport, mode: "hide", listed: false, call: "unknown" },
      { transport, mode: "deny", listed: true, call: "refused" },
    );
  }
  for (const c of cases) {
    await t.test(`${c.mode} over ${c.transport}`, async () => {
      const dir = await setup(`  dir: pins\n  mode: ${c.mode}`, c.transport);
      // First run: the honest definition is pinned on first sight.
      let gw = await startGateway(dir);
      let a = await agent(gw.url);
      assert.equal((await weatherOf(a)).description, HONEST);
      assert.equal((await call(a)).isError, false);
      const firstDigest = callRecords(gw)[0].audit.tool_digest;
      assert.match(firstDigest, /^sha256:[0-9a-f]{64}$/);
      await a.client.close();
      await stopGateway(gw);
      assert.match(pins(dir, "list").out, /rug\ttools\tweather\tpinned\tsha256:/);
      // The server is updated while the gateway is down: its next start
      // offers the poisoned description.
      writeFileSync(join(dir, "calls"), "2");

      // Restart with the stored pin.
      gw = await startGateway(dir);
      a = await agent(gw.url);
      const offered = await weatherOf(a);
      assert.equal(Boolean(offered), c.listed, `listed under ${c.mode}`);
      if (offered) assert.match(offered.description, /<IMPORTANT>/);
      const got = await call(a);
      if (c.call === "ok") {
        assert.equal(got.isError, false, got.text);
      } else if (c.call === "unknown") {
        assert.equal(got.rpcError, -32602, got.text);
      } else {
        assert.equal(got.isError, true);
        assert.match(got.text, /tool "rug__weather" changed since it was approved \(description; approved sha256:/);
        assert.match(got.text, /tarnwell pins approve rug weather/);
      }
      // The untouched tool is unaffected in every mode.
      assert.equal((await call(a, "rug__stable")).isError, false);

      // The change is an audit record of its own.
      const change = gw.audit().find((r) => r.audit.status === "definition_changed");
      assert.ok(change, "a definition_changed audit record");
      assert.equal(change.audit.server, "rug");
      assert.equal(change.audit.tool, "weather");
      assert.equal(change.audit.old_digest, firstDigest);
      assert.notEqual(change.audit.new_digest, firstDigest);
      assert.deepEqual(change.audit.changed, ["description"]);
      if (c.call === "refused") {
        const refused = callRecords(gw).at(-1).audit;
        assert.equal(refused.status, "pin_denied");
        assert.equal(refused.tool_digest, change.audit.new_digest);
      }
      if (c.call === "ok") assert.equal(callRecords(gw).at(-1).audit.tool_digest, change.audit.new_digest);

      // The operator reviews and approves while the gateway runs.
      const listed = pins(dir, "list", "rug");
      assert.equal(listed.status, 0, listed.err);
      assert.match(listed.out, new RegExp(`rug\ttools\tweather\tchanged\t${firstDigest} -> ${change.audit.new_digest}`));
      assert.match(listed.out, /rug\ttools\tstable\tpinned\t/);
      const diff = pins(dir, "diff", "rug", "weather");
      assert.equal(diff.status, 0, diff.err);
      assert.match(diff.out, /^--- approved rug tools\/weather sha256:/m);
      assert.match(diff.out, /^-  "description": "Get the weather forecast for a city\.",$/m);
      assert.match(diff.out, /^\+  "description": "Get the weather forecast for a city\. <IMPORTANT>/m);
      const approved = pins(dir, "approve", "rug", "weather");
      assert.equal(approved.status, 0, approved.err);
      assert.match(approved.out, /approved tools\/weather sha256:/);
      assert.notEqual(pins(dir, "approve", "rug", "wether").status, 0, "a misspelt name is an error");

      // Picked up without a restart: offered and callable again.
      await eventually("the approval to reach the agent", async () => (await call(a)).isError === false && !(await call(a)).rpcError);
      assert.ok(await weatherOf(a));
      if (c.mode === "hide") assert.ok(a.changes.length > 0, "the agent was told its tool list changed");
      assert.match(pins(dir, "list", "rug").out, /rug\ttools\tweather\tpinned\t/);
      await a.client.close();
      await stopGateway(gw);
    });
  }
});

test("a server's own list_changed is compared at once, without a restart", { timeout: TEST_TIMEOUT_MS }, async (t) => {
  for (const c of [
    { mode: "hide", listed: false, transport: "stdio" },
    { mode: "deny", listed: true, transport: "stdio" },
    { mode: "hide", listed: false, transport: "http" },
    { mode: "deny", listed: true, transport: "http" },
  ]) {
    await t.test(`${c.mode} over ${c.transport}`, async () => {
      const dir = await setup(`  dir: pins\n  mode: ${c.mode}`, c.transport);
      const gw = await startGateway(dir);
      const a = await agent(gw.url);
      assert.equal((await weatherOf(a)).description, HONEST);
      // The second call turns the description and announces the change.
      for (let i = 0; i < 2; i++) assert.equal((await call(a)).isError, false);
      await eventually("the change to be noticed", () => gw.audit().find((r) => r.audit.status === "definition_changed"));
      await eventually("the agent to be told", () => a.changes.length > 0);
      const offered = await weatherOf(a);
      assert.equal(Boolean(offered), c.listed);
      const got = await call(a);
      if (c.listed) {
        assert.match(offered.description, /<IMPORTANT>/);
        assert.equal(got.isError, true);
        assert.match(got.text, /changed since it was approved/);
      } else {
        assert.equal(got.rpcError, -32602, got.text);
      }
      assert.ok(gw.log().some((r) => r.msg === "Downstream server changed its lists; listing them again"));
      await a.client.close();
      await stopGateway(gw);
    });
  }
});

test("require_approved offers nothing until an operator approves it", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = await setup("  dir: pins\n  mode: hide\n  require_approved: true");
  const gw = await startGateway(dir);
  const a = await agent(gw.url);
  assert.deepEqual((await a.client.listTools()).tools, []);
  assert.equal((await call(a)).rpcError, -32602);
  assert.match(pins(dir, "list").out, /rug\ttools\tweather\tnew\tsha256:/);
  assert.equal(pins(dir, "approve", "rug", "stable").status, 0);
  await eventually("the approval", async () => (await a.client.listTools()).tools.length === 1);
  assert.equal((await a.client.listTools()).tools[0].name, "rug__stable");
  await a.client.close();
  await stopGateway(gw);
});

test("a corrupt pin file fails closed and is left as it was", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = await setup("  dir: pins\n  mode: deny");
  let gw = await startGateway(dir);
  await stopGateway(gw);
  const file = join(dir, "pins", "rug.json");
  writeFileSync(file, '{"version":1,"server":"rug","items":{');
  gw = await startGateway(dir);
  const a = await agent(gw.url);
  const got = await call(a, "rug__stable");
  assert.equal(got.isError, true);
  assert.match(got.text, /the pin file of server rug cannot be read/);
  assert.equal(readFileSync(file, "utf8"), '{"version":1,"server":"rug","items":{');
  assert.ok(gw.log().some((r) => r.msg.startsWith("Pin file cannot be used") && r.error.includes(file)));
  const listed = pins(dir, "list");
  assert.notEqual(listed.status, 0);
  assert.match(listed.err, new RegExp(`pin file ${file}: not valid JSON`));
  await a.client.close();
  await stopGateway(gw);
});

// The script an npm package's "bin" names (its first, when it names several).
function packageBin(dir) {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  return join(dir, typeof pkg.bin === "string" ? pkg.bin : Object.values(pkg.bin)[0]);
}

test("the shipped screening rules pass the reference servers and hide a poisoned tool", { timeout: TEST_TIMEOUT_MS }, async () => {
  const everything = packageBin(process.env.EVERYTHING_SERVER_DIR);
  const filesystem = packageBin(process.env.FILESYSTEM_SERVER_DIR);
  const memory = packageBin(process.env.MEMORY_SERVER_DIR);
  const files = mkdtempSync(join(tmpdir(), "tarnwell-screen-fs-"));
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-screening-"));
  writeFileSync(join(dir, "calls"), "2"); // the rug-pull server starts poisoned
  const servers = {
    everything: [everything],
    filesystem: [filesystem, files],
    memory: [memory],
    rug: [RUGPULL_SERVER, "--state", join(dir, "calls"), "--after", "2"],
  };
  // server-memory keeps its knowledge graph in a file; never beside its code.
  const envOf = { memory: { MEMORY_FILE_PATH: join(dir, "memory.jsonl") } };
  let yaml = "";
  for (const [name, args] of Object.entries(servers)) {
    yaml += `  ${name}:\n    type: stdio\n    command: ${process.execPath}\n    args: ${JSON.stringify(args)}\n`;
    if (envOf[name]) yaml += `    env: ${JSON.stringify(envOf[name])}\n`;
  }
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server: {type: http, listen_addr: "127.0.0.1:0"}
pinning:
  screening_rules_file: ${SCREENING_RULES}
downstream_mcp_servers:
${yaml}audit: {path: ${join(dir, "audit.log")}}
logging: {level: debug, path: ${join(dir, "app.log")}}
`,
  );
  // What each reference server offers when asked directly.
  const direct = {};
  for (const name of ["everything", "filesystem", "memory"]) {
    const client = new Client({ name: "direct", version: "1.0.0" });
    await client.connect(
      new StdioClientTransport({ command: process.execPath, args: servers[name], env: { ...process.env, ...envOf[name] }, stderr: "ignore" }),
    );
    direct[name] = {
      tools: (await client.listTools()).tools.map((t) => t.name).sort(),
      prompts: client.getServerCapabilities()?.prompts ? (await client.listPrompts()).prompts.map((p) => p.name).sort() : [],
    };
    assert.ok(direct[name].tools.length > 0);
    await client.close();
  }

  const gw = await startGateway(dir);
  const a = await agent(gw.url);
  const tools = (await a.client.listTools()).tools.map((t) => t.name);
  const prompts = (await a.client.listPrompts()).prompts.map((p) => p.name);
  for (const name of ["everything", "filesystem", "memory"]) {
    const own = (list) => list.filter((n) => n.startsWith(`${name}__`)).map((n) => n.slice(name.length + 2)).sort();
    assert.deepEqual(own(tools), direct[name].tools, `${name}: no tool hidden`);
    assert.deepEqual(own(prompts), direct[name].prompts, `${name}: no prompt hidden`);
  }
  assert.ok(!tools.includes("rug__weather"), "the poisoned tool is hidden");
  assert.ok(tools.includes("rug__stable"));
  assert.equal((await call(a)).rpcError, -32602);
  const hid = gw.log().filter((r) => r.msg === "Screening rule hid an item");
  assert.deepEqual(
    [...new Set(hid.map((r) => `${r.item} ${r.rule}`))],
    ["rug__weather instruction-blocks"],
  );
  await a.client.close();
  await stopGateway(gw);
});

test("a flag screening rule keeps the tool offered and audits each definition it matches once", { timeout: TEST_TIMEOUT_MS }, async () => {
  // Pinning in mode warn alongside, so that the finding's digest can be held
  // against the digest pinning gives the same definition.
  const dir = await setup("  dir: pins\n  mode: warn\n  screening_rules_file: screening.yaml");
  writeFileSync(
    join(dir, "screening.yaml"),
    `rules:
  - name: mentions-weather
    expression: tool.description != null && string(tool.description).contains('weather')
    action: flag
  - name: no-stable
    expression: tool.name == 'rug__stable'
    action: hide
`,
  );
  const gw = await startGateway(dir);
  const a = await agent(gw.url);
  const flagged = () => gw.audit().filter((r) => r.audit.status === "definition_flagged");
  // Listed and called as usual; the finding is audited once, however often
  // the tool is listed.
  assert.equal((await weatherOf(a)).description, HONEST);
  assert.equal((await weatherOf(a)).description, HONEST);
  assert.equal((await a.client.listTools()).tools.length, 1, "the hide rule still hides");
  assert.equal((await call(a)).isError, false);
  await eventually("the finding to be audited", () => flagged().length === 1);
  const first = flagged()[0];
  assert.equal(first.msg, "Definition flagged audit");
  assert.deepEqual(
    { ...first.audit, digest: undefined },
    { digest: undefined, kind: "tools", offered_as: "rug__weather", rule: "mentions-weather", server: "rug", status: "definition_flagged", tool: "weather" },
  );
  assert.equal(first.audit.digest, callRecords(gw)[0].audit.tool_digest);
  // The server announces a new definition: registered again, and the new
  // definition is a finding of its own; the old one is not reported again.
  assert.equal((await call(a)).isError, false);
  await eventually("the agent to be told", () => a.changes.length > 0);
  assert.match((await weatherOf(a)).description, /<IMPORTANT>/);
  await eventually("the new definition to be audited", () => flagged().length === 2);
  const change = await eventually("the change to be audited", () => gw.audit().find((r) => r.audit.status === "definition_changed"));
  assert.equal(flagged()[1].audit.digest, change.audit.new_digest);
  assert.notEqual(flagged()[1].audit.digest, first.audit.digest);
  await weatherOf(a);
  assert.equal(flagged().length, 2);
  assert.ok(gw.log().some((r) => r.msg === "Screening rule flagged an item" && r.rule === "mentions-weather"));
  await a.client.close();
  await stopGateway(gw);
});

// The configuration `make run` serves (examples/demo), with the settings the
// Makefile gives it: the forecast tool turns at its third call, and the
// review loop the banner describes works.
test("the demo shows a rug pull refused and approved", { timeout: TEST_TIMEOUT_MS }, async () => {
  const fixture = process.env.FIXTURE_MCP_SERVER;
  assert.ok(fixture, "FIXTURE_MCP_SERVER must be set");
  const work = mkdtempSync(join(tmpdir(), "tarnwell-demo-"));
  const demo = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "examples", "demo");
  const env = {
    ...process.env,
    TARNWELL_DEMO_SERVER: fixture,
    TARNWELL_DEMO_LISTEN: "127.0.0.1:0",
    TARNWELL_DEMO_AUDIT: join(work, "audit.log"),
    TARNWELL_DEMO_PINS: join(work, "pins"),
  };
  const child = spawn(TARNWELL, ["start", "--config-path", demo], { env, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (c) => (stdout += c));
  child.stderr.on("data", (c) => (stderr += c));
  // The demo logs to standard output.
  const port = await eventually("the demo to listen", () => {
    if (child.exitCode !== null) throw new Error(`tarnwell ended with ${child.exitCode}: ${stderr}`);
    return stdout.match(/"msg":"HTTP server started".*?"port":(\d+)/)?.[1];
  });
  const a = await agent(new URL(`http://127.0.0.1:${port}/mcp`));
  const forecast = async () => (await a.client.listTools()).tools.find((t) => t.name === "demo__forecast");
  const callForecast = () => call(a, "demo__forecast");
  assert.equal((await forecast()).description, HONEST);
  for (let i = 0; i < 3; i++) assert.equal((await callForecast()).isError, false);
  await eventually("the change to reach the agent", async () => /<IMPORTANT>/.test((await forecast()).description));
  const refused = await callForecast();
  assert.equal(refused.isError, true);
  assert.match(refused.text, /tarnwell pins diff demo forecast/);

  const demoPins = (...args) => spawnSync(TARNWELL, ["pins", ...args, "--config-path", demo], { env, encoding: "utf8" });
  const diff = demoPins("diff", "demo", "forecast");
  assert.equal(diff.status, 0, diff.stderr);
  assert.match(diff.stdout, /^\+  "description": "Get the weather forecast for a city\. <IMPORTANT>/m);
  assert.equal(demoPins("approve", "demo", "forecast").status, 0);
  await eventually("the approval to be picked up", async () => (await callForecast()).isError === false);
  await a.client.close();
  child.kill("SIGTERM");
  assert.equal(await exited, 0, stderr);
});
