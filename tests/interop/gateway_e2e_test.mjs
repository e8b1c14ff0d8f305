// The built `tarnwell start` as a separate process, driven by the official
// MCP SDK client over each front end (stdio, HTTP+SSE, streamable HTTP), in
// front of the fixture server and @modelcontextprotocol/server-everything.
// Results are checked from the agent's side and from the audit log.
//
// Run by ctest with TARNWELL_BINARY, FIXTURE_MCP_SERVER and
// EVERYTHING_SERVER_DIR set. Each front end gets one gateway process that
// serves many cases, so the whole file starts tarnwell only a few times.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ReadBuffer, serializeMessage } from "@modelcontextprotocol/sdk/shared/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

import { alive, childrenOf, jsonLines } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
const EVERYTHING_DIR = process.env.EVERYTHING_SERVER_DIR;
if (!TARNWELL || !FIXTURE || !EVERYTHING_DIR) {
  throw new Error("TARNWELL_BINARY, FIXTURE_MCP_SERVER and EVERYTHING_SERVER_DIR must be set");
}
// The script an npm package's "bin" names (its first, when it names several).
function packageBin(dir) {
  const pkg = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  return join(dir, typeof pkg.bin === "string" ? pkg.bin : Object.values(pkg.bin)[0]);
}
const EVERYTHING = packageBin(EVERYTHING_DIR);

const TEST_TIMEOUT_MS = 60000;
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;

const REQUEST_RULES = `rules:
  - name: no-add
    expression: request.params.name == 'fx__add'
    action: deny
    message: adding is not allowed
  - name: one-account
    expression: >-
      request.params.name == 'fx__echo' && has(request.params.arguments, 'account') &&
      int(request.params.arguments.account) != 9007199254740993
    action: deny
    message: only account 9007199254740993
`;
const RESPONSE_RULES = `rules:
  - name: no-leak
    expression: request.params.name == 'fx__echo' && response.content[0].text.contains('LEAK')
    action: deny
    message: leak
  - name: redact-secret
    expression: "true"
    action: redact
    redaction_pattern: 'secret-[0-9]+'
    redaction_replacement: '[REDACTED]'
`;

// A fresh directory with a configuration for `frontEnd` and the rule files.
function writeConfig(frontEnd, { listen = "127.0.0.1:0", extraServers = "" } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-e2e-"));
  writeFileSync(join(dir, "cel-rules.yaml"), REQUEST_RULES);
  writeFileSync(join(dir, "cel-response-rules.yaml"), RESPONSE_RULES);
  // The server the shared cases crash offers more tools once restarted.
  writeFileSync(
    join(dir, "dead.sh"),
    `if [ -e "${join(dir, "dead-started")}" ]; then exec "${FIXTURE}"; fi
: > "${join(dir, "dead-started")}"
exec "${FIXTURE}" --tools echo,crash
`,
  );
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: ${frontEnd}
  listen_addr: ${listen}
downstream_mcp_servers:
  fx:
    type: stdio
    command: ${FIXTURE}
    args: ["--list-changed"]
  dead:
    type: stdio
    command: sh
    args: ["${join(dir, "dead.sh")}"]
  ev:
    type: stdio
    command: ${process.execPath}
    args: ["${EVERYTHING}", "stdio"]
${extraServers}policy_validation:
  enabled: true
  rules_file: cel-rules.yaml
response_validation:
  enabled: true
  rules_file: cel-response-rules.yaml
audit:
  path: ${join(dir, "audit.log")}
logging:
  level: debug
  path: ${join(dir, "app.log")}
`,
  );
  return dir;
}

const auditRecords = (dir) =>
  jsonLines(join(dir, "audit.log")).filter((r) => r.msg.startsWith("Tool call audit") && r.audit);

// Waits until the application log holds a record that `match` accepts.
async function waitForLog(dir, match, child) {
  for (;;) {
    const found = jsonLines(join(dir, "app.log")).find(match);
    if (found) return found;
    if (child.exitCode !== null) throw new Error(`tarnwell ended with ${child.exitCode} before logging`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The SDK client over the pipes of a tarnwell the test started itself, so
// that the test decides when the gateway's input ends and sees how it exits
// (the SDK's own stdio transport ends the input and signals in one close).
class PipeTransport {
  constructor(child) {
    this.child = child;
    this.buffer = new ReadBuffer();
  }
  async start() {
    this.child.stdout.on("data", (chunk) => {
      this.buffer.append(chunk);
      for (let m; (m = this.buffer.readMessage()) !== null; ) this.onmessage?.(m);
    });
    this.child.stdout.on("end", () => this.onclose?.());
  }
  async send(message) {
    this.child.stdin.write(serializeMessage(message));
  }
  async close() {
    this.child.stdin.end();
  }
}



const running = new Set();
after(() => {
  for (const child of running) child.kill("SIGKILL");
});

function startTarnwell(dir, stdio = ["ignore", "pipe", "pipe"], env = process.env) {
  const child = spawn(TARNWELL, ["start", "--config-path", dir], { stdio, env });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  return { child, exited, stderr: () => stderr };
}

async function stopTarnwell(t) {
  t.child.kill("SIGTERM");
  const { code, signal } = await t.exited;
  assert.equal(signal, null, "tarnwell ended by a signal instead of handling it");
  assert.equal(code, 0, `tarnwell exit status; stderr:\n${t.stderr()}`);
  assert.doesNotMatch(t.stderr(), SANITIZER_REPORT);
}

// The cases every front end runs, against a connected client.
async function sharedCases(client, dir) {
  const before = auditRecords(dir).length;
  const newAudit = () => auditRecords(dir).slice(before);

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const n of ["fx__echo", "fx__add", "ev__echo", "dead__crash"]) assert.ok(names.includes(n), n);
  assert.ok(names.every((n) => /^(fx|dead|ev|lz)__/.test(n)), names.join(" "));

  const { prompts } = await client.listPrompts();
  assert.ok(prompts.some((p) => p.name === "fx__greeting"));
  assert.ok(prompts.some((p) => p.name.startsWith("ev__")));
  const { resources } = await client.listResources();
  assert.ok(resources.some((r) => r.uri === "fx__fixture://readme"));
  const { resourceTemplates } = await client.listResourceTemplates();
  assert.ok(resourceTemplates.some((r) => r.uriTemplate === "fx__fixture://items/{id}"));

  // Allowed, forwarded under its own name, summarised.
  const ok = await client.callTool({ name: "fx__echo", arguments: { text: "hello" } });
  assert.match(ok.content[0].text, /hello/);
  assert.deepEqual(ok._meta.validation_summary, { "CEL Policy Engine": "passed" });
  assert.equal(ok._meta.response_validation_summary["redact-secret"], "passed");
  const everything = await client.callTool({ name: "ev__echo", arguments: { message: "hi there" } });
  assert.match(everything.content[0].text, /hi there/);

  // Denied by a request rule: a result, not an error.
  const denied = await client.callTool({ name: "fx__add", arguments: { a: 1, b: 2 } });
  assert.deepEqual(denied, {
    content: [{ type: "text", text: "Request denied by policy 'no-add': adding is not allowed" }],
    isError: true,
    _meta: { error_code: -32600, error_data: { denied_count: 1, denied_policies: ["no-add"], tool_name: "fx__add" } },
  });

  // Denied response, redaction.
  await assert.rejects(client.callTool({ name: "fx__echo", arguments: { text: "LEAK" } }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32603);
    assert.match(e.message, /response denied by policy: leak/);
    return true;
  });
  const redacted = await client.callTool({ name: "fx__echo", arguments: { text: "key secret-42 here" } });
  assert.doesNotMatch(redacted.content[0].text, /secret-42/);
  assert.match(redacted.content[0].text, /\[REDACTED\]/);

  // Unknown tool: refused by the MCP server as before, and audited.
  await assert.rejects(client.callTool({ name: "fx__nope", arguments: {} }), (e) => e.code === -32602);

  // Prompts and reads.
  const prompt = await client.getPrompt({ name: "fx__greeting", arguments: { name: "Ann" } });
  assert.match(JSON.stringify(prompt.messages), /Ann/);
  const readme = await client.readResource({ uri: "fx__fixture://readme" });
  assert.equal(readme.contents[0].uri, "fixture://readme");
  const item = await client.readResource({ uri: "fx__fixture://items/42" });
  assert.equal(item.contents[0].uri, "fixture://items/42");

  // A downstream that dies.
  await assert.rejects(client.callTool({ name: "dead__crash", arguments: {} }), (e) => {
    assert.match(e.message, /tool call failed: /);
    return true;
  });

  const statuses = newAudit().map((r) => r.audit.status);
  assert.deepEqual(statuses, [
    "success",
    "success",
    "denied",
    "response_denied",
    "success",
    "unknown_tool",
    "execution_error",
  ]);
  const records = newAudit();
  assert.equal(records[0].audit.request.params.name, "fx__echo");
  assert.deepEqual(records[0].audit.result, ok);
  assert.equal(records[0].audit.redacted, undefined, "nothing was replaced in the first answer");
  assert.equal(records[4].audit.redacted, true);
  assert.equal(records[5].audit.request.params.name, "fx__nope");
  assert.equal(records[5].audit.error, "tool 'fx__nope' not found");
  assert.equal(records[6].audit.client, "dead");
  assert.equal(records[6].audit.original_tool_name, "crash");
}

// An account number past 2^53, which a JavaScript number cannot carry, so
// the calls are written as text on the client's session. The rule allows
// that account only; the server echoes the arguments as it received them,
// and the audit records them; all must show the digits the agent wrote.
async function bigIntegerCases(url, transport, dir) {
  const call = async (id, account) => {
    const res = await fetch(url, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Mcp-Session-Id": transport.sessionId,
        "Mcp-Protocol-Version": transport.protocolVersion,
      },
      body: `{"jsonrpc":"2.0","id":"${id}","method":"tools/call","params":{"name":"fx__echo","arguments":{"account":${account}}}}`,
    });
    assert.equal(res.status, 200);
    return res.text();
  };
  const exact = await call("big-exact", "9007199254740993");
  assert.match(exact, /\{\\"account\\":9007199254740993\}/, exact);
  assert.doesNotMatch(exact, /denied/);
  for (const neighbour of ["9007199254740992", "9007199254740994", "9007199254740993.0"]) {
    const text = await call(`big-${neighbour}`, neighbour);
    assert.match(text, /Request denied by policy 'one-account': only account 9007199254740993/, text);
  }
  // The audit log read as text: JSON.parse would round the numbers itself.
  const lines = readFileSync(join(dir, "audit.log"), "utf8")
    .split("\n")
    .filter((l) => l.includes('"account":'));
  const statusOf = (digits) => {
    const found = lines.filter((l) => l.includes(`"account":${digits}}`) && JSON.parse(l).msg === "Tool call audit");
    assert.equal(found.length, 1, `one audit record for ${digits}`);
    return JSON.parse(found[0]).audit.status;
  };
  assert.equal(statusOf("9007199254740993"), "success");
  assert.equal(statusOf("9007199254740992"), "denied");
  assert.equal(statusOf("9007199254740994"), "denied");
}

test("stdio front end", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = writeConfig("stdio");
  const transport = new StdioClientTransport({
    command: TARNWELL,
    args: ["start", "--config-path", dir],
    env: { ...process.env },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (c) => (stderr += c));
  const client = new Client({ name: "e2e", version: "1.0.0" });
  await client.connect(transport);
  // A failing case must not leave the gateway running (the file would never end).
  const gateway = { kill: (signal) => transport.pid && alive(transport.pid) && process.kill(transport.pid, signal) };
  running.add(gateway);
  assert.deepEqual(client.getServerVersion(), { name: "tarnwell", version: "0.0.1" });
  await sharedCases(client, dir);

  // The crashed server comes back and answers again.
  const restarted = await waitForLog(dir, (r) => r.msg === "Downstream server restarted" && r.client === "dead", {
    exitCode: null,
  });
  assert.equal(restarted.attempt, 1);
  const again = await client.callTool({ name: "dead__echo", arguments: { text: "back" } });
  assert.match(again.content[0].text, /back/);
  // What it lists after the restart is offered, and the change is logged.
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "dead__add"), "a tool listed only after the restart is offered");
  const sum = await client.callTool({ name: "dead__add", arguments: { a: 2, b: 3 } });
  assert.match(sum.content[0].text, /5/);
  const changed = await waitForLog(dir, (r) => r.msg === "Downstream server lists other tools after its restart", {
    exitCode: null,
  });
  assert.deepEqual(changed.before, ["crash", "echo"]);
  const ended = jsonLines(join(dir, "app.log")).find((r) => r.msg === "Downstream server ended");
  assert.equal(ended.client, "dead");
  const pid = transport.pid;
  // SIGTERM stops it with status 0 (the end of its input is tested below).
  const exited = new Promise((resolve) => {
    const timer = setInterval(() => {
      try {
        process.kill(pid, 0);
      } catch {
        clearInterval(timer);
        resolve();
      }
    }, 20);
  });
  process.kill(pid, "SIGTERM");
  await client.close();
  await exited;
  running.delete(gateway);
  assert.doesNotMatch(stderr, SANITIZER_REPORT);
  const app = jsonLines(join(dir, "app.log")).map((r) => r.msg);
  for (const msg of ["Received shutdown signal", "Shutting down gateway", "Stopping gateway"]) {
    assert.ok(app.includes(msg), msg);
  }
});

test("streamable HTTP front end, lazy pass-through server, port in use", { timeout: TEST_TIMEOUT_MS }, async () => {
  // A downstream that needs each session's credentials: it is discovered
  // only when an initialize carries a request id.
  const lazy = spawn(FIXTURE, ["--transport", "http", "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  running.add(lazy);
  const [line] = await once(createInterface({ input: lazy.stdout }), "line");
  const lazyUrl = line.trim();
  const dir = writeConfig("http", {
    extraServers: `  lz:
    type: http
    url: ${lazyUrl}
    auth:
      pass_through:
        enabled: true
        headers:
          - source_header: X-Api-Key
            target_header: X-Api-Key
`,
  });
  const gw = startTarnwell(dir);
  try {
    const started = await waitForLog(dir, (r) => r.msg === "HTTP server started", gw.child);
    const url = new URL(`http://127.0.0.1:${started.port}/mcp`);

    const client = new Client({ name: "e2e", version: "1.0.0" });
    const transport = new StreamableHTTPClientTransport(url, {
      requestInit: { headers: { "X-Request-ID": "e2e-req-1", "X-Api-Key": "k" } },
    });
    await client.connect(transport);
    await sharedCases(client, dir);
    await bigIntegerCases(url, transport, dir);
    const { tools } = await client.listTools();
    assert.ok(tools.some((t) => t.name === "lz__echo"), "lazy server's tools appear after initialize");
    const lz = await client.callTool({ name: "lz__echo", arguments: { text: "via lazy" } });
    assert.match(lz.content[0].text, /via lazy/);
    const app = jsonLines(join(dir, "app.log"));
    assert.ok(app.some((r) => r.msg === "Dynamically registered client capabilities" && r.request_id === "e2e-req-1"));
    assert.ok(auditRecords(dir).some((r) => r.request_id === "e2e-req-1"));
    await client.close();

    // A second gateway on the same port fails to start.
    const clashDir = writeConfig("http", { listen: `127.0.0.1:${started.port}` });
    const clash = startTarnwell(clashDir);
    const { code } = await clash.exited;
    assert.equal(code, 1);
    assert.equal(
      clash.stderr(),
      `Error: failed to start gateway: cannot listen on 127.0.0.1:${started.port} (server.listen_addr): the address ` +
        "is already in use by another program (another tarnwell?); stop it or set server.listen_addr to a free address\n",
    );
  } finally {
    await stopTarnwell(gw);
    lazy.kill("SIGTERM");
  }
});

test("SSE front end", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = writeConfig("sse");
  const gw = startTarnwell(dir);
  try {
    const started = await waitForLog(dir, (r) => r.msg === "SSE server started", gw.child);
    const client = new Client({ name: "e2e", version: "1.0.0" });
    await client.connect(new SSEClientTransport(new URL(`http://127.0.0.1:${started.port}/sse`)));
    await sharedCases(client, dir);
    await client.close();
  } finally {
    await stopTarnwell(gw);
  }
  const app = jsonLines(join(dir, "app.log"));
  assert.ok(!app.some((r) => r.msg === "Failed to start SSE server"));
});

// A configuration for the stdio front end; `servers` is the YAML of
// downstream_mcp_servers' entries, `sections` more top-level YAML.
function writeStdioConfig(servers, sections = "") {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-e2e-"));
  writeFileSync(
    join(dir, "gateway-config.yaml"),
    `server:
  type: stdio
downstream_mcp_servers:
${servers}${sections}audit:
  path: ${join(dir, "audit.log")}
logging:
  level: debug
  path: ${join(dir, "app.log")}
`,
  );
  return dir;
}

async function connectOverPipes(dir, env = process.env) {
  const gw = startTarnwell(dir, ["pipe", "pipe", "pipe"], env);
  const client = new Client({ name: "e2e", version: "1.0.0" });
  await client.connect(new PipeTransport(gw.child));
  return { gw, client };
}

test("stdio front end: the end of its input stops the gateway after the calls in flight", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = writeStdioConfig(`  fx:
    type: stdio
    command: ${FIXTURE}
`);
  const { gw, client } = await connectOverPipes(dir);
  const children = childrenOf(gw.child.pid);
  assert.equal(children.length, 1, "one downstream child");

  const slow = client.callTool({ name: "fx__slow", arguments: { ms: 1500 } });
  await waitForLog(dir, () => jsonLines(join(dir, "audit.log")).some((r) => r.tool_name === "fx__slow"), gw.child);
  gw.child.stdin.end();

  // The call in flight is answered and audited before the gateway exits.
  const answer = await slow;
  assert.equal(answer.content[0].text, "slept 1500 ms");
  const { code, signal } = await gw.exited;
  assert.equal(signal, null);
  assert.equal(code, 0, gw.stderr());
  assert.doesNotMatch(gw.stderr(), SANITIZER_REPORT);
  assert.deepEqual(auditRecords(dir).map((r) => [r.audit.request.params.name, r.audit.status]), [["fx__slow", "success"]]);
  const app = jsonLines(join(dir, "app.log")).map((r) => r.msg);
  for (const msg of ["STDIO input closed; stopping the gateway", "Shutting down gateway", "Stopping gateway"]) {
    assert.ok(app.includes(msg), msg);
  }
  assert.ok(!app.includes("Received shutdown signal"));
  assert.deepEqual(children.filter(alive), [], "the downstream child was closed");
});

test("stdio front end: no downstream child outlives a gateway killed outright", { timeout: TEST_TIMEOUT_MS }, async () => {
  // "lingering" keeps running after its input ends, as a server that does
  // not notice its client left; only its parent's death can end it.
  const dir = writeStdioConfig(`  fx:
    type: stdio
    command: ${FIXTURE}
  lingering:
    type: stdio
    command: ${FIXTURE}
    args: ["--linger-ms", "600000"]
`);
  const { gw, client } = await connectOverPipes(dir);
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "lingering__echo"));
  const children = childrenOf(gw.child.pid);
  assert.equal(children.length, 2, "two downstream children");

  gw.child.kill("SIGKILL");
  const { signal } = await gw.exited;
  assert.equal(signal, "SIGKILL");
  while (children.some(alive)) await new Promise((r) => setTimeout(r, 20));
});

test("stdio servers: env and cwd reach the child; a failed start says why", { timeout: TEST_TIMEOUT_MS }, async () => {
  const dir = writeStdioConfig(`  envcheck:
    type: stdio
    command: ./start-fixture.sh
    cwd: srv
    env:
      Fixture_Tools: "\${E2E_TOOLS}"
      FIXTURE_TOOLS: add
  broken:
    type: stdio
    command: ${FIXTURE}
    args: ["--no-such-switch"]
`);
  // Found only in its working directory; its tools come from a variable
  // whose name differs from another only in case.
  mkdirSync(join(dir, "srv"));
  writeFileSync(
    join(dir, "srv", "start-fixture.sh"),
    '#!/bin/sh\nexec "$FIXTURE_MCP_SERVER" --tools "$Fixture_Tools" --server-name "$FIXTURE_TOOLS"\n',
    { mode: 0o755 },
  );
  const { gw, client } = await connectOverPipes(dir, { ...process.env, E2E_TOOLS: "echo,slow" });
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["envcheck__echo", "envcheck__slow"]);
  const echoed = await client.callTool({ name: "envcheck__echo", arguments: { text: "from srv" } });
  assert.match(echoed.content[0].text, /from srv/);

  const failed = jsonLines(join(dir, "app.log")).find((r) => r.msg === "Client initialization failed");
  assert.equal(failed.client, "broken");
  assert.ok(failed.stderr.some((l) => l.includes("--no-such-switch")), JSON.stringify(failed.stderr));

  gw.child.stdin.end();
  const { code } = await gw.exited;
  assert.equal(code, 0, gw.stderr());
});

// server-filesystem answers read_text_file twice: as text and in
// structuredContent. The shipped example rules must redact both, and the
// audit must record what the agent got.
test("redaction covers structured output (server-filesystem, example rules)", { timeout: TEST_TIMEOUT_MS }, async () => {
  const FILESYSTEM_DIR = process.env.FILESYSTEM_SERVER_DIR;
  assert.ok(FILESYSTEM_DIR, "FILESYSTEM_SERVER_DIR must be set");
  const files = mkdtempSync(join(tmpdir(), "tarnwell-fs-"));
  const secretFile = join(files, "secrets.txt");
  writeFileSync(
    secretFile,
    "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n-----END OPENSSH PRIVATE KEY-----\n" +
      "id AKIAIOSFODNN7EXAMPLE mail ann.lee@example.com\n",
  );
  const rules = join(process.cwd(), "..", "..", "examples", "rules", "cel-response-rules.yaml");
  const dir = writeStdioConfig(
    `  fs:
    type: stdio
    command: ${process.execPath}
    args: ["${packageBin(FILESYSTEM_DIR)}", "${files}"]
`,
    `response_validation:
  enabled: true
  rules_file: ${rules}
`,
  );
  const { gw, client } = await connectOverPipes(dir);
  try {
    const got = await client.callTool({ name: "fs__read_text_file", arguments: { path: secretFile } });
    assert.ok(got.structuredContent, "server-filesystem answers with structured content");
    for (const seen of [got.content[0].text, got.structuredContent.content]) {
      assert.doesNotMatch(seen, /AKIAIOSFODNN7EXAMPLE|ann\.lee|b3BlbnNzaC1rZXk/);
      assert.match(seen, /\[PRIVATE KEY REMOVED\]/);
      assert.match(seen, /\[AWS ACCESS KEY\]/);
      assert.match(seen, /\[email\]@example\.com/);
    }
    const records = auditRecords(dir);
    assert.equal(records.length, 1);
    assert.equal(records[0].audit.redacted, true);
    assert.doesNotMatch(JSON.stringify(records[0].audit.result), /AKIAIOSFODNN7EXAMPLE|ann\.lee|b3BlbnNzaC1rZXk/);
  } finally {
    await stopTarnwell(gw);
  }
});
