// Differential test: this project's URI template matcher (through the
// uri_template_match_tool driver) against the MCP SDK's UriTemplate, which
// SDK-built servers use to route resource reads. Templates and values are
// generated from a fixed seed; each template is matched against URIs the SDK
// expands from it and against mutated copies of those URIs.
//
// Usage: node uri_template_diff.mjs [count] [seed]   (URI_TEMPLATE_MATCH_TOOL
// names the driver). Exits 1 on any disagreement not explained by a known
// SDK fault below.
import { spawnSync } from 'node:child_process';
import { UriTemplate } from '@modelcontextprotocol/sdk/shared/uriTemplate.js';

const tool = process.env.URI_TEMPLATE_MATCH_TOOL;
if (!tool) {
  console.error('URI_TEMPLATE_MATCH_TOOL is not set');
  process.exit(2);
}
const count = Number(process.argv[2] ?? 2000);
let seed = Number(process.argv[3] ?? 16) >>> 0 || 1;

function rand(n) {
  // xorshift32: reproducible from the seed alone.
  seed ^= seed << 13; seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5; seed >>>= 0;
  return seed % n;
}
const pick = (xs) => xs[rand(xs.length)];

// Characters a value may hold. "." is left out: "a.b.c" from {name}{.fmt}
// has no single right split.
const VALUE_CHARS = "abcxyz019-_~!'()* \u00e9";
const RESERVED_VALUE_CHARS = VALUE_CHARS + '/:@';
function value(chars, min = 1) {
  let s = '';
  const len = min + rand(6);
  for (let i = 0; i < len; i++) s += pick([...chars]);
  return s;
}

// A template and values for it, in a shape the SDK matches by the RFC: one
// variable per positional expression, distinct names, query parameters last
// and the fragment at the very end.
function generate() {
  const names = ['id', 'name', 'path', 'seg', 'fmt', 'q', 'n', 'page', 'f', 'user'];
  let k = 0;
  const fresh = () => names[k++] + (rand(2) ? '' : String(rand(9)));
  let tmpl = pick(['s://', 'file:///', 'notes://', 'x:']);
  const vars = {};
  const pieces = 1 + rand(4);
  let last = 'literal';
  for (let i = 0; i < pieces; i++) {
    const kind = pick(['literal', 'simple', 'simple', 'slash', 'dot', 'plus']);
    if (kind === 'plus' && i !== pieces - 1) continue;
    if (kind === 'dot' && last !== 'simple' && last !== 'literal') continue;
    const v = fresh();
    switch (kind) {
      // Literals share no character with values, so each appears once.
      case 'literal': tmpl += pick(['items', 'pq/', 'k:', 'users/', 'v8/']); break;
      // Two expressions with nothing between them split a value in no single
      // right way ("{/a}{b}" against "/xy"); a "/" keeps them apart.
      case 'simple': tmpl += (last === 'literal' ? '' : '/') + `{${v}}`; vars[v] = value(VALUE_CHARS); break;
      case 'slash': tmpl += `{/${v}}`; vars[v] = value(VALUE_CHARS); break;
      case 'dot': tmpl += `{.${v}}`; vars[v] = value(VALUE_CHARS); break;
      case 'plus': tmpl += (last === 'literal' ? '' : '/') + `{+${v}}`; vars[v] = value(RESERVED_VALUE_CHARS); break;
    }
    last = kind;
  }
  const q = rand(3);
  if (q === 1) {
    const a = fresh(), b = fresh();
    tmpl += `{?${a},${b}}`;
    vars[a] = value(VALUE_CHARS); vars[b] = value(VALUE_CHARS);
  } else if (q === 2) {
    const a = fresh(), b = fresh();
    tmpl += `{?${a}}{&${b}}`;
    vars[a] = value(VALUE_CHARS); vars[b] = value(VALUE_CHARS);
  }
  // Rare: the SDK mismatches every template with a fragment (see below).
  if (rand(10) === 0) {
    const f = fresh();
    tmpl += `{#${f}}`;
    vars[f] = value(RESERVED_VALUE_CHARS);
  }
  return { tmpl, vars };
}

// Mutations: one character replaced, inserted or removed.
const MUTATION_CHARS = "a/?#&=.,;%'()+: ";
function mutate(uri) {
  const i = rand(uri.length + 1);
  switch (rand(3)) {
    case 0: return uri.slice(0, i) + pick([...MUTATION_CHARS]) + uri.slice(i + 1);
    case 1: return uri.slice(0, i) + pick([...MUTATION_CHARS]) + uri.slice(i);
    default: return uri.slice(0, i) + uri.slice(i + 1);
  }
}

// The SDK's faults, each with its reason. A disagreement that one of these
// explains is counted, not failed; anything else fails the test.
const has = (s, chars) => [...chars].some((c) => s.includes(c));
const templateNames = (tmpl) => [...tmpl.matchAll(/\{[+#./;?&]?([^}]*)\}/g)].flatMap((m) => m[1].split(','));
// Ours left a variable of the template unbound or bound it to an empty value.
const leftOut = (tmpl, ours) => templateNames(tmpl).some((k) => ours[k] === undefined || ours[k].includes(''));
const queryNames = (tmpl) => [...tmpl.matchAll(/\{[?&]([^}]*)\}/g)].flatMap((m) => m[1].split(','));
const KNOWN_SDK_FAULTS = [
  {
    name: 'fragment keeps its "#"',
    reason: 'the SDK\'s pattern for "{#var}" has no leading "#", so the "#" and part of the fragment land in ' +
      'the value before it or in the fragment value itself',
    applies: ({ tmpl }) => tmpl.includes('{#'),
  },
  {
    name: 'query parameters required in order',
    reason: 'the SDK matches "{?a,b}" only when every parameter is present, in template order, with ' +
      'a non-empty value; RFC 6570 leaves undefined variables out and RFC 3986 gives parameters no order',
    applies: ({ tmpl, uri, sdk, ours }) => sdk === null && ours !== null && queryNames(tmpl).length > 0 &&
      (leftOut(tmpl, ours) || uri.indexOf(queryNames(tmpl)[0] + '=') > uri.indexOf(queryNames(tmpl)[1] + '=')),
  },
  {
    name: 'no character check',
    reason: 'the SDK lets "{var}" take "?", "#", "%", "=", ";" and "{+var}" any character at all, though no ' +
      'expansion of the template yields them there (a "?" or "#" starts the query or fragment, a "%" must ' +
      'start a triplet)',
    applies: ({ tmpl, uri, sdk, ours }) => sdk !== null &&
      ((ours === null && (has(uri, '?#;=& ') || /%(?![0-9A-Fa-f]{2})/.test(uri))) ||
       Object.entries(sdk).some(([k, l]) => !queryNames(tmpl).includes(k) && l.some((v) => has(v, '#?')))),
  },
  {
    name: 'query value takes "#"',
    reason: 'the SDK\'s query values are "[^&]+", so a "#" and the fragment after it become part of the ' +
      'last value; a "#" ends the query',
    applies: ({ tmpl, sdk }) => sdk !== null && queryNames(tmpl).some((k) => (sdk[k] ?? []).some((v) => v.includes('#'))),
  },
  {
    // Not an SDK fault: a choice of ours, listed here so it stays visible.
    name: 'ours: a dot inside one {.x} label',
    reason: 'here a "." always starts a new label, so "{.x}" never binds "a.b" (RFC 6570 leaves "." ' +
      'unencoded, so the split is ambiguous; values are generated without dots, so only mutants reach this); ' +
      'the SDK takes it into the value',
    applies: ({ tmpl, sdk }) => sdk !== null && tmpl.includes('{.') &&
      Object.values(sdk).some((l) => l.some((v) => v.includes('.'))),
  },
  {
    name: 'lists not split',
    reason: 'the SDK refuses a comma in a non-exploded "{var}" or "{/var}" value, and returns "a,b" in a query ' +
      'value as one string; in RFC 6570 the comma separates the members of a list value, and ours returns a list',
    applies: ({ sdk, ours }) => ours !== null && Object.keys(ours).some((k) => ours[k].length > 1 &&
      (sdk === null || (sdk[k] !== undefined && sdk[k].join(',') === ours[k].join(',')))),
  },
  {
    name: 'empty expansion refused',
    reason: 'the SDK\'s patterns need at least one character per expression; RFC 6570 expands an undefined ' +
      'variable (and "{var}"/"{+var}" an empty one) to nothing',
    applies: ({ tmpl, sdk, ours }) => sdk === null && ours !== null && leftOut(tmpl, ours),
  },
];

function normaliseSdk(got) {
  if (got === null) return null;
  const out = {};
  for (const [k, v] of Object.entries(got)) {
    const list = Array.isArray(v) ? v : [v];
    // Compared as bytes: a mutant may cut a UTF-8 sequence in two.
    out[k] = list.map((s) => Buffer.from(s, 'utf8').toString('latin1')
      .replace(/%([0-9A-Fa-f]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))));
  }
  return out;
}
const canon = (o) => (o === null ? 'null' : JSON.stringify(Object.keys(o).sort().map((k) => [k, o[k]])));

const cases = [];
while (cases.length < count) {
  const { tmpl, vars } = generate();
  const t = new UriTemplate(tmpl);
  const uri = t.expand(vars);
  cases.push({ tmpl, uri, expanded: true });
  cases.push({ tmpl, uri: mutate(uri), expanded: false });
}
const input = cases.map((c) => `${c.tmpl}\t${c.uri}`).join('\n') + '\n';
const run = spawnSync(tool, [], { input, encoding: 'utf8', maxBuffer: 64 << 20 });
if (run.status !== 0) {
  console.error('driver failed', run.status, run.stderr);
  process.exit(1);
}
const lines = run.stdout.split('\n');
let agree = 0;
let failures = 0;
const known = new Map();
for (let i = 0; i < cases.length; i++) {
  const c = cases[i];
  let sdk;
  try {
    sdk = normaliseSdk(new UriTemplate(c.tmpl).match(c.uri));
  } catch {
    sdk = null;
  }
  const ours = JSON.parse(lines[i]);
  if (canon(sdk) === canon(ours)) {
    agree++;
    continue;
  }
  // Whatever the SDK does, a URI the SDK expanded from the template must match.
  if (c.expanded && ours === null) {
    failures++;
    console.error(`NO MATCH for an expansion ${JSON.stringify(c.tmpl)} <- ${JSON.stringify(c.uri)}`);
    continue;
  }
  const row = { ...c, sdk, ours };
  const fault = KNOWN_SDK_FAULTS.find((f) => f.applies(row));
  if (fault) {
    known.set(fault.name, (known.get(fault.name) ?? 0) + 1);
    continue;
  }
  failures++;
  if (failures <= 20) {
    console.error(`DISAGREE ${c.expanded ? 'expansion' : 'mutant'} ${JSON.stringify(c.tmpl)} <- ${JSON.stringify(c.uri)}\n` +
      `  sdk:  ${canon(sdk)}\n  ours: ${canon(ours)}`);
  }
}
console.log(`pairs ${cases.length}: agree ${agree}, known SDK faults ${cases.length - agree - failures}, unexplained ${failures}`);
for (const f of KNOWN_SDK_FAULTS) console.log(`  ${known.get(f.name) ?? 0}  ${f.name}: ${f.reason}`);
process.exit(failures === 0 ? 0 : 1);
