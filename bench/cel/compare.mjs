// Runs the benchmark expressions (expressions.json) through tarnwell's
// bench_cel and through the JavaScript evaluators @bufbuild/cel and
// @marcbachmann/cel-js, in the same run, and prints ns per evaluation and
// the ratio of the faster JavaScript evaluator to tarnwell.
//
// The ratio is taken on CPU time: on a shared machine wall time mostly
// measures the other tenants. For tarnwell that is Google Benchmark's CPU
// time of the benchmark thread; for Node it is the process's CPU time, which
// also counts V8's helper threads (garbage collection, compilation), work
// the JavaScript evaluator causes. Wall-time figures follow for reference.
//
// Each figure is the median of REPS runs (default 5), to see through the
// noise of a shared machine.
//
// Usage: npm ci && [REPS=n] node compare.mjs <path to bench_cel>
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { celEnv, celFunc, mapType, CelScalar, parse as bufParse, plan as bufPlan } from "@bufbuild/cel";
import { Environment } from "@marcbachmann/cel-js";

const data = JSON.parse(readFileSync(new URL("./expressions.json", import.meta.url)));
const benchPath = process.argv[2];
if (!benchPath) {
  console.error("usage: node compare.mjs <path to bench_cel>");
  process.exit(2);
}

const cpuNs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) * 1000;
};

const reps = Number(process.env.REPS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Time fn() for about `ms` milliseconds of CPU after a warm-up; CPU and wall
// ns per call, medians over `reps` runs.
function measure(fn, ms = 500) {
  const runs = [];
  for (let i = 0; i < reps; i++) runs.push(measureOnce(fn, ms));
  return { ns: median(runs.map((r) => r.ns)), wallNs: median(runs.map((r) => r.wallNs)) };
}

function measureOnce(fn, ms) {
  for (let i = 0; i < 20000; i++) fn();
  let n = 0;
  const cpuStart = cpuNs();
  const start = process.hrtime.bigint();
  let cpu = cpuStart;
  while (cpu - cpuStart < ms * 1e6) {
    for (let i = 0; i < 1000; i++) fn();
    n += 1000;
    cpu = cpuNs();
  }
  return { ns: (cpu - cpuStart) / n, wallNs: Number(process.hrtime.bigint() - start) / n };
}

function toMaps(v) {
  if (Array.isArray(v)) return v.map(toMaps);
  if (v !== null && typeof v === "object") return new Map(Object.entries(v).map(([k, x]) => [k, toMaps(x)]));
  return v;
}

const bufEnv = celEnv({
  funcs: [
    celFunc("has", [mapType(CelScalar.STRING, CelScalar.DYN), CelScalar.STRING], CelScalar.BOOL, (m, k) => m.has(k)),
  ],
});
const bufRequest = toMaps(data.request);

const jsEnv = new Environment({ unlistedVariablesAreDyn: true })
  .registerFunction("has(map, string): bool", (m, k) => (m instanceof Map ? m.has(k) : Object.hasOwn(m, k)));

function runBuf(expr) {
  try {
    const fn = bufPlan(bufEnv, bufParse(expr));
    const ctx = { request: bufRequest };
    const r = fn(ctx);
    if (r !== true) return { error: `result ${String(r?.message ?? r)}` };
    return measure(() => fn(ctx));
  } catch (e) {
    return { error: String(e.message ?? e).split("\n")[0] };
  }
}

function runJs(expr) {
  try {
    const fn = jsEnv.parse(expr);
    const ctx = { request: data.request };
    const r = fn(ctx);
    if (r !== true) return { error: `result ${String(r)}` };
    return measure(() => fn(ctx));
  } catch (e) {
    return { error: String(e.message ?? e).split("\n")[0] };
  }
}

const out = execFileSync(
  benchPath,
  [
    "--benchmark_filter=^Eval/",
    "--benchmark_format=json",
    "--benchmark_min_time=0.5",
    `--benchmark_repetitions=${reps}`,
    "--benchmark_report_aggregates_only=true",
  ],
  { encoding: "utf8" },
);
const cpp = {};
for (const b of JSON.parse(out).benchmarks) {
  const key = b.run_name.replace(/^Eval\//, "");
  if (b.error_occurred) cpp[key] = { error: b.error_message };
  if (b.error_occurred || b.aggregate_name !== "median") continue;
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit];
  cpp[key] = { ns: b.cpu_time * scale, wallNs: b.real_time * scale };
}

const results = Object.entries(data.expressions).map(([key, expr]) => ({
  key,
  t: cpp[key] ?? { error: "missing" },
  b: runBuf(expr),
  j: runJs(expr),
}));

function table(title, field) {
  const fmt = (r) => (r.error ? `error: ${r.error}`.slice(0, 40) : r[field].toFixed(1));
  const rows = [[title, "tarnwell ns", "@bufbuild/cel ns", "cel-js ns", "faster JS / tarnwell"]];
  for (const { key, t, b, j } of results) {
    const js = [b, j].filter((r) => !r.error).map((r) => r[field]);
    const ratio = t.error || js.length === 0 ? "n/a" : (Math.min(...js) / t[field]).toFixed(1) + "x";
    rows.push([key, fmt(t), fmt(b), fmt(j), ratio]);
  }
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
  for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join("  "));
}
table("CPU time", "ns");
console.log();
table("wall time", "wallNs");
