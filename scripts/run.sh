#!/usr/bin/env bash
# Installs what is needed, builds, lays out install/ and starts VantaServer
# from it (its current directory). With --lab the server runs inside a test
# network of namespaces with simulated switches, and the page is forwarded to
# http://localhost:64567/ on this machine.
#
# Started as root, the server does not keep root: it runs as the system user
# "vanta" (created when missing) with only CAP_NET_RAW (raw IGMP socket,
# binding to an adapter) and CAP_NET_ADMIN (static ARP entries, large receive
# buffers), through setpriv. What the server writes, cfg/, lists/, firmware/
# and state/ (the watched list and the history) of the installation, is made
# that user's; nothing else is.
set -euo pipefail
cd "$(dirname "$0")/.."
LAB=0
SWITCHES=${VANTA_LAB_SWITCHES:-8}
for a in "$@"; do
  case "$a" in
    --lab) LAB=1 ;;
    --no-install) NO_INSTALL=1 ;;
    *) echo "usage: scripts/run.sh [--lab] [--no-install]" >&2; exit 2 ;;
  esac
done
[ "${NO_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh run
# Without the unit tests: gtest is not among what running needs.
CMAKE_ARGS=-DVANTA_TESTS=OFF bash scripts/build.sh build install
INSTALL=$(pwd)/install
echo "Page: http://localhost:64567/tools/js_client/index.html"

# The command prefix that runs the server as the service user with the two
# network capabilities only (empty when not root: the server then has the
# caller's own rights).
SERVICE_USER=${VANTA_SERVICE_USER:-vanta}
CAPS=+net_raw,+net_admin
AS_SERVICE=()
if [ "$(id -u)" = 0 ]; then
  if ! getent passwd "$SERVICE_USER" >/dev/null; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$SERVICE_USER"
  fi
  AS_SERVICE=(setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups
              --inh-caps="$CAPS" --ambient-caps="$CAPS" --bounding-set="-all,$CAPS")
  if ! "${AS_SERVICE[@]}" test -x "$INSTALL/VantaServer"; then
    # A parent folder is closed to others (a checkout below /root, say): the
    # server runs from a copy in a folder the service user can reach. The
    # copy's settings, lists and images are kept from one run to the next.
    RUN_DIR=${VANTA_RUN_DIR:-/var/lib/vanta/install}
    echo "run.sh: user $SERVICE_USER cannot reach $INSTALL; running a copy in $RUN_DIR" >&2
    mkdir -p "$RUN_DIR/cfg"
    (cd "$INSTALL" && tar cf - --exclude=./cfg --exclude=./lists --exclude=./firmware --exclude=./state .) |
      (cd "$RUN_DIR" && tar xf -)
    cp -n "$INSTALL"/cfg/* "$RUN_DIR/cfg/" 2>/dev/null || true
    INSTALL=$RUN_DIR
  fi
  WRITES=("$INSTALL/cfg" "$INSTALL/lists" "$INSTALL/firmware" "$INSTALL/state")
  mkdir -p "${WRITES[@]}"
  chown -R "$SERVICE_USER:$SERVICE_USER" "${WRITES[@]}"
  if ! "${AS_SERVICE[@]}" test -x "$INSTALL/VantaServer" -a -w "$INSTALL/cfg" -a -w "$INSTALL/state"; then
    echo "run.sh: user $SERVICE_USER cannot reach $INSTALL (a parent folder closed to others?)" >&2
    exit 1
  fi
fi

if [ "$LAB" = 0 ]; then
  cd "$INSTALL"
  exec "${AS_SERVICE[@]}" ./VantaServer
fi

# The lab: simulated switches on two LANs, the server in the PC namespace.
# Every simulated switch has the password "vanta-lab". Each simulator reads
# commands from a pipe: scripts/lab.sh sim lan1|lan2 COMMAND (see the README).
PREFIX=${VLAB_PREFIX:-vlab-}
LAB_RUN_DIR=${VANTA_LAB_RUN_DIR:-/run/vanta-lab/${PREFIX}}
LAB_PASSWORD=vanta-lab
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  exec 7>&- 8>&- 2>/dev/null || true
  rm -rf "$LAB_RUN_DIR"
  bash scripts/lab.sh down || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bash scripts/lab.sh up
COOKIE=$("$INSTALL/vanta-ecf" show "$INSTALL/cfg/define.ecf" | sed -n 's/^magic_cookie=//p')
SIM=$(pwd)/build/tools/switchsim/switchsim
rm -rf "$LAB_RUN_DIR"
mkdir -p "$LAB_RUN_DIR"
mkfifo "$LAB_RUN_DIR/lan1.in" "$LAB_RUN_DIR/lan2.in"
# Held open for reading and writing here, so that a simulator never meets the
# end of its input between two commands.
exec 7<>"$LAB_RUN_DIR/lan1.in" 8<>"$LAB_RUN_DIR/lan2.in"
ip netns exec "${PREFIX}lan1" "$SIM" --quiet --keep-running --cookie "${COOKIE:-0}" --iface lan1 --manage-addrs \
  --count "$SWITCHES" --ip 10.77.1.100 --mac 02:00:00:01:00:01 \
  --set "systemName=lan1-switch-{n}" --set "password=$LAB_PASSWORD" \
  --agent "count=2 ip=10.77.3.10 mac=02:00:00:03:00:01 mode=broadcast password=$LAB_PASSWORD" \
  < "$LAB_RUN_DIR/lan1.in" > "$LAB_RUN_DIR/lan1.out" &
PIDS+=($!)
ip netns exec "${PREFIX}lan2" "$SIM" --quiet --keep-running --cookie "${COOKIE:-0}" --iface lan2 --manage-addrs \
  --count "$SWITCHES" --ip 10.77.2.100 --mac 02:00:00:02:00:01 \
  --set "systemName=lan2-switch-{n}" --set "password=$LAB_PASSWORD" \
  < "$LAB_RUN_DIR/lan2.in" > "$LAB_RUN_DIR/lan2.out" &
PIDS+=($!)
(cd "$INSTALL" && exec ip netns exec "${PREFIX}pc" "${AS_SERVICE[@]}" ./VantaServer) &
SERVER=$!
PIDS+=($SERVER)
# Forward the page and the service from this machine's loopback into the lab.
# Its complaints go to a file: ending the lab ends the connections it holds,
# which socat reports as errors ("waitpid ... status 143"); a forward that
# could not start is said below.
socat TCP-LISTEN:64567,bind=127.0.0.1,fork,reuseaddr \
  EXEC:"ip netns exec ${PREFIX}pc socat STDIO TCP\:127.0.0.1\:64567" 2>"$LAB_RUN_DIR/forward.log" &
FORWARD=$!
PIDS+=($FORWARD)
sleep 0.2
if ! kill -0 "$FORWARD" 2>/dev/null; then
  echo "run.sh: the page cannot be forwarded to 127.0.0.1:64567: $(cat "$LAB_RUN_DIR/forward.log")" >&2
fi
echo "Lab running with $((SWITCHES * 2 + 2)) simulated switches (password: $LAB_PASSWORD)."
echo "Page: http://localhost:64567/  Switches: scripts/lab.sh sim lan1|lan2 COMMAND.  Ctrl-C ends it."
# The lab lives as long as its server: shutting the server down from the page
# (or Ctrl-C) ends the run and takes the lab down.
set +e
wait "$SERVER"
echo "The server ended (status $?); taking the lab down."
exit 0
