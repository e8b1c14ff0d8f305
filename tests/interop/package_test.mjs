// The Debian package as a user gets it: built with cpack from this build,
// unpacked (no root needed), and its own files checked and run. The packaged
// gateway starts from the packaged /etc/tarnwell configuration; the
// environment overrides only its listen address, audit path and the
// placeholder downstream URL (the keys the configuration tells the operator
// to change), and the official SDK client calls a tool through it.
//
// Run by ctest with CPACK_CONFIG (this build's CPackConfig.cmake) and
// FIXTURE_MCP_SERVER set.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const CPACK_CONFIG = process.env.CPACK_CONFIG;
const FIXTURE = process.env.FIXTURE_MCP_SERVER;
if (!CPACK_CONFIG || !FIXTURE) throw new Error("CPACK_CONFIG and FIXTURE_MCP_SERVER must be set");

const running = new Set();
const work = mkdtempSync(join(tmpdir(), "tarnwell-package-"));
after(() => {
  for (const child of running) child.kill("SIGKILL");
  rmSync(work, { recursive: true, force: true });
});

const root = join(work, "root");

function buildPackage() {
  execFileSync("cpack", ["-G", "DEB", "--config", CPACK_CONFIG, "-B", join(work, "out")], { stdio: "pipe" });
  const debs = readdirSync(join(work, "out")).filter((f) => f.endsWith(".deb"));
  assert.equal(debs.length, 1, `one package expected, found ${debs}`);
  const deb = join(work, "out", debs[0]);
  execFileSync("dpkg-deb", ["-x", deb, root]);
  return deb;
}

test("the package's contents and metadata", { timeout: 180000 }, () => {
  const deb = buildPackage();
  const field = (name) => execFileSync("dpkg-deb", ["-f", deb, name], { encoding: "utf8" }).trim();
  assert.equal(field("Package"), "tarnwell");
  // Shared-library dependencies come from dpkg-shlibdeps, not a hand list.
  const depends = field("Depends");
  for (const lib of ["libc6", "libssl3", "libyaml-cpp", "libre2", "adduser"]) assert.match(depends, new RegExp(lib));

  const conffiles = execFileSync("dpkg-deb", ["-I", deb, "conffiles"], { encoding: "utf8" });
  for (const f of ["/etc/tarnwell/gateway-config.yaml", "/etc/tarnwell/rules/cel-rules.yaml"]) {
    assert.ok(conffiles.includes(f), `${f} is a conffile`);
    assert.ok(existsSync(join(root, f)), `${f} is shipped`);
  }
  const postinst = execFileSync("dpkg-deb", ["-I", deb, "postinst"], { encoding: "utf8" });
  assert.match(postinst, /adduser --system --group/);

  // Stripped of debug information, but the symbol table stays for the log's
  // stack traces.
  const bin = join(root, "usr/bin/tarnwell");
  const sections = execFileSync("readelf", ["-S", "-W", bin], { encoding: "utf8" });
  assert.doesNotMatch(sections, /\.debug_/);
  assert.match(sections, /\.symtab/);
  assert.ok(statSync(bin).mode & 0o111, "executable");

  for (const f of [
    "usr/share/bash-completion/completions/tarnwell",
    "usr/share/zsh/vendor-completions/_tarnwell",
    "usr/share/fish/vendor_completions.d/tarnwell.fish",
    "usr/share/doc/tarnwell/README.md",
    "usr/share/doc/tarnwell/examples/demo/gateway-config.yaml",
    "usr/share/doc/tarnwell/examples/logrotate/tarnwell",
  ]) {
    assert.ok(existsSync(join(root, f)), `${f} is shipped`);
  }
  const loaded = spawnSync("bash", ["-c", `source ${join(root, "usr/share/bash-completion/completions/tarnwell")} && complete -p tarnwell`], {
    encoding: "utf8",
  });
  assert.equal(loaded.status, 0, loaded.stderr);

  const unit = readFileSync(join(root, "lib/systemd/system/tarnwell.service"), "utf8");
  assert.match(unit, /^User=tarnwell$/m);
  assert.match(unit, /^ExecStart=\/usr\/bin\/tarnwell start --config-path \/etc\/tarnwell$/m);
  // systemd's own check of the unit, where systemd is installed.
  const analyze = spawnSync("systemd-analyze", ["verify", "--man=no", join(root, "lib/systemd/system/tarnwell.service")], {
    encoding: "utf8",
  });
  if (analyze.error === undefined) {
    // Only the binary's absence from /usr/bin may be reported: the package is unpacked, not installed.
    const problems = analyze.stderr.split("\n").filter((l) => l.trim() !== "" && !/\/usr\/bin\/tarnwell/.test(l));
    assert.deepEqual(problems, []);
  }
});

test("the packaged gateway serves with its shipped configuration", { timeout: 120000 }, async () => {
  const bin = join(root, "usr/bin/tarnwell");
  assert.ok(existsSync(bin), "the package was unpacked by the test before");

  const fixture = spawn(FIXTURE, ["--transport", "http", "--listen", "127.0.0.1:0"], { stdio: ["ignore", "pipe", "pipe"] });
  running.add(fixture);
  const [fixtureUrl] = await once(createInterface({ input: fixture.stdout }), "line");

  const audit = join(work, "audit.log");
  const gw = spawn(bin, ["start", "--config-path", join(root, "etc/tarnwell")], {
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      ...process.env,
      MCP_GATEWAY_SERVER_LISTEN_ADDR: "127.0.0.1:0",
      MCP_GATEWAY_AUDIT_PATH: audit,
      MCP_GATEWAY_DOWNSTREAM_MCP_SERVERS_EXAMPLE_URL: fixtureUrl.trim(),
    },
  });
  running.add(gw);
  const exited = new Promise((resolve) => gw.once("exit", (code, signal) => resolve({ code, signal })));
  // The shipped configuration logs to standard output (the journal, under systemd).
  let log = "";
  gw.stdout.on("data", (c) => (log += c));
  let stderr = "";
  gw.stderr.on("data", (c) => (stderr += c));
  let port;
  while (port === undefined) {
    const started = log
      .split("\n")
      .slice(0, -1) // the last piece may be a line still being written
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l))
      .find((r) => r.msg === "HTTP server started");
    if (started) port = started.port;
    else if (gw.exitCode !== null) assert.fail(`the gateway did not start:\n${log}${stderr}`);
    else await new Promise((r) => setTimeout(r, 50));
  }

  const client = new Client({ name: "package-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp`)));
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "example__echo"), JSON.stringify(tools.map((t) => t.name)));
  const result = await client.callTool({ name: "example__echo", arguments: { message: "from the package" } });
  assert.match(result.content[0].text, /from the package/);
  await client.close();

  gw.kill("SIGTERM");
  assert.deepEqual(await exited, { code: 0, signal: null });
  const calls = readFileSync(audit, "utf8")
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l))
    .filter((r) => r.audit)
    .map((r) => [r.audit.request.params.name, r.audit.status]);
  assert.deepEqual(calls, [["example__echo", "success"]]);
  fixture.kill("SIGTERM");
});
