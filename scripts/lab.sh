#!/bin/bash
# The test network: a PC namespace with two adapters, each facing a LAN
# namespace where simulated switches live.
#
#   <prefix>pc   pc0  10.77.1.1/24 + 10.77.3.1/24  <->  lan1  10.77.1.254/24 + 10.77.3.254/24  <prefix>lan1
#                pc1  10.77.2.1/24                 <->  lan2  10.77.2.254/24                   <prefix>lan2
#
# Usage: scripts/lab.sh up|down|status    (as root; VLAB_PREFIX, default "vlab-",
#        scripts/lab.sh sim lan1|lan2 COMMAND...   (a switch simulator that
# scripts/run.sh --lab started: the command goes to its control pipe, its JSON
# answer is printed; "scripts/lab.sh sim lan1 help" lists the commands)
# names the namespaces so that two labs can coexist; VLAB_WIDE=1 makes the
# first pair 10.77.1.1/16 and 10.77.1.254/16, room for thousands of switches
# that the PC reaches by unicast, for example at 10.77.100.1 and up)
#
# The LAN side of each link is a macvlan in passthru mode on top of the veth
# end: during an upgrade the server pins each switch's address to the
# switch's own MAC with a static ARP entry, and only a passthru macvlan hands
# frames for such foreign MACs to the local IP stack, where the simulator
# answers for every switch.
set -u

PREFIX=${VLAB_PREFIX:-vlab-}
PC=${PREFIX}pc
LAN1=${PREFIX}lan1
LAN2=${PREFIX}lan2
NAMESPACES="$PC $LAN1 $LAN2"

ns_exists() { ip netns list | awk '{print $1}' | grep -qx -- "$1"; }

sysctl_ns() { ip netns exec "$1" sh -c "echo $3 > /proc/sys/$2" 2>/dev/null; }

# One link: adapter $3 in the PC namespace, its peer $5 (macvlan $4 on top)
# in LAN namespace $2; addresses follow as "pc-addr/len lan-addr/len" pairs.
make_link() {
    local pcns=$1 lanns=$2 pcif=$3 lanif=$4 port=$5
    shift 5
    ip link add "$pcif" netns "$pcns" type veth peer name "$port" netns "$lanns" || return 1
    ip -n "$lanns" link add link "$port" name "$lanif" type macvlan mode passthru || return 1
    # Broadcasts reach the stack through both devices; the strict reverse-path
    # check on the port (nothing is routed through it) drops the second copy.
    sysctl_ns "$lanns" "net/ipv4/conf/$port/rp_filter" 1
    while [ $# -ge 2 ]; do
        ip -n "$pcns" addr add "$1" dev "$pcif" || return 1
        ip -n "$lanns" addr add "$2" dev "$lanif" || return 1
        shift 2
    done
    ip -n "$lanns" link set "$port" up || return 1
    ip -n "$lanns" link set "$lanif" up || return 1
    ip -n "$pcns" link set "$pcif" up || return 1
}

lab_up() {
    local all=1 any=0 ns
    for ns in $NAMESPACES; do
        if ns_exists "$ns"; then any=1; else all=0; fi
    done
    if [ $all = 1 ]; then
        echo "lab ${PREFIX} is already up"
        return 0
    fi
    # A half-built lab from an interrupted run goes first.
    [ $any = 1 ] && lab_down >/dev/null
    for ns in $NAMESPACES; do
        ip netns add "$ns" || { lab_down >/dev/null; return 1; }
        ip -n "$ns" link set lo up
        # Answers may come from switch addresses outside the adapters'
        # subnets: no reverse-path filter drops them.
        sysctl_ns "$ns" net/ipv4/conf/all/rp_filter 0
        sysctl_ns "$ns" net/ipv4/conf/default/rp_filter 0
        # IPv4 only: no router solicitations or MLD reports in captures.
        sysctl_ns "$ns" net/ipv6/conf/all/disable_ipv6 1
        sysctl_ns "$ns" net/ipv6/conf/default/disable_ipv6 1
    done
    local len=24
    [ "${VLAB_WIDE:-0}" = 1 ] && len=16
    if ! make_link "$PC" "$LAN1" pc0 lan1 lan1-port 10.77.1.1/$len 10.77.1.254/$len 10.77.3.1/24 10.77.3.254/24 ||
       ! make_link "$PC" "$LAN2" pc1 lan2 lan2-port 10.77.2.1/24 10.77.2.254/24; then
        echo "lab.sh: building the lab failed" >&2
        lab_down >/dev/null
        return 1
    fi
    # Carrier comes a moment after the last end is up; users send at once.
    local i
    for i in $(seq 1 50); do
        if ip -n "$PC" link show pc0 | grep -q 'state UP' &&
           ip -n "$PC" link show pc1 | grep -q 'state UP' &&
           ip -n "$LAN1" link show lan1 | grep -q 'state UP' &&
           ip -n "$LAN2" link show lan2 | grep -q 'state UP'; then
            break
        fi
        sleep 0.1
    done
    echo "lab ${PREFIX} is up: ${PC} (pc0, pc1), ${LAN1} (lan1), ${LAN2} (lan2)"
}

# Processes still running inside the lab's namespaces (servers, simulators
# of a test that failed) are ended by their ids, then the namespaces go.
lab_down() {
    local ns pids pid i
    for ns in $NAMESPACES; do
        ns_exists "$ns" || continue
        pids=$(ip netns pids "$ns" 2>/dev/null)
        if [ -n "$pids" ]; then
            kill -TERM $pids 2>/dev/null
            for i in 1 2 3 4 5 6 7 8 9 10; do
                pids=$(ip netns pids "$ns" 2>/dev/null)
                [ -z "$pids" ] && break
                sleep 0.3
            done
            [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
        fi
    done
    for ns in $NAMESPACES; do
        ns_exists "$ns" && ip netns del "$ns"
    done
    echo "lab ${PREFIX} is down"
}

lab_status() {
    local ns rc=0
    for ns in $NAMESPACES; do
        if ns_exists "$ns"; then
            echo "$ns:"
            ip -n "$ns" -br addr show | sed 's/^/    /'
            pids=$(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')
            [ -n "$pids" ] && echo "    processes: $pids"
        else
            echo "$ns: missing"
            rc=1
        fi
    done
    return $rc
}

# The control pipes of the simulators scripts/run.sh --lab starts.
LAB_RUN_DIR=${VANTA_LAB_RUN_DIR:-/run/vanta-lab/${PREFIX}}

lab_sim() {
    local name=${1:-} before n i
    shift || true
    if [ -z "$name" ] || [ $# -eq 0 ]; then
        echo "usage: $0 sim lan1|lan2 COMMAND...   (e.g. off 02:00:00:01:00:01, trap 02:00:00:01:00:01 link down)" >&2
        return 2
    fi
    if [ ! -p "$LAB_RUN_DIR/$name.in" ]; then
        echo "lab.sh: no simulator $name is running (start the lab with scripts/run.sh --lab)" >&2
        return 1
    fi
    before=$(wc -l < "$LAB_RUN_DIR/$name.out")
    printf '%s\n' "$*" > "$LAB_RUN_DIR/$name.in"
    # One JSON line answers each command.
    for i in $(seq 50); do
        n=$(wc -l < "$LAB_RUN_DIR/$name.out")
        [ "$n" -gt "$before" ] && break
        sleep 0.1
    done
    tail -n +"$((before + 1))" "$LAB_RUN_DIR/$name.out"
}

if [ "$(id -u)" != 0 ]; then
    echo "lab.sh: needs root (ip netns)" >&2
    exit 1
fi
case "${1:-}" in
    up) lab_up ;;
    down) lab_down ;;
    status) lab_status ;;
    sim) shift; lab_sim "$@" ;;
    *) echo "usage: $0 up|down|status|sim NAME COMMAND   (VLAB_PREFIX=${PREFIX})" >&2; exit 2 ;;
esac
