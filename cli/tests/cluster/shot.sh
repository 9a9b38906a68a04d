# A shot for the cluster tests, and the one local run to compare with.
# Sourced after daemons.sh; bash only.
#
#   shot_make DIR N WxH   DIR/fg.0001.png .. fg.N (four drawn frames over
#                         and over: drawing is slower than keying), and
#                         DIR/ref/out.%04d.png keyed in one local run
#   shot_same DIR OUT     fails unless DIR/OUT holds exactly the local
#                         run's files, byte for byte

shot_make() {
    local dir=$1 n=$2 size=$3 f
    mkdir -p "$dir/ref" || cluster_fail "cannot make $dir"
    (
        cd "$dir" || exit 1
        "$exe" sample -o src.%04d.png --frames 1-4 --size "$size" || exit 1
        for f in $(seq 1 "$n"); do
            cp "src.$(printf %04d $(((f - 1) % 4 + 1))).png" "fg.$(printf %04d "$f").png" || exit 1
        done
        "$exe" key fg.%04d.png -o ref/out.%04d.png --frames "1-$n" --jobs 4 --quiet
    ) || cluster_fail "the shot or its local run failed"
}

shot_same() {
    local dir=$1 out=$2 f
    [ "$(cd "$dir/ref" && ls)" = "$(cd "$dir/$out" && ls)" ] ||
        cluster_fail "$out holds other files than the local run: $(cd "$dir/$out" && ls | tr '\n' ' ')"
    for f in "$dir"/ref/*; do
        cmp -s "$f" "$dir/$out/${f##*/}" || cluster_fail "$out/${f##*/} differs from the local run's"
    done
}

# The frames with status $1 in the report files $2...: sorted, on one line.
report_frames() {
    local status=$1
    shift
    cat "$@" | jq -r --arg s "$status" 'select(.status == $s) | .frame' | sort -n | tr '\n' ' '
}
