// Runs the benchmark expressions (expressions.json) through tarnwell's
// bench_cel and through the JavaScript evaluators @bufbuild/cel and
// @marcbachmann/cel-js, in the same run, and prints ns per evaluation and
// the ratio of the faster JavaScript evaluator to tarnwell.
//
// Usage: npm ci && node compare.mjs <path to bench_cel>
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

// Time fn() for about `ms` milliseconds after a warm-up; ns per call.
function measure(fn, ms = 1000) {
  for (let i = 0; i < 20000; i++) fn();
  let n = 0;
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(ms) * 1000000n;
  let now = start;
  while (now < deadline) {
    for (let i = 0; i < 1000; i++) fn();
    n += 1000;
    now = process.hrtime.bigint();
  }
  return Number(now - start) / n;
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
    return { ns: measure(() => fn(ctx)) };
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
    return { ns: measure(() => fn(ctx)) };
  } catch (e) {
    return { error: String(e.message ?? e).split("\n")[0] };
  }
}

const out = execFileSync(benchPath, ["--benchmark_filter=^Eval/", "--benchmark_format=json", "--benchmark_min_time=1"], {
  encoding: "utf8",
});
const cpp = {};
for (const b of JSON.parse(out).benchmarks) {
  const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 }[b.time_unit];
  cpp[b.name.replace(/^Eval\//, "")] = b.error_occurred ? { error: b.error_message } : { ns: b.real_time * scale };
}

const fmt = (r) => (r.error ? `error: ${r.error}`.slice(0, 40) : r.ns.toFixed(1));
const rows = [["expression", "tarnwell ns", "@bufbuild/cel ns", "cel-js ns", "faster JS / tarnwell"]];
for (const [key, expr] of Object.entries(data.expressions)) {
  const t = cpp[key] ?? { error: "missing" };
  const b = runBuf(expr);
  const j = runJs(expr);
  const js = [b, j].filter((r) => !r.error).map((r) => r.ns);
  const ratio = t.error || js.length === 0 ? "n/a" : (Math.min(...js) / t.ns).toFixed(1) + "x";
  rows.push([key, fmt(t), fmt(b), fmt(j), ratio]);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => r[i].length)));
for (const r of rows) console.log(r.map((c, i) => c.padEnd(widths[i])).join("  "));
