#!/bin/sh
# Generates the cases with @bufbuild/cel and runs them through tarnwell_cel.
# Usage: run_diff.sh <runner> <work dir> [count] [seed]
# CEL_DIFF_COUNT and CEL_DIFF_SEED override the count and the seed, for
# longer runs by hand.
set -eu
runner=$1
work=$2
count=${CEL_DIFF_COUNT:-${3:-3000}}
seed=${CEL_DIFF_SEED:-${4:-1}}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
node "$here/generate.mjs" "$count" "$seed" > "$work/cases.jsonl"
exec "$runner" "$work/cases.jsonl"
