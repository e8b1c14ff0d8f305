#!/bin/sh
# Runs the CEL conformance cases: installs the pinned test data when missing
# (npm ci in a build-tree copy, so the source tree stays clean), converts
# the cases to JSON lines, and runs them through the C++ runner.
# Usage: run_conformance.sh <runner> <source dir> <build dir>
set -eu
runner=$1
src=$2
work=$3/npm
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/convert.mjs" "$work/"
if [ ! -d "$work/node_modules/@bufbuild/cel-spec" ]; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
(cd "$work" && node convert.mjs > cases.jsonl)
exec "$runner" "$work/cases.jsonl"
