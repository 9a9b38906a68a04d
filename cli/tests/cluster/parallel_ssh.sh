#!/usr/bin/env bash
# GNU parallel over ssh, as the README shows it: two sshd "hosts" of this
# run's own on 127.0.0.2 and 127.0.0.3 render the chunks of a shot in one
# shared folder, and the files are the same as one local run's.
#
#   parallel_ssh.sh CHROMASIEVE
set -uo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/daemons.sh"
source "$(dirname "$0")/shot.sh"
cluster_init ssh ssh-keygen /usr/sbin/sshd parallel cmp jq

sshd_start render1 127.0.0.2
sshd_start render2 127.0.0.3

shot="$CLUSTER_TMP/shot"
# 48 frames of 960x540: a chunk of 12 is long enough to be caught midway
shot_make "$shot" 48 960x540
mkdir -p "$shot/par" "$shot/pids"
cd "$shot" || cluster_fail "no shot folder"
chunks=(1-12 13-24 25-36 37-48)

# the chunks of a shot over ssh; $1 the output folder, $2 the joblog, the
# rest more options of `key`. Each chunk first writes its process id to
# pids/OUTPUT.N (N the chunk's number), so that the test can kill exactly
# that chunk.
chunks_over_ssh() {
    local out=$1 joblog=$2
    shift 2
    parallel --will-cite --ssh "$CLUSTER_SSH" -S render1,render2 -j 2 --workdir "$shot" --joblog "$joblog" \
        "echo \$\$ >pids/$out.{#}; exec $(printf %q "$exe") key fg.%04d.png -o $out/out.%04d.png --jobs 1 --quiet --frames {} $*" \
        ::: "${chunks[@]}"
}

chunks_over_ssh par par.joblog || cluster_fail "parallel failed (joblog: $(cat par.joblog))"
shot_same "$shot" par
# both hosts rendered chunks: the joblog's host column
hosts=$(awk 'NR > 1 { print $2 }' par.joblog | sort -u | tr '\n' ' ')
[ "$hosts" = "render1 render2 " ] || cluster_fail "the chunks ran on '$hosts', not on both hosts"

# A chunk killed midway (as when a machine goes down: SIGKILL, no time to
# clean up) and the whole shot run again with --skip-existing: the same
# files, and by the reports no frame rendered twice.
mkdir -p cut reports
chunks_over_ssh cut cut.joblog "--report reports/first.{#}.jsonl" &
first=$!
victim=3 # frames 25-36
written() { ls cut/out.002[5-9].png cut/out.003[0-6].png 2>/dev/null | wc -l; }
deadline=$((SECONDS + 60))
until [ -s pids/cut.$victim ] && [ "$(written)" -gt 0 ]; do
    [ $SECONDS -lt $deadline ] || cluster_fail "chunk $victim wrote no frame within 60 s"
    sleep 0.02
done
kill -9 "$(cat pids/cut.$victim)"
wait "$first" && cluster_fail "parallel said every chunk succeeded although chunk $victim was killed"
left=$(written)
[ "$left" -lt 12 ] || cluster_fail "chunk $victim finished before it was killed; the test did not cut it short"

chunks_over_ssh cut again.joblog "--skip-existing --report reports/again.{#}.jsonl" ||
    cluster_fail "the run with --skip-existing failed (joblog: $(cat again.joblog))"
shot_same "$shot" cut

twice=$(cat reports/*.jsonl | jq -r 'select(.status == "rendered") | .frame' | sort -n | uniq -d | tr '\n' ' ')
[ -z "$twice" ] || cluster_fail "frames rendered twice: $twice"
again=$(report_frames rendered reports/again.*.jsonl)
[ -n "$again" ] || cluster_fail "the second run rendered nothing"
for f in $again; do
    [ "$f" -ge 25 ] && [ "$f" -le 36 ] || cluster_fail "the second run rendered frame $f, outside the killed chunk"
done
# the second run accounts for all 48 frames, each skipped or rendered
skipped=$(report_frames skipped reports/again.*.jsonl)
[ "$(echo $skipped $again | tr ' ' '\n' | sort -n | tr '\n' ' ')" = "$(seq 1 48 | tr '\n' ' ')" ] ||
    cluster_fail "the second run skipped $skipped and rendered $again"

echo "parallel_ssh: 4 chunks on two ssh hosts gave the local run's 48 files; chunk $victim was killed" \
    "with $left of its 12 frames written, and --skip-existing rendered frames $again and skipped the rest"
