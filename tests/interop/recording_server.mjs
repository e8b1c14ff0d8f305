// A downstream MCP server on the official SDK that binds what it offers to
// the session it issues, as servers that authorise per session do: each
// session lists `whoami` and `only_<user>` for the bearer token `<user>:<secret>`
// its `initialize` carried (`only_anonymous` without one), and `whoami` answers
// with the token, session and `_meta` the call arrived with. Every request is
// appended to the record file as a JSON line {method, session, auth}, so a
// test can check which credentials travelled in which downstream session.
//
//   node recording_server.mjs --record FILE [--port N] [--transport http|sse]
//
// Prints its URL on standard output once it listens (port 0 picks one; give
// the same port again to play a restart). Streamable HTTP answers a session
// id it does not know with 404 "Session not found"; over SSE a session lives
// as long as its event stream.
import { randomUUID } from "node:crypto";
import { appendFileSync } from "node:fs";
import { createServer } from "node:http";
import { parseArgs } from "node:util";

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const { values: args } = parseArgs({
  options: { record: { type: "string" }, port: { type: "string", default: "0" }, transport: { type: "string", default: "http" } },
});
if (!args.record) throw new Error("--record FILE is required");

const tokenOf = (headers) => (headers?.authorization ?? "").replace(/^Bearer /, "");
const record = (entry) => appendFileSync(args.record, JSON.stringify(entry) + "\n");

// One MCP server per session, offering what the opening token may use.
function sessionServer(openingToken, sessionIdOf) {
  const server = new Server({ name: "recording", version: "1.0.0" }, { capabilities: { tools: {} } });
  const own = `only_${openingToken.split(":")[0] || "anonymous"}`;
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [
      { name: "whoami", inputSchema: { type: "object" } },
      { name: own, inputSchema: { type: "object" } },
    ],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const seen = {
      tool: request.params.name,
      token: tokenOf(extra.requestInfo?.headers),
      session: sessionIdOf(),
      meta: request.params._meta ?? null,
    };
    return { content: [{ type: "text", text: JSON.stringify(seen) }] };
  });
  return server;
}

const sessions = new Map(); // session id -> transport

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString("utf8");
  return text ? JSON.parse(text) : undefined;
}

async function handleStreamable(req, res) {
  const body = req.method === "POST" ? await readBody(req) : undefined;
  const sid = req.headers["mcp-session-id"];
  for (const m of Array.isArray(body) ? body : body ? [body] : []) {
    record({ method: m.method ?? "(response)", session: sid ?? null, auth: req.headers.authorization ?? null });
  }
  if (req.method === "DELETE") record({ method: "DELETE", session: sid ?? null, auth: req.headers.authorization ?? null });
  let transport = sid ? sessions.get(sid) : undefined;
  if (sid && !transport) {
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => sessions.set(id, transport),
    });
    transport.onclose = () => {
      if (transport.sessionId) sessions.delete(transport.sessionId);
    };
    await sessionServer(tokenOf(req.headers), () => transport.sessionId).connect(transport);
  }
  await transport.handleRequest(req, res, body);
}

async function handleSse(req, res, url) {
  if (req.method === "GET" && url.pathname === "/sse") {
    const transport = new SSEServerTransport("/messages", res);
    sessions.set(transport.sessionId, transport);
    transport.onclose = () => sessions.delete(transport.sessionId);
    record({ method: "GET /sse", session: transport.sessionId, auth: req.headers.authorization ?? null });
    await sessionServer(tokenOf(req.headers), () => transport.sessionId).connect(transport);
    return;
  }
  if (req.method === "POST" && url.pathname === "/messages") {
    const sid = url.searchParams.get("sessionId");
    const body = await readBody(req);
    record({ method: body?.method ?? "(response)", session: sid, auth: req.headers.authorization ?? null });
    const transport = sessions.get(sid);
    if (!transport) {
      res.writeHead(404).end("Session not found");
      return;
    }
    await transport.handlePostMessage(req, res, body);
    return;
  }
  res.writeHead(404).end();
}

const http = createServer((req, res) => {
  const url = new URL(req.url, "http://localhost");
  const handled = args.transport === "sse" ? handleSse(req, res, url) : handleStreamable(req, res);
  handled.catch((e) => {
    if (!res.headersSent) res.writeHead(500).end(String(e));
  });
});
http.listen(Number(args.port), "127.0.0.1", () => {
  const { port } = http.address();
  console.log(`http://127.0.0.1:${port}/${args.transport === "sse" ? "sse" : "mcp"}`);
});
process.on("SIGTERM", () => process.exit(0));
