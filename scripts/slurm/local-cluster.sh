#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, to try the render-farm path
# (submit.sh) without a farm: a munged with its own key and socket, a
# slurmctld and a slurmd on loopback ports found free, all state, spool
# and logs in one folder, and none of the system's Slurm or munge
# configuration. Needs root (slurmd starts the jobs) and the packages
# scripts/install-deps.sh installs (munge, slurm-wlm).
#
# usage: scripts/slurm/local-cluster.sh start [--dir DIR] [--cpus N]
#        scripts/slurm/local-cluster.sh stop [--dir DIR] [--keep]
#
#   start       starts the daemons in the background and waits until the
#               node takes jobs; prints `export SLURM_CONF=DIR/slurm.conf`
#               on standard output, for the shell to eval, so that sbatch,
#               squeue, scontrol and submit.sh reach this cluster
#   stop        cancels the cluster's jobs, stops its daemons and what its
#               jobs left running, and removes DIR
#   --dir DIR   the cluster's folder (default: $CHROMASIEVE_SLURM_DIR, else
#               /tmp/chromasieve-slurm)
#   --cpus N    the CPUs the node offers (default and at most: this
#               machine's); it offers 80 % of the memory
#   --keep      with stop: leave DIR (its logs) in place
#
# example (the sample keyed as an array job of four tasks):
#   eval "$(scripts/slurm/local-cluster.sh start)"
#   scripts/slurm/submit.sh --wait --frames 1-24 --chunk 6 -- shot.%04d.png -o farm.%04d.png --quiet
#   scripts/slurm/local-cluster.sh stop
set -uo pipefail
me="local-cluster.sh"

die() {
    echo "$me: $*" >&2
    exit 1
}
usage() {
    echo "$me: $*" >&2
    echo "usage: $me start [--dir DIR] [--cpus N] | stop [--dir DIR] [--keep] (see --help)" >&2
    exit 2
}
help() {
    sed -n '2,/^set -uo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
}

# A TCP port on 127.0.0.1 that nothing listens on now: from 10000-29999,
# below the kernel's range for outgoing connections. The daemon that takes
# it may still lose a race for it; start tries again then.
free_port() {
    local port i
    for i in $(seq 100); do
        port=$((10000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Whether process $1 runs (a zombie no one reaps yet does not).
alive() {
    kill -0 "$1" 2>/dev/null || return 1
    [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" != Z ]
}

# Waits until something accepts connections on 127.0.0.1:$1 while process
# $2 runs; at most 20 s.
wait_port() {
    local port=$1 pid=$2 limit=$((SECONDS + 20))
    while [ $SECONDS -lt $limit ]; do
        alive "$pid" || return 1
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Stops one daemon: TERM, then KILL after 10 s.
stop_pid() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 200); do
        alive "$pid" || return 0
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
}

# Starts daemon "$@" in the background, its output in the log, and records
# its pid (last started, first stopped); sets $pid. The daemons stay in
# the caller's process group, so that whoever ends that group ends them.
daemon() {
    nohup "$@" </dev/null >>"$dir/daemons.log" 2>&1 &
    pid=$!
    echo "$pid" >>"$dir/daemons.pids"
}

forget_last() {
    sed -i '$d' "$dir/daemons.pids"
}

start() {
    [ "$(id -u)" -eq 0 ] || die "needs root: slurmd starts the jobs as root"
    local t
    for t in munged slurmctld slurmd sbatch sinfo; do
        command -v "$t" >/dev/null 2>&1 || [ -x "/usr/sbin/$t" ] ||
            die "$t is not installed (bash scripts/install-deps.sh installs it)"
    done
    if [ -f "$dir/daemons.pids" ]; then
        while read -r t; do
            alive "$t" && die "a cluster already runs in $dir: $me stop${dir_option} first"
        done <"$dir/daemons.pids"
    fi
    rm -rf "$dir"
    mkdir -p "$dir/state" "$dir/spool" || die "cannot make $dir"
    chmod 0755 "$dir"
    [ -n "$cpus" ] && [ "$cpus" -le "$(nproc)" ] || cpus=$(nproc)
    local host mem name attempt cport dport i
    host=$(hostname -s)
    mem=$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.8) }' /proc/meminfo)
    # a node and cluster name of this start's own, so that clusters side by
    # side never mix
    name="cs$$x$RANDOM"
    : >"$dir/daemons.pids"

    dd if=/dev/urandom of="$dir/munge.key" bs=1024 count=1 status=none
    chmod 0400 "$dir/munge.key"
    daemon /usr/sbin/munged --foreground --force --key-file="$dir/munge.key" --socket="$dir/munge.sock" \
        --pid-file="$dir/munged.pid" --seed-file="$dir/munge.seed" --log-file="$dir/munged.log"
    for i in $(seq 200); do
        [ -S "$dir/munge.sock" ] && break
        alive "$pid" || fail "munged did not start"
        sleep 0.05
    done
    [ -S "$dir/munge.sock" ] || fail "munged did not make its socket"

    export SLURM_CONF="$dir/slurm.conf"
    for attempt in 1 2 3 4 5; do
        cport=$(free_port) && dport=$(free_port) || fail "no free port on 127.0.0.1"
        [ "$cport" != "$dport" ] || continue
        cat >"$SLURM_CONF" <<CONF
ClusterName=$name
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge.sock
SlurmctldPort=$cport
SlurmdPort=$dport
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
ReturnToService=2
SchedulerParameters=sched_interval=1
MinJobAge=600
NodeName=$name NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=main Nodes=$name Default=YES MaxTime=INFINITE State=UP
CONF
        daemon /usr/sbin/slurmctld -D
        if ! wait_port "$cport" "$pid"; then
            stop_pid "$pid"
            forget_last
            continue
        fi
        local ctld=$pid
        daemon /usr/sbin/slurmd -D -N "$name"
        if ! wait_port "$dport" "$pid"; then
            stop_pid "$pid"
            forget_last
            stop_pid "$ctld"
            forget_last
            continue
        fi
        # the node takes jobs once slurmctld has heard from slurmd
        for i in $(seq 300); do
            if [ "$(sinfo --noheader --format=%t 2>/dev/null)" = idle ]; then
                echo "$me: a one-node cluster of $cpus CPUs runs in $dir; $me stop${dir_option} stops it" >&2
                echo "export SLURM_CONF=$SLURM_CONF"
                return 0
            fi
            sleep 0.1
        done
        fail "the Slurm node did not come up (see $dir/slurmctld.log)"
    done
    fail "slurmctld or slurmd did not start (see $dir/slurmctld.log)"
}

# A start that failed: what it started is stopped, its logs kept.
fail() {
    echo "$me: $*" >&2
    keep=1 stop >/dev/null 2>&1
    exit 1
}

stop() {
    [ -d "$dir" ] || die "no cluster in $dir"
    export SLURM_CONF="$dir/slurm.conf"
    local pid i proc pids=()
    [ -f "$dir/daemons.pids" ] && mapfile -t pids <"$dir/daemons.pids"
    # jobs first, so that no slurmstepd outlives its slurmd (while there is
    # a slurmctld to ask; one that is going away makes scancel wait, so
    # each call is bounded)
    if [ ${#pids[@]} -ge 2 ] && alive "${pids[1]}"; then
        timeout 5 scancel --quiet --user=root 2>/dev/null
        for i in $(seq 100); do
            alive "${pids[1]}" || break
            [ -z "$(timeout 5 squeue --noheader --format=%i 2>/dev/null)" ] && break
            sleep 0.1
        done
    fi
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        stop_pid "${pids[i]}"
    done
    # A job step outlives its slurmd when both are signalled at once (the
    # end of a process group that holds them all): the steps and what they
    # run are found by this cluster's own SLURM_CONF.
    for proc in /proc/[0-9]*; do
        pid=${proc#/proc/}
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
        grep -qzx "SLURM_CONF=$SLURM_CONF" "$proc/environ" 2>/dev/null && kill -9 "$pid" 2>/dev/null
    done
    rm -f "$dir/daemons.pids"
    [ -n "$keep" ] || rm -rf "$dir"
    return 0
}

[ $# -ge 1 ] || usage "start or stop?"
action=$1
shift
dir=${CHROMASIEVE_SLURM_DIR:-/tmp/chromasieve-slurm} dir_option="" cpus="" keep=""
while [ $# -gt 0 ]; do
    case $1 in
    -h | --help) help ;;
    --dir | --cpus)
        [ $# -ge 2 ] || usage "$1 needs a value"
        case $1 in --dir) dir=$2 dir_option=" --dir $2" ;; --cpus) cpus=$2 ;; esac
        shift 2 ;;
    --dir=*) dir=${1#*=} dir_option=" --dir ${1#*=}"; shift ;;
    --cpus=*) cpus=${1#*=}; shift ;;
    --keep) keep=1; shift ;;
    *) usage "unknown option '$1'" ;;
    esac
done
[ -z "$cpus" ] || [[ $cpus =~ ^[1-9][0-9]{0,3}$ ]] || usage "--cpus $cpus: expected a number of CPUs from 1"
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
case $action in
start) [ -z "$keep" ] || usage "--keep is for stop"; start ;;
stop) [ -z "$cpus" ] || usage "--cpus is for start"; stop ;;
-h | --help) help ;;
*) usage "unknown action '$action'" ;;
esac
