#!/usr/bin/env bash
# Submits one shot to Slurm as one array job: a task per chunk of frames,
# each running `chromasieve key ... --frames A-B --skip-existing` (see
# chunk.sh), so a task run again renders only what it is missing.
#
# usage: scripts/slurm/submit.sh --frames A-B [--chunk N] [--reports DIR]
#            [--chromasieve PATH] [--max-running N] [SBATCH OPTION]...
#            -- KEY ARGUMENTS...
#
#   --frames A-B        the shot's frames
#   --chunk N           frames per task (default 10)
#   --reports DIR       each task adds its --report lines to
#                       DIR/JOBNAME.A-B.jsonl (its frames; kept over retries)
#   --chromasieve PATH  the command the tasks run (default: chromasieve on
#                       PATH here, which the nodes must see at the same path)
#   --max-running N     at most N tasks of the shot at once
#   SBATCH OPTION       anything else before -- goes to sbatch as it is and
#                       wins over the defaults: --cpus-per-task=4 (which
#                       becomes each task's --jobs), --job-name from the
#                       output's name, --output=slurm-%x-%A_%a.out
#   KEY ARGUMENTS       what `chromasieve key` gets, without --frames and
#                       --jobs, which each task sets itself
#
# Prints the job id on standard output. Run it in the shot's folder on the
# shared file system (the tasks start there), or give absolute paths.
#
# example:
#   scripts/slurm/submit.sh --frames 1001-1240 --chunk 20 --reports reports \
#       --partition=render --cpus-per-task=8 \
#       -- fg.%04d.exr --background plate.exr -o comp/comp.%04d.exr --quiet
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
me="submit.sh"

die() {
    echo "$me: $*" >&2
    exit 2
}
help() {
    sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
}

frames="" chunk=10 reports="" exe="" max_running=""
sbatch_args=()
while [ $# -gt 0 ]; do
    case $1 in
    --) shift; break ;;
    -h | --help) help ;;
    --frames | --chunk | --reports | --chromasieve | --max-running)
        [ $# -ge 2 ] || die "$1 needs a value"
        case $1 in
        --frames) frames=$2 ;; --chunk) chunk=$2 ;; --reports) reports=$2 ;;
        --chromasieve) exe=$2 ;; --max-running) max_running=$2 ;;
        esac
        shift 2 ;;
    --frames=* | --chunk=* | --reports=* | --chromasieve=* | --max-running=*)
        v=${1#*=}
        case $1 in
        --frames=*) frames=$v ;; --chunk=*) chunk=$v ;; --reports=*) reports=$v ;;
        --chromasieve=*) exe=$v ;; --max-running=*) max_running=$v ;;
        esac
        shift ;;
    *) sbatch_args+=("$1"); shift ;;
    esac
done
key=("$@")

[ -n "$frames" ] || die "--frames A-B is needed (see --help)"
[[ $frames =~ ^([0-9]+)(-([0-9]+))?$ ]] || die "--frames $frames: expected A-B with 0 <= A <= B, or one frame number"
first=$((10#${BASH_REMATCH[1]}))
last=$((10#${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}))
[ "$first" -le "$last" ] || die "--frames $frames: expected A-B with 0 <= A <= B, or one frame number"
[[ $chunk =~ ^[1-9][0-9]{0,5}$ ]] || die "--chunk $chunk: expected a number of frames from 1"
[ -z "$max_running" ] || [[ $max_running =~ ^[1-9][0-9]*$ ]] || die "--max-running $max_running: expected a number from 1"
[ ${#key[@]} -gt 0 ] || die "the arguments of chromasieve key come after -- (see --help)"

output=""
for ((i = 0; i < ${#key[@]}; i++)); do
    case ${key[i]} in
    --frames | --frames=* | --jobs | --jobs=* | -j | --skip-existing | --report | --report=*)
        die "${key[i]%%=*} is set by each task: give --frames, --chunk, --cpus-per-task and --reports to $me" ;;
    -o | --output) output=${key[i + 1]:-} ;;
    --output=*) output=${key[i]#--output=} ;;
    esac
done
[ -n "$output" ] || die "the arguments of chromasieve key need -o OUTPUT"

if [ -z "$exe" ]; then
    exe=$(command -v chromasieve) || die "chromasieve is not on PATH: give --chromasieve PATH"
fi
[ -x "$exe" ] || die "--chromasieve $exe: not an executable file"
exe=$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")
if [ -n "$reports" ]; then
    mkdir -p "$reports" || die "cannot make the reports folder $reports"
    reports=$(cd "$reports" && pwd)
fi

# the job is named after the shot's output: comp/comp.%04d.exr -> comp
name=$(basename "$output")
name=${name%%%*}
name=${name%%[._-]}
[ -n "$name" ] || name=chromasieve

tasks=$(((last - first) / chunk + 1))
array="0-$((tasks - 1))${max_running:+%$max_running}"
out=$(sbatch --parsable --job-name="$name" --cpus-per-task=4 --output="slurm-%x-%A_%a.out" \
    "${sbatch_args[@]}" --array="$array" \
    "$here/chunk.sh" "$first" "$last" "$chunk" "$exe" "$reports" "${key[@]}") || exit 1
job=${out%%;*}
echo "$me: shot $name, frames $first-$last in $tasks tasks of $chunk frames: job $job" >&2
echo "$job"
