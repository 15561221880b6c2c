#!/usr/bin/env bash
# Installs what building, running and testing need, from Debian's packages.
# Safe to run again; does nothing that is already done.
set -euo pipefail

PKGS=(build-essential cmake ninja-build pkg-config gsoap libgsoap-dev libgtest-dev libssl-dev zlib1g-dev libcrypt-dev openssl
      iproute2 iputils-ping python3 python3-pytest python3-pytest-xdist python3-zeep socat tcpdump tftpd-hpa tftp-hpa help2man
      clang libclang-rt-14-dev libsqlite3-dev sqlite3 libsystemd-dev nlohmann-json3-dev curl ca-certificates dpkg-dev systemd prometheus)
if [ "${VANTA_WITH_BROWSER:-1}" = 1 ]; then
  PKGS+=(chromium)
fi
command -v node >/dev/null 2>&1 || PKGS+=(nodejs npm)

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
