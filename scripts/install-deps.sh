#!/usr/bin/env bash
# Installs from Debian's packages what building and running need
# (install-deps.sh run: scripts/run.sh, the lab included), or that and what
# every test needs besides (install-deps.sh, the default: scripts/test.sh).
# Safe to run again; does nothing that is already done.
set -euo pipefail

# Building (the page is assembled with node and npm), running, the lab.
PKGS=(build-essential cmake ninja-build pkg-config python3 gsoap libgsoap-dev libssl-dev zlib1g-dev libcrypt-dev
      openssl libsqlite3-dev libsystemd-dev nlohmann-json3-dev help2man ca-certificates iproute2 socat)
command -v node >/dev/null 2>&1 || PKGS+=(nodejs npm)
case "${1:-all}" in
  run) ;;
  all)
    # The unit tests, the end-to-end tests and their real peers, the
    # sanitizer and fuzz build, the package (and systemd-nspawn, which boots
    # it under systemd), the browser tests.
    PKGS+=(libgtest-dev iputils-ping python3-pytest python3-pytest-xdist python3-zeep tcpdump tftpd-hpa tftp-hpa
           clang libclang-rt-14-dev sqlite3 curl dpkg-dev systemd systemd-container prometheus chromium ccache) ;;
  *) echo "usage: scripts/install-deps.sh [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Package scripts may try to start daemons (tftpd-hpa); they are not needed.
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  rm -f /usr/sbin/policy-rc.d
fi
