// Agent authentication through the built `tarnwell start`, from outside:
// the official SDK client with bearer tokens over streamable HTTP and
// HTTP+SSE, tokens and keys minted by `jose`, the JWKS served over https by
// this test (trusted through SSL_CERT_FILE) and rotated while the gateway
// runs, and two agents (an API key and a JWT) that see different tool lists,
// meet a rule on auth.subject, and cannot use each other's sessions; the v2
// client package connects with a token and follows the challenge too.
// Every log the gateway wrote is searched for the credentials at the end.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createServer } from "node:https";
import { createHash, createPublicKey, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import * as jose from "jose";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { discoverOAuthProtectedResourceMetadata, extractWWWAuthenticateParams } from "@modelcontextprotocol/sdk/client/auth.js";
import * as clientV2 from "@modelcontextprotocol/client";

const TARNWELL = process.env.TARNWELL_BINARY;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
if (!TARNWELL || !FIXTURE) throw new Error("TARNWELL_BINARY and FIXTURE_MCP_SERVER must be set");

const ISSUER = "https://issuer.test";
const dir = mkdtempSync(join(tmpdir(), "tarnwell-auth-"));
const secrets = [];  // every credential handed out, to search the logs for

// ---- the issuer: keys, a JWKS over https, tokens
const keys = {
  rs: await jose.generateKeyPair("RS256", { modulusLength: 2048, extractable: true }),
  es: await jose.generateKeyPair("ES256", { extractable: true }),
  ed: await jose.generateKeyPair("EdDSA", { crv: "Ed25519", extractable: true }),
  next: await jose.generateKeyPair("ES256", { extractable: true }),
};
const kids = { rs: "rs-1", es: "es-1", ed: "ed-1", next: "es-2" };
const jwk = async (name) => ({ ...(await jose.exportJWK(keys[name].publicKey)), kid: kids[name], use: "sig" });
let jwks = { keys: [await jwk("rs"), await jwk("es"), await jwk("ed")] };
let jwksRequests = 0;

execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
  "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"), "-days", "1", "-subj", "/CN=127.0.0.1",
  "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
const jwksServer = createServer({ key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) },
  (req, res) => {
    jwksRequests++;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(jwks));
  });
await new Promise((r) => jwksServer.listen(0, "127.0.0.1", r));
const JWKS_URL = `https://127.0.0.1:${jwksServer.address().port}/jwks.json`;

async function mint(keyName, alg, { sub = "bob", aud, exp = "10m", nbf, iss = ISSUER, kid = kids[keyName], scope = "mcp" } = {}) {
  let jwt = new jose.SignJWT({ sub, scope }).setProtectedHeader({ alg, kid }).setIssuer(iss).setAudience(aud)
    .setIssuedAt().setExpirationTime(exp);
  if (nbf !== undefined) jwt = jwt.setNotBefore(nbf);
  const token = await jwt.sign(keys[keyName].privateKey);
  secrets.push(token);
  return token;
}

// ---- the gateway
const aliceKey = "tw_" + randomBytes(32).toString("base64url");
secrets.push(aliceKey);
const sha = (s) => "sha256:" + createHash("sha256").update(s).digest("hex");

const running = new Set();
after(() => {
  for (const c of running) c.kill("SIGKILL");
  jwksServer.close();
});

function portOf(app) {
  const line = readFileSync(app, "utf8").split("\n").slice(0, -1).filter(Boolean).map((l) => JSON.parse(l))
    .find((r) => / server started$/.test(r.msg) && r.port);
  return line?.port;
}

async function startGateway(frontEnd) {
  const sub = mkdtempSync(join(dir, frontEnd + "-"));
  const path = frontEnd === "http" ? "/mcp" : "/sse";
  writeFileSync(join(sub, "listing.yaml"), `rules:
  - name: bob-cannot-add
    expression: auth.subject == 'bob' && tool.name == 'fx__add'
    action: hide
`);
  writeFileSync(join(sub, "rules.yaml"), `rules:
  - name: only-bob-echoes
    expression: request.params.name == 'fx__echo' && auth.subject != 'bob'
    action: deny
    message: echo is for bob
`);
  writeFileSync(join(sub, "gateway-config.yaml"), `server:
  type: ${frontEnd}
  listen_addr: 127.0.0.1:0
  cors:
    allowed_origins: [https://app.example]
inbound_auth:
  api_keys:
    - name: alice
      sha256: "${sha(aliceKey)}"
      attributes: {team: red}
  jwt:
    issuer: ${ISSUER}
    jwks_url: ${JWKS_URL}
    algorithms: [RS256, ES256, EdDSA]
  resource_metadata:
    authorization_servers: [${ISSUER}]
    scopes_supported: [mcp]
  listing_rules_file: listing.yaml
downstream_mcp_servers:
  fx:
    type: stdio
    command: ${FIXTURE}
policy_validation:
  enabled: true
  rules_file: rules.yaml
audit:
  path: ${join(sub, "audit.log")}
logging:
  level: debug
  path: ${join(sub, "app.log")}
`);
  const child = spawn(TARNWELL, ["start", "--config-path", sub], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, SSL_CERT_FILE: join(dir, "cert.pem") },
  });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((r) => child.once("exit", (code, signal) => { running.delete(child); r({ code, signal }); }));
  let port;
  for (let i = 0; i < 500 && !port; i++) {
    if (child.exitCode !== null) throw new Error(`tarnwell ended: ${stderr}`);
    if (existsSync(join(sub, "app.log"))) port = portOf(join(sub, "app.log"));
    if (!port) await new Promise((r) => setTimeout(r, 20));
  }
  assert.ok(port, "tarnwell did not report its port");
  const base = `http://127.0.0.1:${port}`;
  const resource = `http://127.0.0.1:${port}${path}`;
  // The audience is the resource URI the gateway derives from its listener.
  return { sub, child, exited, stderr: () => stderr, base, url: base + path, resource };
}

async function stopGateway(g) {
  g.child.kill("SIGTERM");
  const { code } = await g.exited;
  assert.equal(code, 0, g.stderr());
}

// The 1.32 SDK, or another with the same client API (the v2 client package).
const SDK_1 = { Client, SSEClientTransport, StreamableHTTPClientTransport };

function sdkClient(g, frontEnd, headers, sdk = SDK_1) {
  const requestInit = headers ? { headers } : undefined;
  const transport = frontEnd === "http"
    ? new sdk.StreamableHTTPClientTransport(new URL(g.url), { requestInit })
    : new sdk.SSEClientTransport(new URL(g.url), { requestInit });
  const client = new sdk.Client({ name: "auth-e2e", version: "1" });
  return { client, connect: () => client.connect(transport) };
}

const INIT = { jsonrpc: "2.0", id: 1, method: "initialize",
  params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "raw", version: "1" } } };

function post(url, body, headers = {}) {
  return fetch(url, { method: "POST", headers: { "content-type": "application/json",
    accept: "application/json, text/event-stream", ...headers }, body: JSON.stringify(body) });
}

const auditRecords = (g) => !existsSync(join(g.sub, "audit.log")) ? [] : readFileSync(join(g.sub, "audit.log"), "utf8")
  .split("\n").slice(0, -1).filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.audit);

for (const frontEnd of ["http", "sse"]) {
  test(`agents authenticate over ${frontEnd}`, { timeout: 120000 }, async () => {
    const g = await startGateway(frontEnd);
    try {
      const bobToken = await mint("es", "ES256", { sub: "bob", aud: g.resource });

      // Without a credential: 401 with a challenge the SDK reads, pointing
      // at a metadata document the SDK's own discovery finds.
      const bare = await (frontEnd === "http" ? post(g.url, INIT) : fetch(g.url));
      assert.equal(bare.status, 401);
      const challenge = bare.headers.get("www-authenticate");
      assert.match(challenge, /^Bearer resource_metadata="[^"]+"$/);
      const { resourceMetadataUrl } = extractWWWAuthenticateParams(bare);
      assert.equal(String(resourceMetadataUrl), `${g.base}/.well-known/oauth-protected-resource${frontEnd === "http" ? "/mcp" : "/sse"}`);
      const metadata = await discoverOAuthProtectedResourceMetadata(new URL(g.url));
      assert.equal(metadata.resource, g.resource);
      assert.deepEqual(metadata.authorization_servers, [ISSUER]);
      assert.deepEqual(metadata.scopes_supported, ["mcp"]);
      const noToken = sdkClient(g, frontEnd);
      await assert.rejects(noToken.connect(), /401|Unauthorized/);

      // CORS: a preflight from the allowed origin, none for another.
      const pre = await fetch(g.url, { method: "OPTIONS", headers: { origin: "https://app.example",
        "access-control-request-method": "POST", "access-control-request-headers": "authorization, content-type" } });
      assert.equal(pre.status, 204);
      assert.equal(pre.headers.get("access-control-allow-origin"), "https://app.example");
      assert.match(pre.headers.get("access-control-allow-headers"), /Authorization/);
      const foreign = await fetch(g.url, { method: "OPTIONS", headers: { origin: "https://evil.example" } });
      assert.equal(foreign.status, 403);
      const cors401 = await post(g.url, INIT, { origin: "https://app.example" });
      assert.equal(cors401.status, 401);
      assert.match(cors401.headers.get("access-control-expose-headers"), /WWW-Authenticate/);

      // Two agents: alice by API key, bob by JWT.
      const alice = sdkClient(g, frontEnd, { Authorization: `Bearer ${aliceKey}` });
      await alice.connect();
      const bob = sdkClient(g, frontEnd, { Authorization: `Bearer ${bobToken}` });
      await bob.connect();
      const names = async (c) => (await c.listTools()).tools.map((t) => t.name);
      assert.ok((await names(alice.client)).includes("fx__add"));
      assert.ok(!(await names(bob.client)).includes("fx__add"));
      assert.ok((await names(bob.client)).includes("fx__echo"));
      // A hidden tool answers as a tool that does not exist.
      const hidden = await bob.client.callTool({ name: "fx__add", arguments: { a: 1, b: 2 } }).catch((e) => e);
      const missing = await bob.client.callTool({ name: "fx__nothing", arguments: {} }).catch((e) => e);
      assert.equal(String(hidden.message).replace("fx__add", "X"), String(missing.message).replace("fx__nothing", "X"));
      assert.match(String(hidden.message), /not found/);
      // The rule on auth.subject: bob may echo, alice may not.
      const bobEcho = await bob.client.callTool({ name: "fx__echo", arguments: { text: "hi" } });
      assert.notEqual(bobEcho.isError, true);
      const aliceEcho = await alice.client.callTool({ name: "fx__echo", arguments: { text: "hi" } });
      assert.equal(aliceEcho.isError, true);
      assert.match(aliceEcho.content[0].text, /echo is for bob/);
      const added = await alice.client.callTool({ name: "fx__add", arguments: { a: 1, b: 2 } });
      assert.notEqual(added.isError, true);
      // The audit names each caller.
      const callers = auditRecords(g).filter((r) => r.msg === "Tool call audit").map((r) => r.audit.caller);
      assert.ok(callers.some((c) => c.method === "api_key" && c.name === "alice" && c.subject === "alice"));
      assert.ok(callers.some((c) => c.method === "jwt" && c.subject === "bob" && c.name === ""));

      // The v2 client package: refused without a credential, its own helpers
      // read the challenge and find the metadata document; served with bob's
      // token, with bob's tools.
      const v2Bare = await (frontEnd === "http" ? post(g.url, INIT) : fetch(g.url));
      assert.equal(v2Bare.status, 401);
      await v2Bare.text();
      assert.equal(String(clientV2.extractWWWAuthenticateParams(v2Bare).resourceMetadataUrl), String(resourceMetadataUrl));
      const v2Metadata = await clientV2.discoverOAuthProtectedResourceMetadata(new URL(g.url));
      assert.equal(v2Metadata.resource, g.resource);
      assert.deepEqual(v2Metadata.authorization_servers, [ISSUER]);
      await assert.rejects(sdkClient(g, frontEnd, undefined, clientV2).connect(), /401|Unauthorized/);
      const bobV2 = sdkClient(g, frontEnd, { Authorization: `Bearer ${bobToken}` }, clientV2);
      await bobV2.connect();
      assert.ok((await names(bobV2.client)).includes("fx__echo"));
      assert.ok(!(await names(bobV2.client)).includes("fx__add"));
      const v2Echo = await bobV2.client.callTool({ name: "fx__echo", arguments: { text: "hi" } });
      assert.notEqual(v2Echo.isError, true, JSON.stringify(v2Echo));
      await bobV2.client.close();

      if (frontEnd === "sse") {
        // A session opened by alice's stream is refused to bob's token.
        const abort = new AbortController();
        const stream = await fetch(g.url, { headers: { accept: "text/event-stream", authorization: `Bearer ${aliceKey}` },
          signal: abort.signal });
        assert.equal(stream.status, 200);
        const reader = stream.body.getReader();
        let text = "";
        while (!/data: (\S+)/.test(text)) text += new TextDecoder().decode((await reader.read()).value);
        const endpoint = new URL(text.match(/data: (\S+)/)[1], g.base);
        const ping = { jsonrpc: "2.0", id: 7, method: "ping" };
        assert.equal((await post(endpoint, ping, { authorization: `Bearer ${bobToken}` })).status, 403);
        assert.equal((await post(endpoint, ping, { authorization: `Bearer ${aliceKey}` })).status, 202);
        abort.abort();
      }
      if (frontEnd === "http") {
        // A session id taken from alice is refused with bob's token.
        const init = await post(g.url, INIT, { authorization: `Bearer ${aliceKey}` });
        const sid = init.headers.get("mcp-session-id");
        await init.text();
        const list = { jsonrpc: "2.0", id: 2, method: "tools/list" };
        const stolen = await post(g.url, list, { authorization: `Bearer ${bobToken}`, "mcp-session-id": sid,
          "mcp-protocol-version": "2025-06-18" });
        assert.equal(stolen.status, 403);
        const own = await post(g.url, list, { authorization: `Bearer ${aliceKey}`, "mcp-session-id": sid,
          "mcp-protocol-version": "2025-06-18" });
        assert.equal(own.status, 200);

        // Tokens that must be refused (and two that must pass), first seen here.
        const hsKey = createPublicKey(await jose.exportSPKI(keys.rs.publicKey)).export({ type: "spki", format: "pem" });
        const hs = await new jose.SignJWT({ sub: "bob" }).setProtectedHeader({ alg: "HS256", kid: kids.rs })
          .setIssuer(ISSUER).setAudience(g.resource).setExpirationTime("10m").sign(new TextEncoder().encode(hsKey));
        const none = new jose.UnsecuredJWT({ sub: "bob" }).setIssuer(ISSUER).setAudience(g.resource).setExpirationTime("10m").encode();
        const good = await mint("rs", "RS256", { aud: g.resource });
        const [h, p, s] = good.split(".");
        const tampered = [h, Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(p, "base64url")), sub: "alice" })).toString("base64url"), s].join(".");
        secrets.push(hs, none, tampered);
        const cases = [
          { name: "RS256", token: good, status: 200 },
          { name: "EdDSA", token: await mint("ed", "EdDSA", { aud: g.resource }), status: 200 },
          { name: "expired", token: await mint("rs", "RS256", { aud: g.resource, exp: Math.floor(Date.now() / 1000) - 300 }), status: 401 },
          { name: "not yet valid", token: await mint("rs", "RS256", { aud: g.resource, nbf: Math.floor(Date.now() / 1000) + 600 }), status: 401 },
          { name: "wrong issuer", token: await mint("rs", "RS256", { aud: g.resource, iss: "https://evil.test" }), status: 401 },
          { name: "wrong audience", token: await mint("rs", "RS256", { aud: "https://other.test/mcp" }), status: 401 },
          { name: "alg none", token: none, status: 401 },
          { name: "HS256 keyed with the RSA public key", token: hs, status: 401 },
          { name: "tampered payload", token: tampered, status: 401 },
          { name: "unknown API key", token: "tw_" + randomBytes(32).toString("base64url"), status: 401 },
        ];
        for (const c of cases) {
          const r = await post(g.url, INIT, { authorization: `Bearer ${c.token}` });
          await r.text();
          assert.equal(r.status, c.status, c.name);
          if (c.status === 401) {
            assert.equal(r.headers.get("www-authenticate"),
              `Bearer resource_metadata="${g.base}/.well-known/oauth-protected-resource/mcp", error="invalid_token"`, c.name);
          }
        }
        // A token in the query string is refused even with a good header.
        const query = await fetch(g.url + "?access_token=" + good, { method: "POST", headers: {
          "content-type": "application/json", accept: "application/json", authorization: `Bearer ${good}` },
          body: JSON.stringify(INIT) });
        assert.equal(query.status, 400);
        assert.match(query.headers.get("www-authenticate"), /error="invalid_request"/);

        // Rotation: a token under a kid the gateway has not seen makes it
        // fetch the JWKS once; a second unknown kid within the minute does not.
        const fetchesBefore = jwksRequests;
        jwks = { keys: [await jwk("rs"), await jwk("next")] };
        const rotated = await post(g.url, INIT, { authorization: `Bearer ${await mint("next", "ES256", { aud: g.resource })}` });
        assert.equal(rotated.status, 200);
        assert.equal(jwksRequests, fetchesBefore + 1);
        const unknownKid = await post(g.url, INIT, { authorization: `Bearer ${await mint("es", "ES256", { aud: g.resource, kid: "es-9" })}` });
        assert.equal(unknownKid.status, 401);
        assert.equal(jwksRequests, fetchesBefore + 1);
        // The withdrawn key no longer verifies bob's token.
        const withdrawn = await post(g.url, INIT, { authorization: `Bearer ${bobToken}` });
        assert.equal(withdrawn.status, 401);
        jwks = { keys: [await jwk("rs"), await jwk("es"), await jwk("ed")] };
      }
      await alice.client.close();
      await bob.client.close();
    } finally {
      await stopGateway(g);
      // No credential in any log the gateway wrote, failed requests included.
      const logs = ["app.log", "audit.log"].map((f) => existsSync(join(g.sub, f)) ? readFileSync(join(g.sub, f), "utf8") : "")
        .join("\n") + g.stderr();
      for (const s of secrets) {
        assert.ok(!logs.includes(s), "a credential appears in the logs");
        const signature = s.split(".").pop();
        if (signature) assert.ok(!logs.includes(signature), "a signature appears in the logs");
      }
    }
  });
}

// stdio: no token is read; the caller is the configured stdio_identity, in
// rules and in the audit.
test("the stdio caller is stdio_identity", { timeout: 60000 }, async () => {
  const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
  const sub = mkdtempSync(join(dir, "stdio-"));
  writeFileSync(join(sub, "rules.yaml"), `rules:
  - name: only-ops-bot
    expression: auth.method != 'stdio' || auth.subject != 'ops-bot'
    action: deny
    message: not ops-bot
`);
  writeFileSync(join(sub, "gateway-config.yaml"), `server:
  type: stdio
inbound_auth:
  stdio_identity: ops-bot
downstream_mcp_servers:
  fx:
    type: stdio
    command: ${FIXTURE}
  remote:
    type: http
    url: http://127.0.0.1:9/mcp
    initialization_retries: 1
    auth:
      pass_through:
        enabled: true
        headers:
          - {source_header: Authorization, target_header: Authorization}
policy_validation:
  enabled: true
  rules_file: rules.yaml
audit:
  path: ${join(sub, "audit.log")}
logging:
  path: ${join(sub, "app.log")}
`);
  const client = new Client({ name: "stdio-e2e", version: "1" });
  await client.connect(new StdioClientTransport({ command: TARNWELL, args: ["start", "--config-path", sub] }));
  const echoed = await client.callTool({ name: "fx__echo", arguments: { text: "hi" } });
  assert.notEqual(echoed.isError, true, JSON.stringify(echoed));
  await client.close();
  const callers = auditRecords({ sub }).filter((r) => r.msg === "Tool call audit").map((r) => r.audit.caller);
  assert.deepEqual(callers, [{ method: "stdio", name: "ops-bot", subject: "ops-bot" }]);
  // Forwarding the header inbound authentication reads is said at start.
  const warning = readFileSync(join(sub, "app.log"), "utf8").split("\n").slice(0, -1).filter(Boolean).map((l) => JSON.parse(l))
    .find((r) => r.msg.startsWith("Pass-through forwards the header that inbound authentication validates"));
  assert.ok(warning, "no pass-through warning");
  assert.equal(warning.level, "warn");
  assert.equal(warning.server, "remote");
  assert.equal(warning.header.toLowerCase(), "authorization");
});
