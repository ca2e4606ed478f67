#!/usr/bin/env bash
# The test command: installs what is missing, starts a private MariaDB and
# Redis on loopback with throwaway data, builds everything with warnings as
# errors, runs every test, and stops the servers whatever happened.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

# TAVOK_SANITIZE=thread or TAVOK_SANITIZE=address,undefined builds the same
# suite with those sanitizers in a folder of its own (build-tsan/,
# build-asan/), so it never mixes objects with the ordinary build. Any
# sanitizer report fails the test that produced it.
sanitize=${TAVOK_SANITIZE:-}
cmake_args=()
case "$sanitize" in
  "") default_dir=build ;;
  thread)
    default_dir=build-tsan
    cmake_args+=(-DTAVOK_SANITIZE=thread)
    export TSAN_OPTIONS="second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
    ;;
  address,undefined | undefined,address)
    default_dir=build-asan
    cmake_args+=("-DTAVOK_SANITIZE=address;undefined")
    export ASAN_OPTIONS="detect_stack_use_after_return=1 strict_init_order=1 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 ${UBSAN_OPTIONS:-}"
    ;;
  *)
    echo "TAVOK_SANITIZE must be thread or address,undefined (got: $sanitize)" >&2
    exit 2
    ;;
esac
build_dir=${TAVOK_BUILD_DIR:-"$root/$default_dir"}
svc_dir=$(mktemp -d /tmp/tavok-test.XXXXXX)

cleanup() {
  "$root/scripts/services.sh" stop "$svc_dir" || true
  rm -rf "$svc_dir"
}
trap cleanup EXIT INT TERM

# Assigned first: a failed start then stops the script (an eval of the
# substitution alone would run the tests without their services).
svc_env=$("$root/scripts/services.sh" start "$svc_dir") || {
  echo "the test services (MariaDB, Redis) failed to start" >&2
  exit 1
}
eval "$svc_env"
export TAVOK_TEST_REQUIRE_SERVICES=1

jobs=${TAVOK_JOBS:-$(nproc)}
# Line tables only: failures and backtraces still name files and lines, and
# the build is an eighth cheaper (TAVOK_CMAKE_ARGS=-DTAVOK_DEBUG_INFO=full
# for a debugger session).
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOK_WERROR=ON -DTAVOK_DEBUG_INFO=lines \
  "${cmake_args[@]}" ${TAVOK_CMAKE_ARGS:-}
cmake --build "$build_dir" -j "$jobs"
# The Clash Meta schema and its checker, which the tests validate every
# Clash document against (pinned npm packages; quick once installed).
"$root/scripts/clash-schema.sh" "$build_dir/clash-schema"

cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
