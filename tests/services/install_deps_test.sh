#!/usr/bin/env bash
# Runs scripts/install-deps on a machine where it has run before (CI runs it first): with
# everything present it must finish quickly, print nothing and so install or fetch nothing.
# Usage: install_deps_test.sh path/to/scripts/install-deps
set -uo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$SECONDS
bash "$1" >"$out" 2>&1
rc=$?
took=$((SECONDS - start))
status=0
[ $rc -eq 0 ] || { echo "FAIL: install-deps exited with $rc" >&2; status=1; }
[ ! -s "$out" ] || { echo "FAIL: a second run did work:" >&2; cat "$out" >&2; status=1; }
[ $took -le 20 ] || { echo "FAIL: a second run took ${took}s" >&2; status=1; }
[ $status -eq 0 ] && echo "install-deps second run: nothing to do (${took}s)"
exit $status
