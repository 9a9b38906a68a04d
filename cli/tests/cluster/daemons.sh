# Real daemons for the cluster tests: sshd (openssh-server) and a one-node
# Slurm cluster (munged, slurmctld, slurmd, started by
# scripts/slurm/local-cluster.sh as a user starts one), each started from
# a private temporary folder, with its own keys and configuration, on
# loopback addresses and on ports found free at run time, and stopped
# again however the test ends. Sourced by the test scripts; bash only.
#
#   cluster_init TOOL...      skips (status 77) unless root and every TOOL
#                             exists; makes $CLUSTER_TMP and the exit trap
#   sshd_start NAME ADDR      an sshd on ADDR, reachable as ssh host NAME
#                             through $CLUSTER_SSH (an ssh command line)
#   slurm_start CPUS          a one-node cluster in $CLUSTER_TMP/slurm;
#                             sbatch, squeue, scontrol reach it through the
#                             exported $SLURM_CONF
#   cluster_fail MESSAGE      fails the test with one line

cluster_fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cluster_skip() {
    echo "SKIP: $*" >&2
    exit 77
}

cluster_init() {
    [ "$(id -u)" -eq 0 ] || cluster_skip "needs root: sshd logs in and slurmd starts jobs only as root"
    local t
    for t in "$@"; do
        command -v "$t" >/dev/null 2>&1 || [ -x "$t" ] || cluster_skip "$t is not installed (bash scripts/install-deps.sh installs it)"
    done
    CLUSTER_TMP=$(mktemp -d /tmp/chromasieve-cluster-XXXXXX) || cluster_fail "cannot make a temporary folder"
    chmod 0755 "$CLUSTER_TMP"
    CLUSTER_DAEMONS=() # pids of the daemons, each run in the foreground as a child of this shell
    CLUSTER_SSH=""
    CLUSTER_SLURM=""
    trap cluster_stop EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# A TCP port on address $1 that nothing listens on now: from 10000-29999,
# below the kernel's range for outgoing connections. The daemon that takes
# it may still lose a race for it; the callers try again then.
cluster_port() {
    local addr=$1 port i
    for i in $(seq 100); do
        port=$((10000 + RANDOM % 20000))
        if ! (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
    done
    return 1
}

# Waits until something accepts connections on $1:$2, while process $3
# lives; at most $4 seconds (default 20).
cluster_wait_port() {
    local addr=$1 port=$2 pid=$3 limit=$((SECONDS + ${4:-20}))
    while [ $SECONDS -lt $limit ]; do
        kill -0 "$pid" 2>/dev/null || return 1
        (exec 3<>"/dev/tcp/$addr/$port") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}

# Stops one daemon started by this shell: TERM, then KILL after 10 s.
cluster_kill() {
    local pid=$1 i
    kill "$pid" 2>/dev/null || return 0
    for i in $(seq 200); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}

cluster_stop() {
    local rc=$? i
    trap - EXIT INT TERM
    # the Slurm cluster stopped as a user stops one (its jobs first), its
    # folder left for the logs
    [ -z "${CLUSTER_SLURM:-}" ] || bash "$CLUSTER_SLURM" stop --dir "$CLUSTER_TMP/slurm" --keep
    for ((i = ${#CLUSTER_DAEMONS[@]} - 1; i >= 0; i--)); do
        cluster_kill "${CLUSTER_DAEMONS[i]}"
    done
    if [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && [ -n "${CLUSTER_TMP:-}" ]; then
        local log
        for log in "$CLUSTER_TMP"/*.log "$CLUSTER_TMP"/slurm/*.log; do
            [ -s "$log" ] || continue
            echo "---- last lines of $log" >&2
            tail -n 15 "$log" >&2
        done
        echo "kept $CLUSTER_TMP for inspection" >&2
    elif [ -n "${CLUSTER_TMP:-}" ]; then
        rm -rf "$CLUSTER_TMP"
    fi
    exit "$rc"
}

# ---- sshd -----------------------------------------------------------------

# An sshd of our own on $2, known to ssh as host $1: a host key and a
# login key made for this run, a known_hosts file that holds exactly that
# host key (so StrictHostKeyChecking stays on), and none of the system's
# sshd or ssh configuration. The sanitizers' options are passed on to the
# commands run there, as a local run has them (nothing when they are unset).
sshd_start() {
    local name=$1 addr=$2 d="$CLUSTER_TMP/ssh" port pid attempt
    mkdir -p "$d"
    if [ ! -f "$d/id_ed25519" ]; then
        ssh-keygen -q -t ed25519 -N '' -C chromasieve-test -f "$d/id_ed25519" || cluster_fail "ssh-keygen failed"
        cp "$d/id_ed25519.pub" "$d/authorized_keys"
        : >"$d/known_hosts"
        : >"$d/ssh_config"
        CLUSTER_SSH="ssh -F $d/ssh_config"
    fi
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$d/host_$name" || cluster_fail "ssh-keygen failed"
    # sshd insists on its privilege separation folder, which the package's
    # service would make at boot
    [ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd
    for attempt in 1 2 3 4 5; do
        port=$(cluster_port "$addr") || cluster_fail "no free port on $addr"
        cat >"$d/sshd_$name.conf" <<CONF
ListenAddress $addr:$port
HostKey $d/host_$name
PidFile none
AuthorizedKeysFile $d/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
MaxStartups 50
LogLevel VERBOSE
AcceptEnv ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
CONF
        /usr/sbin/sshd -D -f "$d/sshd_$name.conf" -E "$CLUSTER_TMP/sshd_$name.log" &
        pid=$!
        if cluster_wait_port "$addr" "$port" "$pid"; then
            CLUSTER_DAEMONS+=("$pid")
            echo "[$addr]:$port $(cat "$d/host_$name.pub")" >>"$d/known_hosts"
            cat >>"$d/ssh_config" <<CONF
Host $name
    HostName $addr
    Port $port
    User root
    IdentityFile $d/id_ed25519
    IdentitiesOnly yes
    UserKnownHostsFile $d/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    BatchMode yes
    ConnectTimeout 10
    SendEnv ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
CONF
            return 0
        fi
        cluster_kill "$pid"
    done
    cluster_fail "sshd did not start on $addr (see $CLUSTER_TMP/sshd_$name.log)"
}

# ---- Slurm ----------------------------------------------------------------

# A one-node Slurm cluster on 127.0.0.1, started by the script a user
# runs for one (scripts/slurm/local-cluster.sh), in $CLUSTER_TMP/slurm.
# The node offers $1 CPUs (at most this machine's).
slurm_start() {
    local script exports
    script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/slurm" && pwd)/local-cluster.sh"
    CLUSTER_SLURM=$script
    exports=$(bash "$script" start --dir "$CLUSTER_TMP/slurm" --cpus "$1") || cluster_fail "local-cluster.sh start failed"
    eval "$exports"
    [ "${SLURM_CONF:-}" = "$CLUSTER_TMP/slurm/slurm.conf" ] || cluster_fail "local-cluster.sh start printed: $exports"
}
