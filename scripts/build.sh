#!/usr/bin/env bash
# Builds the server, the Loader and the tools, and lays out an installation
# folder: build.sh [BUILD_DIR [INSTALL_DIR]] (extra CMake options in CMAKE_ARGS).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
PREFIX=${2:-install}
# Ninja keeps both cores busy across targets; a folder made earlier keeps the
# generator it was made with.
GEN=()
[ -f "$BUILD/CMakeCache.txt" ] || ! command -v ninja >/dev/null || GEN=(-G Ninja)
cmake -S . -B "$BUILD" "${GEN[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null

# The program never creates its settings file: provision a default one.
if [ ! -f "$PREFIX/cfg/define.ecf" ]; then
  "$PREFIX/vanta-ecf" create "$PREFIX/cfg/define.ecf"
fi
echo "Installed into $(cd "$PREFIX" && pwd)"
