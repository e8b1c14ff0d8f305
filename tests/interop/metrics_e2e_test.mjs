// The built `tarnwell start` with `metrics.listen`, driven by the official MCP
// SDK client over streamable HTTP in front of the fixture server, and its
// /metrics read by an outside Prometheus text-format parser
// (parse-prometheus-text-format): what the gateway writes must be what
// Prometheus tooling reads, with the counts the calls made.
//
// Run by ctest with TARNWELL_BINARY and FIXTURE_MCP_SERVER set.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import parsePrometheusTextFormat from "parse-prometheus-text-format";

import { eventually, gatewayUrl, killedAtEnd, spawnGateway, stopGateway } from "./test_util.mjs";

const TARNWELL = process.env.TARNWELL_BINARY;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
if (!TARNWELL || !FIXTURE) throw new Error("TARNWELL_BINARY and FIXTURE_MCP_SERVER must be set");

const track = killedAtEnd();

function writeConfig() {
  const dir = mkdtempSync(join(tmpdir(), "tarnwell-metrics-"));
  writeFileSync(
    join(dir, "cel-rules.yaml"),
    `rules:
  - name: no-add
    expression: request.params.name == 'fx__add'
    action: deny
`,
  );
  writeFileSync(
    join(dir, "cel-response-rules.yaml"),
    `rules:
  - name: no-leak
    expression: request.params.name == 'fx__echo' && response.content[0].text.contains('LEAK')
    action: deny
  - name: redact-secret
    expression: "true"
    action: redact
    redaction_pattern: 'secret-[0-9]+'
    redaction_replacement: '[REDACTED]'
`,
  );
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
  rules_file: cel-rules.yaml
response_validation:
  enabled: true
  rules_file: cel-response-rules.yaml
audit:
  path: ${join(dir, "audit.log")}
logging:
  level: info
  path: ${join(dir, "app.log")}
metrics:
  listen: "0"
`,
  );
  return dir;
}

// The family of that name in the parser's output.
function family(parsed, name) {
  const f = parsed.find((m) => m.name === name);
  assert.ok(f, `no family ${name}`);
  return f;
}

// The value of the sample of `name` whose labels are exactly `labels`.
function sampleValue(parsed, name, labels) {
  const m = family(parsed, name).metrics.find(
    (s) => JSON.stringify(Object.entries(s.labels ?? {}).sort()) === JSON.stringify(Object.entries(labels).sort()),
  );
  return m === undefined ? undefined : Number(m.value ?? m.count);
}

test("a scrape after known calls parses with an outside parser and has their counts", { timeout: 60000 }, async () => {
  const gw = spawnGateway(TARNWELL, writeConfig(), track);
  const url = await gatewayUrl(gw);
  // A port alone binds the loopback interface; the log gives the URL.
  const serving = await eventually("the metrics listener", () =>
    gw.log().find((r) => r.msg === "Serving metrics and health"),
  );
  const metricsUrl = new URL(serving.url);
  assert.equal(metricsUrl.hostname, "127.0.0.1");

  const client = new Client({ name: "metrics-e2e", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(url));
  const outcomes = [
    ["fx__echo", { text: "hello" }, false],
    ["fx__echo", { text: "token secret-7" }, false],
    ["fx__echo", { text: "a LEAK" }, true],
    ["fx__add", { a: 1, b: 2 }, true],
  ];
  for (const [name, args, failed] of outcomes) {
    let result;
    try {
      result = await client.callTool({ name, arguments: args });
    } catch {
      result = { isError: true };
    }
    assert.equal(Boolean(result.isError), failed, `${name} ${JSON.stringify(args)}`);
  }

  const ready = await fetch(new URL("/readyz", metricsUrl));
  assert.equal(ready.status, 200);
  assert.equal(await ready.text(), "ok");
  const health = await fetch(new URL("/healthz", metricsUrl));
  assert.equal(await health.text(), "ok");

  const scrape = await fetch(metricsUrl);
  assert.equal(scrape.status, 200);
  assert.match(scrape.headers.get("content-type"), /^text\/plain; version=0\.0\.4/);
  const parsed = parsePrometheusTextFormat(await scrape.text());

  const calls = (tool, outcome) => sampleValue(parsed, "tarnwell_tool_calls_total", { server: "fx", tool, outcome });
  assert.equal(calls("fx__echo", "allowed"), 1);
  assert.equal(calls("fx__echo", "redacted"), 1);
  assert.equal(calls("fx__echo", "denied_response"), 1);
  assert.equal(calls("fx__add", "denied_request"), 1);
  assert.equal(family(parsed, "tarnwell_tool_calls_total").type, "COUNTER");
  assert.equal(sampleValue(parsed, "tarnwell_sessions_open", { front_end: "http" }), 1);
  assert.equal(
    sampleValue(parsed, "tarnwell_downstream_connection_state", { server: "fx", state: "ready" }),
    1,
  );

  // This parser folds the children of a labelled histogram into one (it
  // reads histograms without labels only), so here it vouches for their
  // lines' syntax and type; their counts are checked by the gateway's own
  // tests with a strict reader.
  for (const name of [
    "mcp_server_operation_duration_seconds",
    "tarnwell_rule_evaluation_duration_seconds",
    "tarnwell_downstream_call_duration_seconds",
  ]) {
    assert.equal(family(parsed, name).type, "HISTOGRAM", name);
  }
  assert.equal(family(parsed, "tarnwell_audit_records_total").type, "COUNTER");
  assert.ok(sampleValue(parsed, "tarnwell_audit_records_total", {}) >= 4);
  assert.equal(sampleValue(parsed, "tarnwell_audit_write_failures_total", {}), 0);

  await client.close();
  await stopGateway(gw);
});
