#!/usr/bin/env bash
# HTTP benchmark of the MCP layer, with mcp-proxy as the yardstick.
#
# Starts the fixture MCP server over streamable HTTP and over HTTP+SSE, and
# mcp-proxy (pinned in package.json) in front of the same fixture server over
# stdio, all on free ports of 127.0.0.1; drives tools/call load through each
# with mcp_http_load at each concurrency, several times, alternating the two
# servers point by point so that both see the same machine; then measures the
# memory of idle SSE sessions on fresh server processes. Prints one table of
# medians with the ratio ours / mcp-proxy, and stops everything it started.
#
#   bench/mcp/http_bench.sh [BUILD_DIR]      (default: build)
#
# Settings (environment):
#   BENCH_SECONDS=3      measured seconds per point
#   BENCH_WARMUP=1       unmeasured seconds before each point
#   BENCH_REPEATS=3      runs per point (medians are reported)
#   BENCH_CLIENTS="1 8 64"
#   BENCH_TRANSPORTS="http-ka sse http"
#   BENCH_IDLE=1000      idle SSE sessions for the memory figure (0: skip)
#   BENCH_THREADS=1      driver threads
#   BENCH_RAW=FILE       also keep the driver's JSON lines here
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build}"
[[ "$build" = /* ]] || build="$root/$build"

seconds="${BENCH_SECONDS:-3}"
warmup="${BENCH_WARMUP:-1}"
repeats="${BENCH_REPEATS:-3}"
clients="${BENCH_CLIENTS:-1 8 64}"
transports="${BENCH_TRANSPORTS:-http-ka sse http}"
idle="${BENCH_IDLE:-1000}"
threads="${BENCH_THREADS:-1}"

fixture="$build/tests/fixtures/fixture_mcp_server"
driver="$build/bench/mcp/mcp_http_load"
for f in "$fixture" "$driver"; do
  if [[ ! -x "$f" ]]; then
    echo "http_bench: $f is missing; build it first (cmake -DTARNWELL_BENCH=ON, targets fixture_mcp_server mcp_http_load)" >&2
    exit 2
  fi
done

# The pinned mcp-proxy, installed when missing or older than the lockfile.
(
  cd "$here"
  if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
    npm ci --no-audit --no-fund >&2
  fi
)
proxy_js="$here/node_modules/mcp-proxy/dist/bin/mcp-proxy.mjs"

# A thousand sessions hold two thousand descriptors in each process.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work="$(mktemp -d /tmp/mcp-http-bench.XXXXXX)"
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
  echo "http_bench: nothing listens on port $1" >&2
  return 1
}

# start_fixture TRANSPORT NAME: starts the fixture server; sets url_NAME, pid_NAME.
start_fixture() {
  local out="$work/$2.out"
  "$fixture" --transport "$1" --listen 127.0.0.1:0 >"$out" 2>"$work/$2.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    [[ -s "$out" ]] && break
    sleep 0.1
  done
  local url
  url="$(head -n1 "$out")"
  [[ -n "$url" ]] || { echo "http_bench: fixture server ($1) printed no URL" >&2; cat "$work/$2.err" >&2; exit 1; }
  printf -v "url_$2" '%s' "$url"
  printf -v "pid_$2" '%s' "$pid"
}

# start_proxy NAME: starts mcp-proxy over the stdio fixture; sets port_NAME, pid_NAME.
start_proxy() {
  local port
  port="$(free_port)"
  node "$proxy_js" --host 127.0.0.1 --port "$port" -- "$fixture" --transport stdio \
    >"$work/$1.out" 2>"$work/$1.err" &
  local pid=$!
  pids+=("$pid")
  wait_port "$port"
  printf -v "port_$1" '%s' "$port"
  printf -v "pid_$1" '%s' "$pid"
}

results="$work/results.jsonl"
: >"$results"

run_driver() {  # label transport url extra-args...
  local label=$1 transport=$2 url=$3
  shift 3
  echo "+ mcp_http_load --label $label --transport $transport --url $url $*" >&2
  if ! "$driver" --label "$label" --transport "$transport" --url "$url" --threads "$threads" "$@" >>"$results"; then
    echo "http_bench: the run above failed" >&2
  fi
}

start_fixture http ours_http
start_fixture sse ours_sse
start_proxy proxy
proxy_version="$(node "$proxy_js" --version 2>/dev/null || echo '?')"

for rep in $(seq "$repeats"); do
  for transport in $transports; do
    for c in $clients; do
      if [[ $transport == sse ]]; then
        ours="$url_ours_sse"
        proxy="http://127.0.0.1:$port_proxy/sse"
      else
        ours="$url_ours_http"
        proxy="http://127.0.0.1:$port_proxy/mcp"
      fi
      # Alternate which server goes first, so neither always runs on a
      # machine the other has just warmed or loaded.
      if (( rep % 2 )); then order="ours proxy"; else order="proxy ours"; fi
      for who in $order; do
        if [[ $who == ours ]]; then
          url=$ours
          cpu=(--cpu-pid "$([[ $transport == sse ]] && echo "$pid_ours_sse" || echo "$pid_ours_http")")
        else
          url=$proxy
          # The proxy's CPU is its own and its stdio child's.
          cpu=(--cpu-pid "$pid_proxy")
          for child in $(pgrep -P "$pid_proxy"); do cpu+=(--cpu-pid "$child"); done
        fi
        run_driver "$who" "$transport" "$url" --clients "$c" --seconds "$seconds" --warmup "$warmup" "${cpu[@]}"
      done
    done
  done
done

# Memory of idle SSE sessions, each on a fresh server process.
if (( idle > 0 )); then
  kill "$pid_ours_sse" "$pid_proxy" 2>/dev/null || true
  start_fixture sse mem_ours
  run_driver ours sse "$url_mem_ours" --idle-sessions "$idle" --rss-pid "$pid_mem_ours"
  start_proxy mem_proxy
  run_driver proxy sse "http://127.0.0.1:$port_mem_proxy/sse" --idle-sessions "$idle" --rss-pid "$pid_mem_proxy"
fi

[[ -n "${BENCH_RAW:-}" ]] && cp "$results" "$BENCH_RAW"

echo
echo "MCP over HTTP: tools/call (echo) round trips; medians of $repeats runs of ${seconds}s; ratio = ours / mcp-proxy $proxy_version"
echo "fixture: $fixture (2 I/O threads); driver threads: $threads; $(nproc) cores"
python3 - "$results" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
load = [r for r in rows if r["mode"] == "load"]
names = {"http-ka": "streamable HTTP, keep-alive POSTs",
         "http": "streamable HTTP, client transport",
         "sse": "HTTP+SSE, client transport"}
def med(xs): return statistics.median(xs) if xs else float("nan")
print()
print("rps: calls per second; p50/p99: latency in microseconds; cpu: server CPU microseconds per call")
print("(for mcp-proxy, the proxy and its stdio child together); ratios are ours / mcp-proxy")
print()
print(f"{'transport':34} {'clients':>7} | {'ours rps':>8} {'p50':>6} {'p99':>6} {'cpu':>5} | {'proxy rps':>9} {'p50':>6} {'p99':>6} {'cpu':>5} | {'rps ratio':>9} {'p50 ratio':>9} {'cpu ratio':>9} | errors")
seen = []
for r in load:
    k = (r["transport"], r["clients"])
    if k not in seen: seen.append(k)
for t, c in seen:
    cell = {}
    errs = 0
    for who in ("ours", "proxy"):
        pts = [r for r in load if r["transport"] == t and r["clients"] == c and r["label"] == who]
        errs += sum(r["errors"] for r in pts)
        cell[who] = (med([r["rps"] for r in pts]), med([r["p50_us"] for r in pts]), med([r["p99_us"] for r in pts]),
                     med([r["server_cpu_us_per_call"] for r in pts if "server_cpu_us_per_call" in r]))
    o, p = cell["ours"], cell["proxy"]
    def ratio(a, b): return a / b if b and b == b else float("nan")
    print(f"{names.get(t, t):34} {c:>7} | {o[0]:>8.0f} {o[1]:>6.0f} {o[2]:>6.0f} {o[3]:>5.0f} | {p[0]:>9.0f} {p[1]:>6.0f} {p[2]:>6.0f} {p[3]:>5.0f} | "
          f"{ratio(o[0], p[0]):>9.2f} {ratio(o[1], p[1]):>9.3f} {ratio(o[3], p[3]):>9.3f} | {errs}")
mem = [r for r in rows if r["mode"] == "idle"]
if mem:
    print()
    print(f"{'idle SSE sessions':34} {'sessions':>8} | {'RSS before':>11} {'RSS after':>11} {'KiB/session':>12} | errors")
    for r in mem:
        print(f"{r['label']:34} {r['sessions']:>8} | {r['rss_before_kb']:>8} KiB {r['rss_after_kb']:>8} KiB {r['kb_per_session']:>12.1f} | {r['errors']}")
    m = {r["label"]: r["kb_per_session"] for r in mem}
    if "ours" in m and m.get("proxy"):
        print(f"{'ratio ours / mcp-proxy':34} {'':>8} | {'':>11} {'':>11} {m['ours'] / m['proxy']:>12.2f} |")
bad = [r for r in rows if r.get("errors")]
for r in bad[:5]:
    print(f"error in {r['label']} {r['transport']} {r.get('clients', r.get('sessions'))}: {r.get('first_error', '')}", file=sys.stderr)
EOF
