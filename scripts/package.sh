#!/usr/bin/env bash
# Builds the Debian package into build-pkg/: package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/opt/vanta -DVANTA_SYSTEM_FILES=ON \
  -DVANTA_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build build-pkg -j"$(nproc)" --target VantaServer Loader vanta-ecf
(cd build-pkg && cpack -G DEB >/dev/null)
ls build-pkg/*.deb
