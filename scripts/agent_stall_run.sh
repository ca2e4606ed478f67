#!/usr/bin/env bash
# The longer run of the agents' database-stall test: two server processes,
# more nodes and subscriptions, two stalls of the database. It goes through
# the test command (which builds and starts the throwaway MariaDB and Redis)
# and is not part of it. Arguments go to ctest; TAVOK_STALL_RUN overrides
# the scale ("nodes=N subscriptions=N stalls=N stall_seconds=N
# between_seconds=N").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
export TAVOK_STALL_RUN=${TAVOK_STALL_RUN:-"nodes=50 subscriptions=20 stalls=2 stall_seconds=35 between_seconds=20"}
echo "agent stall run: $TAVOK_STALL_RUN"
exec "$root/scripts/test.sh" -R 'AgentStallProcessesTest' --output-on-failure --verbose "$@"
