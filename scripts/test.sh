#!/usr/bin/env bash
# The test command: installs what is missing, starts a private MariaDB and
# Redis on loopback with throwaway data, builds everything with warnings as
# errors, runs every test, and stops the servers whatever happened.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

build_dir=${TAVOK_BUILD_DIR:-"$root/build"}
svc_dir=$(mktemp -d /tmp/tavok-test.XXXXXX)

cleanup() {
  "$root/scripts/services.sh" stop "$svc_dir" || true
  rm -rf "$svc_dir"
}
trap cleanup EXIT INT TERM

eval "$("$root/scripts/services.sh" start "$svc_dir")"
export TAVOK_TEST_REQUIRE_SERVICES=1

jobs=${TAVOK_JOBS:-$(nproc)}
# Line tables only: failures and backtraces still name files and lines, and
# the build is an eighth cheaper (TAVOK_CMAKE_ARGS=-DTAVOK_DEBUG_INFO=full
# for a debugger session).
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOK_WERROR=ON -DTAVOK_DEBUG_INFO=lines \
  ${TAVOK_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
# The Clash Meta schema and its checker, which the tests validate every
# Clash document against (pinned npm packages; quick once installed).
"$root/scripts/clash-schema.sh" "$build_dir/clash-schema"

cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
