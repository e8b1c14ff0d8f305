#!/bin/sh
# Installs the pinned npm packages of the differential test when
# node_modules is missing or older than the lockfile. The normal and the
# sanitizer build share one install; a lock on this directory keeps two runs
# from installing at once.
set -eu
cd "$(dirname "$0")"
exec flock . sh -c '
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  else
    echo "node_modules is up to date"
  fi
'
