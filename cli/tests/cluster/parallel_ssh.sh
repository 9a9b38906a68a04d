#!/usr/bin/env bash
# GNU parallel over ssh, as the README shows it: two sshd "hosts" of this
# run's own on 127.0.0.2 and 127.0.0.3 render the chunks of a shot in one
# shared folder, and the files are the same as one local run's.
#
#   parallel_ssh.sh CHROMASIEVE
set -uo pipefail
exe=$(realpath "$1")
source "$(dirname "$0")/daemons.sh"
cluster_init ssh ssh-keygen /usr/sbin/sshd parallel cmp

sshd_start render1 127.0.0.2
sshd_start render2 127.0.0.3

shot="$CLUSTER_TMP/shot"
mkdir -p "$shot/ref" "$shot/par"
cd "$shot" || cluster_fail "no shot folder"

# 48 frames of 960x540, four drawn frames over and over (drawing is slower
# than keying), long enough for a chunk to be caught midway
"$exe" sample -o src.%04d.png --frames 1-4 --size 960x540 || cluster_fail "sample failed"
for f in $(seq 1 48); do
    cp "src.$(printf %04d $(((f - 1) % 4 + 1))).png" "fg.$(printf %04d "$f").png"
done
chunks=(1-12 13-24 25-36 37-48)

"$exe" key fg.%04d.png -o ref/out.%04d.png --frames 1-48 --jobs 4 --quiet || cluster_fail "the local run failed"

# the chunks of a shot over ssh; $1 the output folder, $2 the joblog, the
# rest more options of `key`
chunks_over_ssh() {
    local out=$1 joblog=$2
    shift 2
    parallel --will-cite --ssh "$CLUSTER_SSH" -S render1,render2 -j 2 --workdir "$shot" --joblog "$joblog" \
        "$(printf %q "$exe") key fg.%04d.png -o $out/out.%04d.png --jobs 1 --quiet --frames {} $*" ::: "${chunks[@]}"
}

# the same files as the local run, and no others
same_as_local() {
    local out=$1 f
    [ "$(cd ref && ls)" = "$(cd "$out" && ls)" ] || cluster_fail "$out holds other files than the local run: $(cd "$out" && ls | tr '\n' ' ')"
    for f in ref/*; do
        cmp -s "$f" "$out/${f#ref/}" || cluster_fail "$out/${f#ref/} differs from the local run's"
    done
}

chunks_over_ssh par par.joblog || cluster_fail "parallel failed (joblog: $(cat par.joblog))"
same_as_local par
# both hosts rendered chunks: the joblog's host column
hosts=$(awk 'NR > 1 { print $2 }' par.joblog | sort -u | tr '\n' ' ')
[ "$hosts" = "render1 render2 " ] || cluster_fail "the chunks ran on '$hosts', not on both hosts"

echo "parallel_ssh: 4 chunks on two ssh hosts gave the local run's 48 files"
