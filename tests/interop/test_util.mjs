// Helpers shared by the interop suites that drive a built tarnwell: reading
// its JSON-lines logs while it writes them, waiting for a condition,
// stopping it, and looking at processes through /proc.
import assert from "node:assert/strict";
import { after } from "node:test";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";

// A function that tracks the child processes it is given; whichever are
// still running when the suite ends are killed, however its tests ended.
export function killedAtEnd() {
  const running = new Set();
  after(() => {
    for (const child of running) child.kill("SIGKILL");
  });
  return (child) => {
    running.add(child);
    child.once("exit", () => running.delete(child));
    return child;
  };
}

// What a sanitizer build prints when it finds a fault.
export const SANITIZER_REPORT = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:/;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The records of a JSON-lines file, none if it does not exist yet. The last
// piece after the final newline is empty, or a line still being written.
export function jsonLines(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .slice(0, -1)
    .filter((l) => l.trim() !== "")
    .map((l) => JSON.parse(l));
}

// Polls until `probe` (which may be async) returns something truthy and
// returns it; fails after `ms`.
export async function eventually(what, probe, ms = 30000) {
  const until = Date.now() + ms;
  for (;;) {
    const found = await probe();
    if (found) return found;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The fields of /proc/PID/stat after the command name (which may hold spaces):
// [0] state, [1] parent pid, [11] user and [12] system time in clock ticks.
function statFields(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
}

// The process ids whose parent is `pid`.
export function childrenOf(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (Number(statFields(entry)[1]) === pid) out.push(Number(entry));
    } catch {
      // ended while listed
    }
  }
  return out;
}

// A process that has ended and not yet been reaped by whoever inherited it
// counts as gone.
export function alive(pid) {
  try {
    return !/^[ZX]/.test(statFields(pid)[0]);
  } catch {
    return false;
  }
}

// CPU seconds a process has used (user and system; clock ticks of 1/100 s).
export function cpuSeconds(pid) {
  const fields = statFields(pid);
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Runs `tarnwell start` on the configuration directory `dir`, whose
// configuration logs to dir/app.log and audits to dir/audit.log; `track`
// is handed the child (a suite kills what is left at its end); `args` are
// further arguments of `start`.
export function spawnGateway(tarnwell, dir, track = () => {}, args = []) {
  const child = spawn(tarnwell, ["start", "--config-path", dir, ...args], { stdio: ["ignore", "pipe", "pipe"] });
  track(child);
  let stderr = "";
  child.stderr.on("data", (c) => (stderr += c));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    dir,
    child,
    exited,
    stderr: () => stderr,
    log: () => jsonLines(join(dir, "app.log")),
    audit: () => jsonLines(join(dir, "audit.log")).filter((r) => r.audit),
  };
}

// The streamable-HTTP URL of a spawned gateway, once its log (from record
// `since` on: a restart appends to the same log) says it listens.
export async function gatewayUrl(gw, since = 0) {
  const started = await eventually("the gateway to listen", () => {
    if (gw.child.exitCode !== null) throw new Error(`tarnwell ended with ${gw.child.exitCode}: ${gw.stderr()}`);
    return gw.log().slice(since).find((r) => r.msg === "HTTP server started");
  });
  return new URL(`http://127.0.0.1:${started.port}/mcp`);
}

// Stops a gateway started by a suite ({child, exited, stderr()}) as an
// operator would: SIGTERM, which it must handle, exiting 0 with no
// sanitizer report.
export async function stopGateway(gw) {
  gw.child.kill("SIGTERM");
  const { code, signal } = await gw.exited;
  assert.equal(signal, null, "tarnwell ended by a signal instead of handling it");
  assert.equal(code, 0, `tarnwell exit status; stderr:\n${gw.stderr()}`);
  assert.doesNotMatch(gw.stderr(), SANITIZER_REPORT);
}
