#!/usr/bin/env bash
# Installs the Clash Meta JSON schema and its checker (ajv, ajv-formats, and
# yaml to read the documents) into the folder given, from the npm registry
# with Debian's npm. The versions are pinned; a folder that already holds
# them is left as it is, so a second run needs no network. A failed install
# fails loudly: the tests need the checker and never skip without it.
set -euo pipefail

dir=${1:?usage: clash-schema.sh DIR}
pins='{"private":true,"dependencies":{"meta-json-schema":"1.19.24","ajv":"8.17.1","ajv-formats":"3.0.1","yaml":"2.8.1"}}'

mkdir -p "$dir"
if [ -f "$dir/installed.json" ] && [ "$(cat "$dir/installed.json")" = "$pins" ] &&
   [ -f "$dir/node_modules/meta-json-schema/schemas/meta-json-schema.json" ]; then
  exit 0
fi

if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
  echo "clash-schema: node and npm are missing (scripts/install-deps.sh installs them)" >&2
  exit 1
fi

printf '%s\n' "$pins" >"$dir/package.json"
rm -f "$dir/installed.json"
# --ignore-scripts: the schema package's preinstall hook refuses plain npm,
# and every package here is plain JavaScript or JSON.
if ! (cd "$dir" && npm install --ignore-scripts --no-audit --no-fund --no-package-lock --loglevel=error >npm.log 2>&1); then
  echo "clash-schema: npm install failed (is the npm registry reachable?):" >&2
  cat "$dir/npm.log" >&2
  exit 1
fi
printf '%s\n' "$pins" >"$dir/installed.json"
echo "clash-schema: installed into $dir"
