#!/usr/bin/env bash
# scripts/ci stops the services it started, whatever folder its last step ran in: it runs here in
# a copy of the scripts folder with the installer, the service script and the build tools replaced
# by stubs that record their calls.
# Usage: ci_services_test.sh path/to/scripts/ci
set -uo pipefail
ci=$1
base=$(mktemp -d /tmp/tessary-ci-test.XXXXXX)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/repo/scripts" "$base/bin" "$base/build"
cp "$ci" "$base/repo/scripts/ci"
calls=$base/calls
printf '#!/bin/sh\nexit 0\n' >"$base/repo/scripts/install-deps"
printf '#!/bin/sh\necho "test-services $1" >>"%s"\n' "$calls" >"$base/repo/scripts/test-services"
for tool in cmake ninja ctest; do printf '#!/bin/sh\nexit 0\n' >"$base/bin/$tool"; done
chmod +x "$base/repo/scripts/"* "$base/bin/"*
PATH=$base/bin:$PATH TESSARY_CI_BUILD=$base/build TESSARY_SERVICES_DIR=$base/services \
  bash "$base/repo/scripts/ci" >"$base/ci.log" 2>&1
status=0
grep -qx "test-services start" "$calls" 2>/dev/null || { echo "FAIL: ci did not start the services" >&2; status=1; }
grep -qx "test-services stop" "$calls" 2>/dev/null || {
  echo "FAIL: ci did not stop the services: $(cat "$base/build/test-services.log" 2>/dev/null)" >&2
  status=1
}
[ $status -eq 0 ] && echo "ci stops its services: ok"
exit $status
