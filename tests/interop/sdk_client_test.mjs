// The official MCP TypeScript SDK client, over stdio, against the fixture MCP
// server built on this project's MCP layer.
//
// Run by ctest: node --test sdk_client_test.mjs, with FIXTURE_MCP_SERVER set to
// the fixture server's path. Each test starts its own server process, so a
// failure in one leaves the others unaffected.
import { test } from "node:test";
import assert from "node:assert/strict";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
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

// A sanitizer build of the fixture reports faults on its stderr (and leaks
// only when it exits), which the SDK never looks at: watch it here.
const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;

function watchStderr(transport, { echo = true } = {}) {
  let text = "";
  const ended = new Promise((resolve) => {
    transport.stderr.on("data", (chunk) => {
      text += chunk;
      if (echo) process.stderr.write(chunk);
    });
    transport.stderr.on("end", resolve);
  });
  return async () => {
    await ended;
    assert.doesNotMatch(text, SANITIZER_REPORT, "the fixture server reported a sanitizer fault");
  };
}

// Starts the fixture with `args` and connects an SDK client to it. The whole
// environment is passed on so sanitizer settings reach the child. close()
// closes the client, waits for the server to exit and checks its stderr.
async function connect(args = []) {
  const transport = new StdioClientTransport({
    command: SERVER,
    args: ["--server-name", "interop-fixture", ...args],
    env: { ...process.env },
    stderr: "pipe",
  });
  const stderrChecked = watchStderr(transport);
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
    throw err;
  }
  const close = async () => {
    await client.close();
    await stderrChecked();
  };
  return { client, transport, negotiated: () => negotiated, close };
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

test("handshake: revision, server info, capabilities, instructions", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, negotiated, close } = await connect();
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
  } finally {
    await close();
  }
});

test("capability variants and list-changed notifications", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect(["--no-prompts", "--no-resources", "--tools", "echo,add", "--list-changed"]);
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

test("every list, paginated", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect(["--page-size", "2"]);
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

test("tool calls: text, structured, media, large, isError", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect();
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

test("prompts and resources, direct and through templates", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect();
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

test("errors: unknown tool, prompt and resource; handler error; missing argument", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect();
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
      isMcpError(ErrorCode.InternalError, /missing required argument 'name'/));
    // The session survives all of them.
    assert.equal((await client.callTool({ name: "add", arguments: { a: 1, b: 1 } })).content[0].text, "2");
  } finally {
    await close();
  }
});

test("cancelling a slow call stops it on the server", { timeout: TEST_TIMEOUT_MS }, async () => {
  const { client, close } = await connect();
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
test("handshake and answer delays", { timeout: TEST_TIMEOUT_MS }, async () => {
  const started = performance.now();
  const { client, close } = await connect(["--handshake-delay-ms", "500", "--delay-ms", "300"]);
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
  const stderrChecked = watchStderr(transport, { echo: false });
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
