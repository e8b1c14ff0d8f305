#!/usr/bin/env bash
# Installs every Debian package the build, the unit tests, the benchmarks and the
# interop tests need. Idempotent: packages already present are skipped, and
# nothing is downloaded when everything is installed.
set -euo pipefail

#
#   install-deps.sh         everything (build, tests, fuzzing, benchmarks)
#   install-deps.sh build   what configuring and compiling need (`make run`)

profile=${1:-all}
case "$profile" in
  all|build) ;;
  *) echo "install-deps: unknown profile '$profile' (use: all, build)" >&2; exit 2 ;;
esac

packages=(
  g++ cmake ninja-build make pkg-config git ca-certificates
  libboost1.81-dev libssl-dev nlohmann-json3-dev libyaml-cpp-dev libre2-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev tzdata libabsl-dev mold
  dpkg-dev  # dpkg-shlibdeps: the Debian package's dependencies (make package, its test)
)
if [ "$profile" = all ]; then
  # The completion tests run the shells; the fuzz targets need clang's libFuzzer.
  packages+=(zsh fish clang-15 libfuzzer-15-dev)
  # Node.js and npm run the interop tests and the comparison benchmarks. A machine
  # that already has them (possibly from another source than Debian) keeps its own.
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
