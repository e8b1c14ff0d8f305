// The official MCP TypeScript SDK client against the fixture MCP server built
// on this project's MCP layer, over each transport: stdio, HTTP+SSE and
// streamable HTTP.
//
// Run by ctest: node --test sdk_client_test.mjs, with FIXTURE_MCP_SERVER set to
// the fixture server's path. Each test starts its own server process, so a
// failure in one leaves the others unaffected. Over HTTP the server listens on
// 127.0.0.1, port 0, and prints its URL as its first line of output.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import {
  ErrorCode,
  LATEST_PROTOCOL_VERSION,
  LoggingMessageNotificationSchema,
  McpError,
  ToolListChangedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";

const SERVER = process.env.FIXTURE_MCP_SERVER;
if (!SERVER) throw new Error("FIXTURE_MCP_SERVER must name the fixture_mcp_server binary");

const TEST_TIMEOUT_MS = 20000;

// Every transport the shared tests run over, by the fixture's name for it.
const TRANSPORTS = ["stdio", "sse", "http"];

// A sanitizer build of the fixture reports faults on its stderr (and leaks
// only when it exits), which the SDK never looks at: watch it here.
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;

function watchStderr(stream, { echo = true } = {}) {
  let text = "";
  const ended = new Promise((resolve) => {
    stream.on("data", (chunk) => {
      text += chunk;
      if (echo) process.stderr.write(chunk);
    });
    stream.on("end", resolve);
  });
  return async () => {
    await ended;
    assert.doesNotMatch(text, SANITIZER_REPORT, "the fixture server reported a sanitizer fault");
  };
}

// HTTP servers still running when the tests end, whatever happened to them.
const running = new Set();
after(() => {
  for (const child of running) child.kill("SIGKILL");
});

// Starts the fixture over HTTP. `url` resolves with the URL it prints once it
// listens, or rejects when the child ends first.
function startHttpServer(kind, args) {
  const child = spawn(SERVER, ["--transport", kind, "--listen", "127.0.0.1:0", ...args], {
    env: { ...process.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  running.add(child);
  const exited = new Promise((resolve) => {
    child.once("exit", (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
  });
  const url = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(new URL(line.trim())));
    exited.then(({ code, signal }) => reject(new Error(`the fixture server ended before listening: ${code ?? signal}`)));
    child.once("error", reject);
  });
  return { child, exited, url };
}

// SIGTERM, then a clean exit: a sanitizer build that finds leaks at exit
// ends with a non-zero status.
async function stopHttpServer(child, exited) {
  child.kill("SIGTERM");
  const { code, signal } = await exited;
  assert.equal(signal, null, "the fixture server died of a signal");
  assert.equal(code, 0, "the fixture server exited with an error");
}

// Starts the fixture with `args` over transport `kind` and connects an SDK
// client to it. The whole environment is passed on so sanitizer settings
// reach the child. close() closes the client (ending a streamable HTTP
// session with DELETE first), stops the server, and checks its stderr and,
// over HTTP, its exit status.
async function connect(args = [], kind = "stdio") {
  args = ["--server-name", "interop-fixture", ...args];
  let transport;
  let stderrChecked;
  let stopServer = async () => {};
  if (kind === "stdio") {
    transport = new StdioClientTransport({ command: SERVER, args, env: { ...process.env }, stderr: "pipe" });
    stderrChecked = watchStderr(transport.stderr);
  } else {
    const { child, exited, url } = startHttpServer(kind, args);
    stderrChecked = watchStderr(child.stderr);
    stopServer = () => stopHttpServer(child, exited);
    let endpoint;
    try {
      endpoint = await url;
    } catch (err) {
      child.kill("SIGKILL");
      throw err;
    }
    assert.equal(endpoint.hostname, "127.0.0.1");
    transport = kind === "sse" ? new SSEClientTransport(endpoint) : new StreamableHTTPClientTransport(endpoint);
  }
  let negotiated;
  const setProtocolVersion = transport.setProtocolVersion?.bind(transport);
  transport.setProtocolVersion = (version) => {
    negotiated = version;
    setProtocolVersion?.(version);
  };
  const client = new Client({ name: "interop-sdk-client", version: "1.0.0" });
  try {
    await client.connect(transport);
  } catch (err) {
    await transport.close();
    await stopServer().catch(() => {});
    throw err;
  }
  const close = async () => {
    try {
      if (kind === "http") await transport.terminateSession();
      await client.close();
    } finally {
      await stopServer();
    }
    await stderrChecked();
  };
  return { client, transport, negotiated: () => negotiated, close };
}

// Registers `body(kind)` once per transport, as "name [kind]".
function eachTransport(name, body) {
  for (const kind of TRANSPORTS) {
    test(`${name} [${kind}]`, { timeout: TEST_TIMEOUT_MS }, () => body(kind));
  }
}

// Lists every page of `method` and returns the pages' item arrays.
async function allPages(client, method, field) {
  const pages = [];
  let cursor;
  do {
    const page = await client[method](cursor === undefined ? {} : { cursor });
    pages.push(page[field]);
    cursor = page.nextCursor;
    assert.ok(pages.length < 50, `${method} does not end`);
  } while (cursor !== undefined);
  return pages;
}

function isMcpError(code, pattern) {
  return (err) => {
    assert.ok(err instanceof McpError, `expected an McpError, got ${err}`);
    assert.equal(err.code, code, err.message);
    assert.match(err.message, pattern);
    return true;
  };
}

// Resolves with the first log notification whose data is `text`.
function logWaiter(client) {
  const waiting = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => {
    for (const w of waiting.filter((w) => w.text === n.params.data)) {
      waiting.splice(waiting.indexOf(w), 1);
      w.resolve(n.params);
    }
  });
  return (text) => new Promise((resolve) => waiting.push({ text, resolve }));
}

eachTransport("handshake: revision, server info, capabilities, instructions", async (kind) => {
  const { client, transport, negotiated, close } = await connect([], kind);
  try {
    assert.equal(negotiated(), LATEST_PROTOCOL_VERSION);
    assert.deepEqual(client.getServerVersion(), { name: "interop-fixture", version: "1.0.0" });
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.tools, { listChanged: false });
    assert.deepEqual(caps.prompts, { listChanged: false });
    assert.deepEqual(caps.resources, { subscribe: false, listChanged: false });
    assert.deepEqual(caps.logging, {});
    assert.match(client.getInstructions(), /fixture MCP server/);
    await client.ping();
    if (kind === "http") assert.match(transport.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  } finally {
    await close();
  }
});

eachTransport("capability variants and list-changed notifications", async (kind) => {
  const { client, close } = await connect(["--no-prompts", "--no-resources", "--tools", "echo,add", "--list-changed"], kind);
  try {
    const caps = client.getServerCapabilities();
    assert.equal(caps.prompts, undefined);
    assert.equal(caps.resources, undefined);
    assert.deepEqual(caps.tools, { listChanged: true });
    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.deepEqual(names, ["add", "echo", "register"]);

    const changed = new Promise((resolve) => {
      client.setNotificationHandler(ToolListChangedNotificationSchema, resolve);
    });
    const result = await client.callTool({ name: "register", arguments: { name: "late_tool" } });
    assert.equal(result.content[0].text, "registered tool late_tool");
    await changed;
    assert.ok((await client.listTools()).tools.some((t) => t.name === "late_tool"));
  } finally {
    await close();
  }
});

eachTransport("every list, paginated", async (kind) => {
  const { client, close } = await connect(["--page-size", "2"], kind);
  try {
    const cases = [
      ["listTools", "tools", "name",
        ["add", "crash", "echo", "fail", "handler_error", "large", "media", "slow", "structured"]],
      ["listPrompts", "prompts", "name", ["code_review", "greeting", "hello"]],
      ["listResources", "resources", "uri", ["fixture://config.json", "fixture://logo.png", "fixture://readme"]],
      ["listResourceTemplates", "resourceTemplates", "uriTemplate",
        ["fixture://items/{id}", "fixture://files{/path*}", "fixture://search{?q,limit}"]],
    ];
    for (const [method, field, key, expected] of cases) {
      const pages = await allPages(client, method, field);
      assert.ok(pages.every((p) => p.length >= 1 && p.length <= 2), `${method}: page sizes ${pages.map((p) => p.length)}`);
      assert.equal(pages.length, Math.ceil(expected.length / 2), method);
      assert.deepEqual(pages.flat().map((item) => item[key]), expected, method);
    }
    // A cursor the server never issued is refused, not treated as the start.
    await assert.rejects(client.listTools({ cursor: "not-a-cursor" }), isMcpError(ErrorCode.InvalidParams, /cursor/));
  } finally {
    await close();
  }
});

eachTransport("tool calls: text, structured, media, large, isError", async (kind) => {
  const { client, close } = await connect([], kind);
  try {
    // The SDK validates structuredContent against the tool's output schema
    // once it has listed the tools.
    await client.listTools();

    const echoArgs = { message: "héllo", nested: { list: [1, 2, 3] } };
    const echo = await client.callTool({ name: "echo", arguments: echoArgs });
    assert.deepEqual(JSON.parse(echo.content[0].text), echoArgs);
    assert.notEqual(echo.isError, true);

    const sums = [[{ a: 2, b: 3 }, "5"], [{ a: -7, b: 2 }, "-5"], [{ a: 0.5, b: 0.25 }, "0.75"]];
    for (const [args, text] of sums) {
      const add = await client.callTool({ name: "add", arguments: args });
      assert.equal(add.content[0].text, text, JSON.stringify(args));
    }
    const badAdd = await client.callTool({ name: "add", arguments: { a: "two", b: 3 } });
    assert.equal(badAdd.isError, true);

    const structured = await client.callTool({ name: "structured", arguments: { city: "Oslo" } });
    assert.deepEqual(structured.structuredContent, { city: "Oslo", temperatureC: 21.5, conditions: "sunny" });
    assert.deepEqual(JSON.parse(structured.content[0].text), structured.structuredContent);

    const media = await client.callTool({ name: "media", arguments: {} });
    assert.deepEqual(media.content.map((c) => c.type), ["image", "audio", "resource", "resource_link"]);
    const [image, audio, resource, link] = media.content;
    assert.equal(image.mimeType, "image/png");
    assert.equal(Buffer.from(image.data, "base64").subarray(1, 4).toString(), "PNG");
    assert.equal(audio.mimeType, "audio/wav");
    assert.equal(Buffer.from(audio.data, "base64").subarray(0, 4).toString(), "RIFF");
    assert.equal(resource.resource.uri, "fixture://readme");
    assert.match(resource.resource.text, /^# Fixture MCP server/);
    assert.deepEqual(link, { type: "resource_link", uri: "fixture://logo.png", name: "logo.png", mimeType: "image/png" });

    const size = 3 * 1024 * 1024 + 7;
    const large = await client.callTool({ name: "large", arguments: { bytes: size } });
    const pattern = "abcdefghijklmnopqrstuvwxyz0123456789";
    const expected = pattern.repeat(Math.ceil(size / pattern.length)).slice(0, size);
    assert.ok(large.content[0].text === expected, "large result differs from the expected pattern");

    const fail = await client.callTool({ name: "fail", arguments: { message: "disk full" } });
    assert.equal(fail.isError, true);
    assert.equal(fail.content[0].text, "the tool failed: disk full");
  } finally {
    await close();
  }
});

eachTransport("a lone surrogate in a tool's arguments is answered, decoded as U+FFFD", async (kind) => {
  const { client, close } = await connect([], kind);
  try {
    // A string cut inside a surrogate pair: JSON.stringify writes the lone
    // half as an escape, and the server must still answer the call.
    const message = "a\uD800b";
    assert.match(JSON.stringify({ message }), /a\\ud800b/);
    const echo = await client.callTool({ name: "echo", arguments: { message, low: "\uDC00", pair: "\uD83D\uDE00" } });
    assert.notEqual(echo.isError, true);
    assert.deepEqual(JSON.parse(echo.content[0].text), { message: "a\uFFFDb", low: "\uFFFD", pair: "\u{1F600}" });
  } finally {
    await close();
  }
});

eachTransport("prompts and resources, direct and through templates", async (kind) => {
  const { client, close } = await connect([], kind);
  try {
    const greeting = await client.getPrompt({ name: "greeting", arguments: { name: "Ada", style: "formal" } });
    assert.equal(greeting.description, "A greeting for Ada");
    assert.deepEqual(greeting.messages, [
      { role: "user", content: { type: "text", text: "Please greet Ada in a formal tone." } },
    ]);
    const hello = await client.getPrompt({ name: "hello" });
    assert.equal(hello.messages[0].content.text, "Say hello.");

    const readme = await client.readResource({ uri: "fixture://readme" });
    assert.equal(readme.contents.length, 1);
    assert.equal(readme.contents[0].mimeType, "text/markdown");
    assert.match(readme.contents[0].text, /^# Fixture MCP server/);

    const logo = await client.readResource({ uri: "fixture://logo.png" });
    assert.equal(logo.contents[0].text, undefined);
    assert.equal(Buffer.from(logo.contents[0].blob, "base64").subarray(1, 4).toString(), "PNG");

    const reads = [
      ["fixture://items/42", (c) => assert.deepEqual(JSON.parse(c.text), { id: "42", name: "Item 42" })],
      ["fixture://items/a%20b", (c) => assert.deepEqual(JSON.parse(c.text), { id: "a b", name: "Item a b" })],
      ["fixture://files/docs/guide/intro.md", (c) => assert.equal(c.text, "contents of /docs/guide/intro.md")],
      ["fixture://search?q=cats&limit=3", (c) => assert.deepEqual(JSON.parse(c.text), { query: "cats", limit: "3", matches: [] })],
    ];
    for (const [uri, check] of reads) {
      const result = await client.readResource({ uri });
      assert.equal(result.contents.length, 1, uri);
      assert.equal(result.contents[0].uri, uri);
      check(result.contents[0]);
    }
  } finally {
    await close();
  }
});

eachTransport("errors: unknown tool, prompt and resource; handler error; missing argument", async (kind) => {
  const { client, close } = await connect([], kind);
  try {
    await assert.rejects(client.callTool({ name: "nope", arguments: {} }),
      isMcpError(ErrorCode.InvalidParams, /tool 'nope' not found: tool not found/));
    await assert.rejects(client.getPrompt({ name: "nope" }),
      isMcpError(ErrorCode.InvalidParams, /prompt 'nope' not found: prompt not found/));
    await assert.rejects(client.readResource({ uri: "fixture://nowhere" }),
      isMcpError(-32002, /handler not found for resource URI 'fixture:\/\/nowhere': resource not found/));
    await assert.rejects(client.callTool({ name: "handler_error", arguments: { message: "boom" } }),
      isMcpError(ErrorCode.InternalError, /handler failed: boom/));
    await assert.rejects(client.getPrompt({ name: "greeting", arguments: {} }),
      isMcpError(ErrorCode.InvalidParams, /missing required argument 'name'/));
    // The session survives all of them.
    assert.equal((await client.callTool({ name: "add", arguments: { a: 1, b: 1 } })).content[0].text, "2");
  } finally {
    await close();
  }
});

eachTransport("cancelling a slow call stops it on the server", async (kind) => {
  const { client, close } = await connect([], kind);
  try {
    const nextLog = logWaiter(client);
    const started = nextLog("slow call started");
    const cancelled = nextLog("slow call cancelled");
    const controller = new AbortController();
    const call = client.callTool({ name: "slow", arguments: { ms: 600000 } }, undefined, { signal: controller.signal });
    await started;
    controller.abort("the test cancels");
    await assert.rejects(call);
    // The server's handler saw the cancellation (the call would otherwise run
    // for ten minutes and this test would time out).
    await cancelled;

    // A short slow call after it still completes normally.
    const finished = nextLog("slow call finished");
    const done = await client.callTool({ name: "slow", arguments: { ms: 1 } });
    assert.equal(done.content[0].text, "slept 1 ms");
    await finished;
  } finally {
    await close();
  }
});

test("a crashing server fails the call in flight", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, transport } = await connect();
  const closed = new Promise((resolve) => { transport.onclose = chain(transport.onclose, resolve); });
  await assert.rejects(client.callTool({ name: "crash", arguments: { exit_code: 3 } }),
    isMcpError(ErrorCode.ConnectionClosed, /Connection closed/));
  await closed;
});

function chain(first, second) {
  return (...args) => {
    first?.(...args);
    second(...args);
  };
}

// Only lower bounds: the switches must hold answers back at least this long.
eachTransport("handshake and answer delays", async (kind) => {
  const started = performance.now();
  const { client, close } = await connect(["--handshake-delay-ms", "500", "--delay-ms", "300"], kind);
  try {
    assert.ok(performance.now() - started >= 500, "the handshake was not delayed");
    const answers = [
      () => client.callTool({ name: "echo", arguments: {} }),
      () => client.getPrompt({ name: "hello" }),
      () => client.readResource({ uri: "fixture://items/1" }),
    ];
    for (const answer of answers) {
      const t = performance.now();
      await answer();
      assert.ok(performance.now() - t >= 300, `${answer} was not delayed`);
    }
  } finally {
    await close();
  }
});

test("refused handshake and a chatty stderr", { timeout: TEST_TIMEOUT_MS }, async () => {
  await assert.rejects(connect(["--fail-handshake", "1"]), isMcpError(ErrorCode.InternalError, /initialize refused on purpose/));

  // The server writes 1 MiB to stderr before it reads anything; the handshake
  // completes once the SDK drains it.
  let noise = 0;
  let enough;
  const drained = new Promise((resolve) => { enough = resolve; });
  const transport = new StdioClientTransport({
    command: SERVER,
    args: ["--stderr-noise"],
    env: { ...process.env },
    stderr: "pipe",
  });
  transport.stderr.on("data", (chunk) => {
    noise += chunk.length;
    if (noise >= 1024 * 1024) enough();
  });
  const stderrChecked = watchStderr(transport.stderr, { echo: false });
  const client = new Client({ name: "interop-sdk-client", version: "1.0.0" });
  try {
    await client.connect(transport);
    assert.equal((await client.callTool({ name: "echo", arguments: {} })).content[0].text, "{}");
    await drained;
  } finally {
    await client.close();
    await stderrChecked();
  }
});
