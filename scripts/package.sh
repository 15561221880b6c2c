#!/usr/bin/env bash
# Builds the Debian package with CPack: package.sh [BUILD_DIR] (default
# build-pkg). An existing build folder is reused: it is configured for the
# package only while CPack runs, then given back its plain install rules.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build-pkg}
restore() {
  cmake -S . -B "$BUILD" -DVANTA_SYSTEM_FILES=OFF >/dev/null
}
trap restore EXIT
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/opt/vanta \
  -DVANTA_SYSTEM_FILES=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target VantaServer Loader vanta-ecf vanta vanta-man >/dev/null
rm -f "$BUILD"/vanta_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
ls "$BUILD"/vanta_*.deb
