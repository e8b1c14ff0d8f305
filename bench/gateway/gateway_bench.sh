#!/usr/bin/env bash
# Whole-process benchmark of the gateway: tools/call through `tarnwell start`
# against the fixture server called directly and against mcp-proxy.
#
# Contenders, each in front of (or being) the same fixture MCP server:
#   direct   the fixture server itself
#   audit    tarnwell start with only its audit handlers (bench/gateway/audit)
#   chain    as audit, with the audit log hash-chained (bench/gateway/chain)
#   rules    tarnwell start with 10 CEL request rules and 5 CEL response rules,
#            two of them redacting (bench/gateway/rules)
#   metrics  the same with the Prometheus metrics on (bench/gateway/metrics),
#            not scraped: what the instrumentation costs a call
#   proxy    mcp-proxy (pinned in bench/mcp/package.json) over the fixture
#            server's stdio; streamable HTTP only, as it is an HTTP front end
#   authkey  as audit, with agent authentication (bench/gateway/auth): every
#            call carries an API key; streamable HTTP only, as stdio reads no
#            credential
#   authjwt  the same gateway configuration, every call carrying one RS256
#            JWT verified against a local JWK Set: after the first call it is
#            a token the gateway has seen before (its cache); streamable HTTP
#            only
#   pins     as audit, with tool pinning on (mode deny, bench/gateway/pins):
#            the tools are pinned, so approved, at the first discovery; not
#            among the default contenders (BENCH_CONTENDERS="audit pins")
# The gateways reach the fixture server over stdio, as their child.
#
# Over stdio the driver (bench/mcp's mcp_http_load) starts the contender as its
# child for each point and its callers share the one session; over streamable
# HTTP the servers run for the whole benchmark and each caller has its own
# session. Each point is run once per contender, rotating which goes first from
# one repeat to the next, so that all of them see the same machine. Prints one
# table of medians and the figures against the aims, and stops everything it
# started.
#
#   bench/gateway/gateway_bench.sh [BUILD_DIR]      (default: build)
#
# Settings (environment):
#   BENCH_SECONDS=3            measured seconds per point
#   BENCH_WARMUP=1             unmeasured seconds before each point
#   BENCH_REPEATS=3            runs per point (medians are reported)
#   BENCH_CLIENTS="1 16"       concurrent callers
#   BENCH_TRANSPORTS="stdio http"
#   BENCH_CONTENDERS="direct audit chain rules metrics proxy authkey authjwt"
#   BENCH_THREADS=1            driver threads
#   BENCH_RAW=FILE             also keep the driver's JSON lines here
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
[[ "$build" = /* ]] || build="$root/$build"

seconds="${BENCH_SECONDS:-3}"
warmup="${BENCH_WARMUP:-1}"
repeats="${BENCH_REPEATS:-3}"
clients="${BENCH_CLIENTS:-1 16}"
transports="${BENCH_TRANSPORTS:-stdio http}"
contenders="${BENCH_CONTENDERS:-direct audit chain rules metrics proxy authkey authjwt}"
threads="${BENCH_THREADS:-1}"

fixture="$build/tests/fixtures/fixture_mcp_server"
driver="$build/bench/mcp/mcp_http_load"
tarnwell="$build/src/tarnwell"
for f in "$fixture" "$driver" "$tarnwell"; do
  if [[ ! -x "$f" ]]; then
    echo "gateway_bench: $f is missing; build it first (cmake -DTARNWELL_BENCH=ON, targets tarnwell fixture_mcp_server mcp_http_load)" >&2
    exit 2
  fi
done

has_proxy=0
[[ " $contenders " == *" proxy "* && " $transports " == *" http "* ]] && has_proxy=1
if (( has_proxy )); then
  # The pinned mcp-proxy, installed when missing or older than the lockfile.
  (
    cd "$root/bench/mcp"
    if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
      npm ci --no-audit --no-fund >&2
    fi
  )
fi
proxy_js="$root/bench/mcp/node_modules/mcp-proxy/dist/bin/mcp-proxy.mjs"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The gateway's usage metrics stay off: no counting, no network.
export TARNWELL_METRICS_OPTOUT=1

work="$(mktemp -d /tmp/gateway-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # port: waits up to 30 s for a listener
  for _ in $(seq 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "gateway_bench: nothing listens on port $1" >&2
  return 1
}

# The gateway's settings for contender NAME (audit, chain, rules, metrics,
# pins, authkey or authjwt) and front end FRONT (stdio or http), as environment
# assignments for `env`. Each stdio point starts a new gateway on the same pin directory: its
# first discovery finds the tools pinned by the one before.
gateway_env() {
  echo "BENCH_GW_FRONT=$2" "BENCH_GW_LISTEN=127.0.0.1:0" "BENCH_GW_FIXTURE=$fixture" \
    "BENCH_GW_AUDIT=$work/$1-$2-audit.log" "BENCH_GW_LOG=$work/$1-$2.log" "BENCH_GW_PINS=$work/$1-$2-pins"
}

# The configuration directory of gateway contender NAME.
config_of() {
  case $1 in
    authkey | authjwt) echo "$work/auth" ;;
    *) echo "$here/$1" ;;
  esac
}

http_only() {
  case $1 in proxy | authkey | authjwt) return 0 ;; esac
  return 1
}

# Credentials for the authenticating contenders, made fresh for each run: an
# API key (the configuration holds its digest), an RSA key whose public half is
# the gateway's jwks.json, and one RS256 JWT signed with it that is valid for a
# day. Each contender's credential goes to a header file the driver reads
# (never onto a command line); the work directory is removed at the end.
make_auth() {
  mkdir -p "$work/auth"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/auth/issuer-key.pem" 2>/dev/null
  python3 - "$work" "$here/auth/gateway-config.yaml" <<'EOF'
import base64, hashlib, json, secrets, subprocess, sys, time

work, template = sys.argv[1], sys.argv[2]
key_pem = f"{work}/auth/issuer-key.pem"
b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()

api_key = "tw_" + secrets.token_urlsafe(32)
digest = "sha256:" + hashlib.sha256(api_key.encode()).hexdigest()
with open(template) as f:
    config = f.read()
assert "@API_KEY_SHA256@" in config
with open(f"{work}/auth/gateway-config.yaml", "w") as f:
    f.write(config.replace("@API_KEY_SHA256@", digest))

modulus = subprocess.run(["openssl", "rsa", "-in", key_pem, "-noout", "-modulus"], check=True,
                         capture_output=True, text=True).stdout.strip().split("=", 1)[1]
jwk = {"kty": "RSA", "kid": "bench-1", "use": "sig", "alg": "RS256",
       "n": b64(bytes.fromhex(modulus)), "e": b64((65537).to_bytes(3, "big"))}
with open(f"{work}/auth/jwks.json", "w") as f:
    json.dump({"keys": [jwk]}, f)

now = int(time.time())
header = b64(json.dumps({"alg": "RS256", "kid": "bench-1", "typ": "JWT"}).encode())
claims = b64(json.dumps({"iss": "https://issuer.bench.test", "aud": "https://gateway.bench.test/mcp",
                         "sub": "bench-agent", "scope": "mcp", "iat": now, "exp": now + 86400}).encode())
signing_input = f"{header}.{claims}".encode()
signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_pem], input=signing_input, check=True,
                           capture_output=True).stdout
token = f"{header}.{claims}.{b64(signature)}"

for name, credential in (("authkey", api_key), ("authjwt", token)):
    with open(f"{work}/{name}.headers", "w") as f:
        f.write(f"Authorization: Bearer {credential}\n")
EOF
}

# check_auth NAME URL: the gateway refuses a call without a credential and
# accepts one with the contender's, so the figures are of authenticated calls.
check_auth() {
  local init='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}'
  local bare with
  bare="$(curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' \
    -H 'accept: application/json, text/event-stream' --data "$init" "$2")"
  with="$(curl -s -o /dev/null -w '%{http_code}' -H 'content-type: application/json' \
    -H 'accept: application/json, text/event-stream' -H @"$work/$1.headers" --data "$init" "$2")"
  if [[ $bare != 401 || $with != 200 ]]; then
    echo "gateway_bench: $1: without a credential $bare (expected 401), with it $with (expected 200)" >&2
    exit 1
  fi
}

# start_http NAME: starts contender NAME over streamable HTTP; sets url_NAME
# and cpu_NAME (the pids whose CPU counts: the server and its children).
start_http() {
  local name=$1 pid url=""
  case $name in
    direct)
      "$fixture" --transport http --listen 127.0.0.1:0 >"$work/direct.out" 2>"$work/direct.err" &
      pid=$!
      pids+=("$pid")
      for _ in $(seq 300); do
        [[ -s "$work/direct.out" ]] && break
        sleep 0.1
      done
      url="$(head -n1 "$work/direct.out")"
      ;;
    audit | chain | rules | metrics | pins | authkey | authjwt)
      # shellcheck disable=SC2046
      env $(gateway_env "$name" http) "$tarnwell" start --config-path "$(config_of "$name")" \
        >"$work/$name-http.out" 2>"$work/$name-http.err" &
      pid=$!
      pids+=("$pid")
      local port=""
      for _ in $(seq 300); do
        port="$(python3 - "$work/$name-http.log" <<'EOF' 2>/dev/null || true
import json, sys
for line in open(sys.argv[1]):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    if r.get("msg") == "HTTP server started":
        print(r["port"])
        break
EOF
)"
        [[ -n "$port" ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      [[ -n "$port" ]] && url="http://127.0.0.1:$port/mcp"
      ;;
    proxy)
      local port
      port="$(free_port)"
      node "$proxy_js" --host 127.0.0.1 --port "$port" -- "$fixture" --transport stdio \
        >"$work/proxy.out" 2>"$work/proxy.err" &
      pid=$!
      pids+=("$pid")
      wait_port "$port"
      url="http://127.0.0.1:$port/mcp"
      ;;
  esac
  if [[ -z "$url" ]]; then
    echo "gateway_bench: $name (http) did not start" >&2
    cat "$work/$name"*.err "$work/$name"*.log 2>/dev/null | tail -20 >&2
    exit 1
  fi
  [[ $name == auth* ]] && check_auth "$name" "$url"
  local cpu=("$pid")
  for child in $(pgrep -P "$pid"); do cpu+=("$child"); done
  printf -v "url_$name" '%s' "$url"
  printf -v "cpu_$name" '%s' "${cpu[*]}"
}

# The tool each contender offers the echo under.
tool_of() {
  case $1 in
    audit | chain | rules | metrics | pins | authkey | authjwt) echo fx__echo ;;
    *) echo echo ;;
  esac
}

results="$work/results.jsonl"
: >"$results"

run_point() {  # transport contender clients
  local transport=$1 who=$2 c=$3
  local args=(--label "$who" --clients "$c" --seconds "$seconds" --warmup "$warmup" --threads "$threads"
    --tool "$(tool_of "$who")")
  local envs=()
  if [[ $transport == stdio ]]; then
    args+=(--transport stdio --)
    case $who in
      direct) args+=("$fixture" --transport stdio) ;;
      audit | chain | rules | metrics | pins)
        read -r -a envs <<<"$(gateway_env "$who" stdio)"
        args+=("$tarnwell" start --config-path "$(config_of "$who")")
        ;;
    esac
  else
    local url_var="url_$who" cpu_var="cpu_$who"
    args+=(--transport http --url "${!url_var}")
    [[ -f "$work/$who.headers" ]] && args+=(--header-file "$work/$who.headers")
    for pid in ${!cpu_var}; do args+=(--cpu-pid "$pid"); done
  fi
  echo "+ ${envs[*]} mcp_http_load ${args[*]}" >&2
  if ! env "${envs[@]}" "$driver" "${args[@]}" >>"$results"; then
    echo "gateway_bench: the run above failed" >&2
  fi
}

if [[ " $transports " == *" http "* ]]; then
  if [[ " $contenders " == *" auth"* ]]; then make_auth; fi
  for who in $contenders; do start_http "$who"; done
fi
proxy_version="-"
(( has_proxy )) && proxy_version="$(node "$proxy_js" --version 2>/dev/null || echo '?')"
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"

read -r -a order <<<"$contenders"
for rep in $(seq "$repeats"); do
  for transport in $transports; do
    for c in $clients; do
      # Rotate which contender goes first, so that none always runs on a
      # machine another has just warmed or loaded.
      n=${#order[@]}
      for ((k = 0; k < n; k++)); do
        who=${order[$(((k + rep) % n))]}
        [[ $transport == stdio ]] && http_only "$who" && continue
        run_point "$transport" "$who" "$c"
      done
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

[[ -n "${BENCH_RAW:-}" ]] && cp "$results" "$BENCH_RAW"

echo
echo "Gateway: tools/call (echo) round trips; medians of $repeats runs of ${seconds}s after ${warmup}s of warm-up"
echo "driver: this layer's client, $threads thread(s); mcp-proxy $proxy_version; $(nproc) cores;" \
  "load average before $load_before, after $load_after"
python3 - "$results" <<'EOF'
import json, statistics, sys

rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
names = {"direct": "fixture server", "audit": "tarnwell, audit only", "chain": "tarnwell, chained audit",
         "rules": "tarnwell, 15 rules", "metrics": "tarnwell, 15 rules + metrics", "proxy": "mcp-proxy",
         "authkey": "tarnwell, audit + key", "authjwt": "tarnwell, audit + JWT",
         "pins": "tarnwell, audit + pins"}
nan = float("nan")

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else nan

def own_cpu(r):
    # The first process is the contender's own (tarnwell, the fixture server
    # or mcp-proxy); the rest are its children.
    procs = r.get("server_cpu_by_process") or []
    return procs[0]["cpu_us_per_call"] if procs else None

cells = {}
for r in rows:
    cells.setdefault((r["transport"], r["clients"], r["label"]), []).append(r)

def cell(t, c, who):
    pts = cells.get((t, c, who), [])
    return {
        "n": len(pts),
        "rps": med([p["rps"] for p in pts]),
        "p50": med([p["p50_us"] for p in pts]),
        "p99": med([p["p99_us"] for p in pts]),
        "cpu": med([p.get("server_cpu_us_per_call") for p in pts]),
        "own": med([own_cpu(p) for p in pts]),
        "client": med([p.get("driver_cpu_us_per_call") for p in pts]),
        "errors": sum(p["errors"] for p in pts),
    }

print()
print("rps: calls per second; p50/p99: latency in microseconds; cpu: CPU microseconds per call of all the")
print("contender's processes (the gateway with its fixture child; mcp-proxy with its fixture child);")
print("own: of its main process alone; client: of the driver (this layer's client)")
print()
print(f"{'transport':9} {'clients':>7}  {'contender':28} {'rps':>8} {'p50':>7} {'p99':>7} {'cpu':>7} {'own':>7} {'client':>7} {'errors':>6}")
keys = []
for r in rows:
    k = (r["transport"], r["clients"])
    if k not in keys:
        keys.append(k)
keys.sort(key=lambda k: (["stdio", "http"].index(k[0]) if k[0] in ("stdio", "http") else 9, k[1]))
for t, c in keys:
    for who in ("direct", "audit", "chain", "pins", "authkey", "authjwt", "rules", "metrics", "proxy"):
        x = cell(t, c, who)
        if not x["n"]:
            continue
        print(f"{t:9} {c:>7}  {names[who]:28} {x['rps']:>8.0f} {x['p50']:>7.0f} {x['p99']:>7.0f} "
              f"{x['cpu']:>7.1f} {x['own']:>7.1f} {x['client']:>7.1f} {x['errors']:>6}")

def verdict(ok):
    return "met" if ok else "NOT met"

print()
print("Against the aims")
for c in sorted({k[1] for k in keys if k[0] == "stdio"}):
    d, g = cell("stdio", c, "direct"), cell("stdio", c, "rules")
    if d["n"] and g["n"]:
        added = g["p50"] - d["p50"]
        print(f"  stdio, {c:>2} client(s): the gateway with 15 rules adds {added:.0f} us to the median call "
              f"({d['p50']:.0f} -> {g['p50']:.0f} us); aim under 100 us: {verdict(added < 100)}"
              + ("" if c == 1 else " (the aim is stated for one call at a time)"))
for c in sorted({k[1] for k in keys if k[0] == "http"}):
    g, p = cell("http", c, "rules"), cell("http", c, "proxy")
    if g["n"] and p["n"]:
        rr, cr = g["rps"] / p["rps"], g["cpu"] / p["cpu"]
        tail = "" if c == 16 else " (the aim is stated for 16 clients)"
        print(f"  http,  {c:>2} client(s): 15 rules give {rr:.1f}x mcp-proxy's throughput "
              f"(aim at least 5x: {verdict(rr >= 5)}) at {cr:.3f} of its CPU per call "
              f"(aim under 0.25: {verdict(cr < 0.25)}){tail}")
# Where the gateway's own CPU goes: compared with what its two halves cost
# alone, the MCP layer's HTTP server (the fixture server over HTTP) and its
# stdio client (the driver's CPU calling the fixture server over stdio).
for who in ("audit", "rules"):
    for c in sorted({k[1] for k in keys if k[0] == "http"}):
        g, front, client = cell("http", c, who), cell("http", c, "direct"), cell("stdio", c, "direct")
        if g["n"] and front["n"] and client["n"]:
            halves = front["own"] + client["client"]
            print(f"  http,  {c:>2} client(s): {names[who]} costs {g['own']:.1f} us of its own CPU per call; "
                  f"HTTP server {front['own']:.1f} + stdio client {client['client']:.1f} = {halves:.1f} us; "
                  f"ratio {g['own'] / halves:.2f}")
# The spread of one contender's own CPU per call over its runs.
def own_range(t, c, who):
    xs = [own_cpu(p) for p in cells.get((t, c, who), []) if own_cpu(p) is not None]
    return f"{min(xs):.0f}-{max(xs):.0f}" if xs else "-"

# One contender against the same gateway without its feature: the gateway's
# own CPU per call (the spread of each side's runs shows the noise), p50 and
# throughput; with `aim`, the share of own CPU the feature adds, against it.
def against(base, who, transports=("stdio", "http"), aim=None):
    for t in transports:
        for c in sorted({k[1] for k in keys if k[0] == t}):
            a, g = cell(t, c, base), cell(t, c, who)
            if not (a["n"] and g["n"]):
                continue
            line = (f"  {t + ',':6} {c:>2} client(s): {names[who]} against {names[base]}: "
                    f"own CPU {g['own'] - a['own']:+.1f} us per call ({a['own']:.1f} -> {g['own']:.1f}; "
                    f"runs {own_range(t, c, base)} and {own_range(t, c, who)}), "
                    f"p50 {g['p50'] - a['p50']:+.0f} us ({a['p50']:.0f} -> {g['p50']:.0f}), "
                    f"rps {g['rps'] / a['rps']:.2f}x")
            if aim is not None:
                share = (g["own"] - a["own"]) / a["own"]
                line += f"; {share:+.1%}, aim under {aim:.0%}: {verdict(share < aim)}"
            print(line)

# Authentication: the credential (an API key, a JWT seen before) on every call.
against("audit", "authkey", ("http",))
against("audit", "authjwt", ("http",))
# Tool pinning: digests are computed at discovery; a call only looks its
# decision up.
against("audit", "pins")
# The audit chain: a SHA-256 of each record and two members in it.
against("audit", "chain", aim=0.03)
# The Prometheus metrics, not scraped (the fixture child does the same work
# either way).
against("rules", "metrics", aim=0.03)
bad = [r for r in rows if r.get("errors")]
for r in bad[:5]:
    print(f"error in {r['label']} {r['transport']} {r['clients']}: {r.get('first_error', '')}", file=sys.stderr)
EOF
