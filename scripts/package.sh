#!/usr/bin/env bash
# Builds the Debian package with CPack: package.sh [BUILD_DIR] (default
# build-pkg). An existing build folder is reused: it is configured for the
# package only while CPack runs, then given back its plain install rules.
# The programs wait for the layer checks, so a layer calling up stops the
# package (the build's tail names the call).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-pkg}
restore() {
  cmake -S . -B "$BUILD" -DVANTA_SYSTEM_FILES=OFF >/dev/null
}
trap restore EXIT
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/opt/vanta \
  -DVANTA_SYSTEM_FILES=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
log="$BUILD/package-build.log"
if ! cmake --build "$BUILD" -j"$(nproc)" --target layer_checks VantaServer Loader vanta-ecf vanta vanta-man \
    >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  # Parallel jobs may print past it: the layer rule's lines again, last.
  grep '^layer rule: ' "$log" >&2 || true
  echo "package.sh: the build failed (whole output: $log)" >&2
  exit 1
fi
rm -f "$BUILD"/vanta_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
ls "$BUILD"/vanta_*.deb
