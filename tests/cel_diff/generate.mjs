// Generates well-typed CEL expressions from a seed, evaluates each with
// @bufbuild/cel, and writes one JSON line per case for the C++ runner:
//   {"expr": "...", "want": <canonical result>}            compared
//   {"expr": "...", "oracle": "...", "want": <result>}     expr uses optional values; want is the oracle's
//                                                          result (see optionalPair)
//   {"expr": "...", "deviation": "<name>"}                 not compared (see deviations.mjs)
// Every expression may read the variable `j`, bound to JSON_VARS below
// (numbers are doubles on both sides).
//
// Canonical results: {"int": "12"}, {"uint": "12"}, {"double": 1.5 | "NaN" |
// "Infinity" | "-Infinity"}, {"string": "..."}, {"bytes": "<base64>"},
// {"bool": true}, {"null": true}, {"list": [...]}, {"map": [[k, v], ...]}
// (sorted by key), {"duration": ["<seconds>", nanos]}, {"timestamp":
// ["<seconds>", nanos]}, {"type": "int"}, {"error": "<message>"}.
//
// Usage: node generate.mjs <count> <seed> > cases.jsonl
import { strings } from "@bufbuild/cel/ext";
import { celEnv, isCelError, isCelList, isCelMap, isCelType, isCelUint, parse, plan } from "@bufbuild/cel";
import { DEVIATIONS } from "./deviations.mjs";

export const JSON_VARS = {
  j: {
    s: "héllo wörld",
    e: "",
    n: 42,
    f: -2.5,
    z: 0,
    b: true,
    l: [1, 2.5, -3, 1e300, 0],
    ls: ["a", "bc", "δεζ", "", "a.b"],
    m: { a: 1, b: "two", "c d": [3], e: { f: null } },
    t: "2040-07-01T12:00:00Z",
    d: "90m30.25s",
    nul: null,
  },
};

const count = Number(process.argv[2] ?? 2000);
let seed = Number(process.argv[3] ?? 1) >>> 0;

// mulberry32: small, fast and the same on every machine.
function random() {
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (xs) => xs[Math.floor(random() * xs.length)];
const int = (lo, hi) => lo + Math.floor(random() * (hi - lo + 1));
const chance = (p) => random() < p;

const ZONES = [
  "UTC", "America/New_York", "Europe/London", "Australia/Sydney", "Asia/Kolkata", "America/Los_Angeles",
  "Europe/Berlin", "Asia/Tokyo", "America/Sao_Paulo", "Pacific/Auckland", "+05:30", "-08:00", "02:00",
];
const STRINGS = ["''", "'a'", "'abc'", "'héllo'", "'δεζ'", "'a.b'", "'A'", "'😀x'", "'\\u00e9'", "'x\\ny'", "\"q'q\"", "r'\\d+'"];
const PATTERNS = ["'^a'", "'b+'", "'^[a-z]+$'", "'.'", "'é'", "'(a|b)c'", "'^$'", "'\\\\d'", "'[[:alpha:]]'"];

function lit(type) {
  switch (type) {
    case "int": return pick(["0", "1", "-1", "7", "42", "-13", "1000000", "9223372036854775807", "-9223372036854775808", String(int(-300, 300))]);
    case "uint": return pick(["0u", "1u", "7u", "42u", "18446744073709551615u", `${int(0, 500)}u`]);
    case "double": return pick(["0.0", "1.5", "-2.25", "1e10", "3.0", "0.1", "-0.0", "1e308", String(int(-50, 50)) + ".5"]);
    case "string": return pick(STRINGS);
    case "bytes": return pick(["b''", "b'abc'", "b'\\xff\\x00'", "b'é'", "b'\\001'"]);
    case "bool": return pick(["true", "false"]);
    case "duration": return `duration('${durationText()}')`;
    case "timestamp": return `timestamp('${timestampText()}')`;
  }
  throw new Error(type);
}

function durationText() {
  const sign = chance(0.2) ? "-" : "";
  const parts = [];
  if (chance(0.4)) parts.push(`${int(0, 50)}h`);
  if (chance(0.5)) parts.push(`${int(0, 90)}m`);
  if (chance(0.7) || parts.length === 0) {
    const frac = chance(0.5) ? "." + String(int(0, 999999999)).padStart(pick([1, 3, 6, 9]), "0").slice(0, pick([1, 3, 6, 9])) : "";
    parts.push(`${int(0, 100)}${frac}s`);
  }
  if (chance(0.2)) parts.push(`${int(0, 999)}ms`);
  return sign + parts.join("");
}

function timestampText() {
  const y = pick([1970, 1999, 2009, 2024, 2025, 2026, 2037, 2038, 2040, 2050, 2100, 1, 9999, int(1900, 2100)]);
  const mo = int(1, 12), d = int(1, 28), h = int(0, 23), mi = int(0, 59), s = int(0, 59);
  const p2 = (x) => String(x).padStart(2, "0");
  const frac = chance(0.3) ? "." + String(int(0, 999999999)).padStart(9, "0") : "";
  const off = pick(["Z", "Z", "Z", "+01:00", "-05:30"]);
  return `${String(y).padStart(4, "0")}-${p2(mo)}-${p2(d)}T${p2(h)}:${p2(mi)}:${p2(s)}${frac}${off}`;
}

const NUMERIC = ["int", "uint", "double"];
// Numbers at the edges where a comparison through double would round: 2^53
// and its neighbours, the int64 and uint64 ends, signed zero, NaN, the
// infinities.
const EDGE_NUMBERS = {
  int: ["9007199254740992", "9007199254740993", "-9007199254740993", "9223372036854775807",
        "-9223372036854775808", "-9223372036854775807", "0", "-1", "2"],
  uint: ["9007199254740993u", "9223372036854775808u", "18446744073709551615u", "0u", "2u"],
  double: ["9007199254740992.0", "-9007199254740992.0", "9223372036854775808.0", "-9223372036854775808.0",
           "-9223372036854777856.0", "18446744073709551616.0", "-0.0", "0.0", "-0.5", "2.5", "1e300",
           "double('NaN')", "double('Infinity')", "double('-Infinity')"],
};
const COMPARABLE = ["int", "uint", "double", "string", "bytes", "bool", "duration", "timestamp"];

// An expression of the given type; depth bounds the recursion.
function gen(type, depth) {
  if (depth <= 0 || chance(0.25)) return leaf(type);
  const d = depth - 1;
  const g = (t) => paren(gen(t, d));
  switch (type) {
    case "int":
      return pick([
        () => `${g("int")} ${pick(["+", "-", "*", "/", "%"])} ${g("int")}`,
        () => `-${paren(g("int"))}`,
        () => `size(${g(pick(["string", "bytes", "list_int", "list_string"]))})`,
        () => `${paren(g("string"))}.size()`,
        () => `int(${g(pick(["double", "uint", "timestamp"]))})`,
        () => `int(${pick(["'12'", "'-7'", "'0x10'", "'1e3'", "' 5'", "'9223372036854775808'"])})`,
        () => `${paren(g("bool"))} ? ${g("int")} : ${g("int")}`,
        () => `${paren(g("list_int"))}[${int(0, 3)}]`,
        () => {
          const getter = pick(["getFullYear", "getMonth", "getDate", "getDayOfMonth", "getDayOfWeek", "getDayOfYear",
                               "getHours", "getMinutes", "getSeconds", "getMilliseconds"]);
          if (getter === "getMilliseconds") flags.add("timestamp_milliseconds");
          const zone = chance(0.6) ? `'${pick(ZONES)}'` : "";
          if (zone && !["getHours", "getMinutes", "getSeconds", "getMilliseconds"].includes(getter)) {
            flags.add("zone_date_getter");
          }
          return `${paren(g("timestamp"))}.${getter}(${zone})`;
        },
        () => `${paren(g("duration"))}.${pick(["getHours", "getMinutes", "getSeconds", "getMilliseconds"])}()`,
        () => `${paren(g("list_int"))}.map(x, x * 2).size()`,
        () => indexed(`${paren(g("string"))}.${pick(["indexOf", "lastIndexOf"])}(${pick(STRINGS)})`),
      ])();
    case "uint":
      return pick([
        () => `${g("uint")} ${pick(["+", "-", "*", "/", "%"])} ${g("uint")}`,
        () => `uint(${g(pick(["int", "double"]))})`,
        () => `${paren(g("bool"))} ? ${g("uint")} : ${g("uint")}`,
      ])();
    case "double":
      return pick([
        () => `${g("double")} ${pick(["+", "-", "*", "/"])} ${g("double")}`,
        () => `-${paren(g("double"))}`,
        () => `double(${g(pick(["int", "uint"]))})`,
        () => `double(${pick(["'1.5'", "'-0'", "'1e400'", "'NaN'", "'inf'", "'x'", "'  2'"])})`,
        () => `${paren(g("bool"))} ? ${g("double")} : ${g("double")}`,
        () => `double(j.${pick(["n", "f", "z"])})`,
      ])();
    case "string":
      return pick([
        () => `${g("string")} + ${g("string")}`,
        () => {
          const t = pick(["int", "uint", "double", "bool", "duration", "timestamp", "string"]);
          if (["double", "duration", "timestamp"].includes(t)) flags.add(`string_of_${t}`);
          return `string(${g(t)})`;
        },
        () => `string(${g("bytes")})`,
        () => `${paren(g("bool"))} ? ${g("string")} : ${g("string")}`,
        () => `${paren(g("list_string"))}[${int(0, 2)}]`,
        () => `string(j.${pick(["s", "e", "t", "d"])})`,
        () => `string(j.ls[${int(0, 5)}])`,
        () => `${paren(g("string"))}.${pick(["lowerAscii", "upperAscii", "trim"])}()`,
        () => `${paren(g("string"))}.replace(${pick(STRINGS)}, ${pick(STRINGS)})`,
        () => `${paren(g("string"))}.replace(${pick(STRINGS)}, ${pick(STRINGS)}, ${int(-1, 2)})`,
        () => indexed(`${paren(g("string"))}.${pick(["charAt", "substring"])}(${int(0, 4)})`),
        () => indexed(`${paren(g("string"))}.substring(${int(0, 2)}, ${int(0, 4)})`),
        () => `${paren(g("list_string"))}.join(${chance(0.5) ? pick(STRINGS) : ""})`,
      ])();
    case "bytes":
      return pick([
        () => `${g("bytes")} + ${g("bytes")}`,
        () => `bytes(${g("string")})`,
      ])();
    case "bool":
      return pick([
        () => `${g("bool")} ${pick(["&&", "||"])} ${g("bool")}`,
        () => chainOf("bool", d, pick(["||", "&&"]), int(3, 12)),
        () => `!${paren(g("bool"))}`,
        () => { const t = pick(COMPARABLE); return `${g(t)} ${pick(["==", "!=", "<", "<=", ">", ">="])} ${g(t)}`; },
        () => `dyn(${g(pick(NUMERIC))}) ${pick(["==", "!="])} ${g(pick(NUMERIC))}`,
        () => `${g(pick(NUMERIC))} ${pick(["<", "<=", ">", ">="])} ${g(pick(NUMERIC))}`,
        () => {
          const [ta, tb] = [pick(NUMERIC), pick(NUMERIC)];
          const [a, op, b] = [pick(EDGE_NUMBERS[ta]), pick(["==", "!=", "<", "<=", ">", ">="]), pick(EDGE_NUMBERS[tb])];
          const wide = (x) => /^-?\d+u?$/.test(x) && BigInt(x.replace("u", "")) ** 2n > 2n ** 106n;
          if (!op.includes("=") || op === "<=" || op === ">=") {
            if ((ta === "double") !== (tb === "double") && (wide(a) || wide(b))) flags.add("ordering_wide_integer_double");
          }
          return `dyn(${a}) ${op} ${b}`;
        },
        () => `${paren(g("string"))}.${pick(["contains", "startsWith", "endsWith"])}(${g("string")})`,
        () => `${paren(g("string"))}.matches(${chance(0.7) ? pick(PATTERNS) : g("string")})`,
        () => `${g("int")} in ${g("list_int")}`,
        () => `${g("string")} in ${g("list_string")}`,
        () => `${pick(["'a'", "'b'", "'c d'", "'zz'"])} in j.m`,
        () => `has(j.${pick(["s", "m", "nul", "missing", "l"])})`,
        () => `has(j.m.${pick(["a", "e", "q"])})`,
        () => `${paren(g("list_int"))}.${pick(["all", "exists", "exists_one"])}(x, ${predicateOn("x", "int", d)})`,
        () => `${paren(g("list_string"))}.${pick(["all", "exists", "exists_one"])}(s, ${predicateOn("s", "string", d)})`,
        () => `j.l.${pick(["all", "exists", "exists_one"])}(v, v ${pick(["<", ">", "=="])} ${pick(["0.0", "2.5", "1e300"])})`,
        () => `j.ls.exists(v, v.${pick(["contains", "startsWith"])}(${pick(STRINGS)}))`,
        () => `j.m.${pick(["all", "exists"])}(k, k.size() ${pick(["<", ">"])} ${int(0, 3)})`,
        () => `j.${pick(["n", "f", "z"])} ${pick(["==", "<", ">="])} ${pick(["42.0", "-2.5", "0.0"])}`,
        () => `j.b ${pick(["&&", "||"])} ${g("bool")}`,
        () => `j.s == ${pick(STRINGS)}`,
        () => `j.nul == null`,
        () => `timestamp(j.t) ${pick(["<", ">", "=="])} ${g("timestamp")}`,
        () => `duration(j.d) ${pick(["<", ">", "=="])} ${g("duration")}`,
      ])();
    case "list_int":
      return pick([
        () => `[${Array.from({ length: int(0, 4) }, () => g("int")).join(", ")}]`,
        () => `${g("list_int")} + ${g("list_int")}`,
        () => `${paren(g("list_int"))}.map(x, ${intOf("x", d)})`,
        () => `${paren(g("list_int"))}.filter(x, ${predicateOn("x", "int", d)})`,
        () => `${paren(g("list_int"))}.map(x, ${predicateOn("x", "int", d)}, ${intOf("x", d)})`,
      ])();
    case "list_string":
      return pick([
        () => `[${Array.from({ length: int(0, 4) }, () => g("string")).join(", ")}]`,
        () => `${g("list_string")} + ${g("list_string")}`,
        () => `${paren(g("list_int"))}.map(x, string(x))`,
        () => `j.ls.filter(s, ${predicateOn("s", "string", d)})`,
        () => `${paren(g("string"))}.split(${pick(STRINGS)}${chance(0.3) ? `, ${int(-1, 3)}` : ""})`,
      ])();
    case "duration":
      return pick([
        () => `${g("duration")} ${pick(["+", "-"])} ${g("duration")}`,
        () => `${g("timestamp")} - ${g("timestamp")}`,
        () => `duration(j.d)`,
      ])();
    case "timestamp":
      return pick([
        () => `${g("timestamp")} ${pick(["+", "-"])} ${g("duration")}`,
        () => `timestamp(j.t)`,
        () => `timestamp(${pick(["0", "1234567890", "-62135596800", "253402300799", "-1"])})`,
      ])();
  }
  throw new Error(type);
}

// A call that counts characters: @bufbuild/cel counts UTF-16 code units,
// which differ from code points past U+FFFF (see deviations.mjs).
function indexed(expr) {
  flags.add("string_index");
  return expr;
}

function leaf(type) {
  if (type === "list_int") return `[${Array.from({ length: int(0, 3) }, () => lit("int")).join(", ")}]`;
  if (type === "list_string") return pick([`[${Array.from({ length: int(0, 3) }, () => lit("string")).join(", ")}]`, "j.ls"]);
  return lit(type);
}

// Operands are parenthesised unless they are a single token, so that the
// generated tree is the parsed tree.
function paren(e) {
  return /^[\w.]+$/.test(e) ? e : `(${e})`;
}

function chainOf(type, depth, op, n) {
  return Array.from({ length: n }, () => paren(gen(type, Math.min(depth, 1)))).join(` ${op} `);
}

function predicateOn(v, type, depth) {
  if (type === "int") {
    return pick([
      () => `${v} ${pick(["<", ">", "==", "!="])} ${paren(gen("int", Math.min(depth, 1)))}`,
      () => `${v} % 2 == 0`,
      () => `10 / ${v} > 1`,  // divides by zero for 0: an error inside the macro
      () => `${v} in ${paren(gen("list_int", Math.min(depth, 1)))}`,
    ])();
  }
  return pick([
    () => `${v}.${pick(["contains", "startsWith", "endsWith"])}(${pick(STRINGS)})`,
    () => `size(${v}) ${pick(["<", ">", "=="])} ${int(0, 3)}`,
    () => `${v}.matches(${pick(PATTERNS)})`,
  ])();
}

function intOf(v, depth) {
  return pick([`${v} * 2`, `${v} + ${paren(gen("int", Math.min(depth, 1)))}`, `-${v}`, `${v} / 2`]);
}

// What the expression being generated contains that a known deviation
// depends on (see deviations.mjs).
const flags = new Set();

const TYPES = ["int", "uint", "double", "string", "bytes", "bool", "bool", "bool", "list_int", "list_string", "duration", "timestamp"];

// --- optional values -----------------------------------------------------
// @bufbuild/cel has neither the optional values nor their syntax, so an
// expression that uses them is paired with one that does not and must give
// the same result (value or error); @bufbuild/cel evaluates that one:
//   l[?i].orValue(d)   ==  (i >= 0 && i < size(l)) ? l[i] : d
// Each part is generated once and repeated as text, so both sides see the
// same subexpressions.

function optionalPair(depth) {
  const d = Math.max(depth - 1, 0);
  const g = (t) => paren(gen(t, d));
  const elem = pick(["int", "string"]);
  const list = () => g(`list_${elem}`);
  const index = () => String(int(-1, 4));
  // Strict in l, as indexing is: `&&` would absorb an error of l.
  const inRange = (l, i) => `(${i} >= 0 ? size(${l}) > ${i} : size(${l}) < 0)`;
  const [l, i] = [list(), index()];
  const key = pick(["a", "b", "e", "zz"]);
  const zeroTests = {
    int: (x) => `${x} != 0`, uint: (x) => `${x} != 0u`, double: (x) => `${x} != 0.0`, string: (x) => `${x} != ''`,
    bytes: (x) => `${x} != b''`, bool: (x) => x, list_int: (x) => `size(${x}) != 0`,
    duration: (x) => `${x} != duration('0s')`,
  };
  return pick([
    () => { const dflt = g(elem); return [`${l}[?${i}].orValue(${dflt})`, `${inRange(l, i)} ? ${l}[${i}] : ${dflt}`]; },
    () => [`${l}[?${i}].hasValue()`, inRange(l, i)],
    () => { const dflt = g(elem); return [`${l}.first().orValue(${dflt})`, `size(${l}) > 0 ? ${l}[0] : ${dflt}`]; },
    () => { const dflt = g(elem); return [`${l}.last().orValue(${dflt})`, `size(${l}) > 0 ? ${l}[size(${l}) - 1] : ${dflt}`]; },
    () => { const x = g(elem); return [`[?${l}[?${i}], ${x}]`, `(${inRange(l, i)} ? [${l}[${i}]] : []) + [${x}]`]; },
    () => [`{?'k': ${l}[?${i}]}`, `${inRange(l, i)} ? {'k': ${l}[${i}]} : {}`],
    () => {
      const m = g("list_int");
      return [`${m}[?${i}].optMap(v, v * 2).orValue(-1)`, `${inRange(m, i)} ? ${m}[${i}] * 2 : -1`];
    },
    () => {
      const [m, k, dflt] = [list(), index(), g(elem)];
      return [`${l}[?${i}].or(${m}[?${k}]).orValue(${dflt})`,
              `${inRange(l, i)} ? ${l}[${i}] : (${inRange(m, k)} ? ${m}[${k}] : ${dflt})`];
    },
    () => { const dflt = g(pick(TYPES)); return [`j.m.?${key}.orValue(${dflt})`, `has(j.m.${key}) ? j.m.${key} : ${dflt}`]; },
    () => {
      // Not j.m.e, whose f is null: @bufbuild/cel's `in` and has() miss a
      // key whose value is null (see deviations.mjs).
      const k = pick(["a", "b", "zz"]);
      return [`j.m.?${k}.f.hasValue()`, `has(j.m.${k}) ? 'f' in j.m.${k} : false`];
    },
    () => { const k = pick(["'c d'", "'a'", "'zz'"]); return [`j.m[?${k}].hasValue()`, `${k} in j.m`]; },
    () => {
      const t = pick(Object.keys(zeroTests));
      const x = g(t);
      return [`optional.ofNonZeroValue(${x}).hasValue()`, zeroTests[t](x)];
    },
    () => { const x = g("int"); return [`optional.of(${x}).optMap(v, v + v).value()`, `${x} + ${x}`]; },
    () => { const x = g(pick(TYPES)); return [`optional.none().or(optional.of(${x})).value()`, x]; },
    () => { const x = g(pick(TYPES)); return [`optional.of(${x}).optFlatMap(v, optional.none()).hasValue()`, `[${x}].size() == 0`]; },
  ])();
}

// --- evaluation with @bufbuild/cel --------------------------------------

function toCel(v) {
  if (Array.isArray(v)) return v.map(toCel);
  if (v !== null && typeof v === "object") return new Map(Object.entries(v).map(([k, x]) => [k, toCel(x)]));
  return v;
}

function canon(v) {
  if (isCelError(v)) return { error: String(v.message) };
  if (typeof v === "bigint") return { int: v.toString() };
  if (isCelUint(v)) return { uint: v.value.toString() };
  if (typeof v === "number") return { double: Number.isFinite(v) ? v : String(v) };
  if (typeof v === "string") return { string: v };
  if (typeof v === "boolean") return { bool: v };
  if (v === null || v === undefined) return { null: true };
  if (v instanceof Uint8Array) return { bytes: Buffer.from(v).toString("base64") };
  if (isCelList(v)) return { list: [...v].map(canon) };
  if (isCelMap(v)) {
    const entries = [...v.entries()].map(([k, x]) => [canon(k), canon(x)]);
    entries.sort((a, b) => (JSON.stringify(a[0]) < JSON.stringify(b[0]) ? -1 : 1));
    return { map: entries };
  }
  if (isCelType(v)) return { type: v.name };
  const typeName = v?.desc?.typeName;
  if (typeName === "google.protobuf.Duration" || typeName === "google.protobuf.Timestamp") {
    const key = typeName.endsWith("Duration") ? "duration" : "timestamp";
    return { [key]: [String(v.message.seconds), Number(v.message.nanos)] };
  }
  return { unsupported: String(v) };
}

const env = celEnv({ funcs: strings });
const vars = { j: toCel(JSON_VARS.j) };
const seen = new Set();
const lines = [];
for (let made = 0, tries = 0; made < count && tries < count * 20; tries++) {
  flags.clear();
  // One case in eight uses optional values, compared through its oracle.
  const [expr, oracle] = chance(0.125) ? optionalPair(int(1, 4)) : [gen(pick(TYPES), int(1, 4)), null];
  if (expr.length > 2000 || seen.has(expr)) continue;
  seen.add(expr);
  made++;
  const reference = oracle ?? expr;
  const deviation = DEVIATIONS.find((d) => d.matches(expr, flags) || d.matches(reference, flags));
  if (deviation) {
    lines.push(JSON.stringify({ expr, deviation: deviation.name }));
    continue;
  }
  let want;
  try {
    want = canon(plan(env, parse(reference))(vars));
  } catch (e) {
    want = { error: `thrown: ${String(e?.message ?? e).split("\n")[0]}` };
  }
  lines.push(JSON.stringify(oracle === null ? { expr, want } : { expr, oracle, want }));
}
process.stdout.write(lines.join("\n") + "\n");
