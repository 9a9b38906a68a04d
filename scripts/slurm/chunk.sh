#!/usr/bin/env bash
#SBATCH --open-mode=append
#SBATCH --requeue
# One task of a shot submitted by submit.sh: array task i renders frames
# FIRST + i*CHUNK to FIRST + (i+1)*CHUNK - 1 (LAST at most) with as many
# worker processes as the task has cores, keeping the frames already
# there, so that a task run again (scontrol requeue) renders only what is
# missing. Its exit status is the command's: 1 when a frame failed.
#
# usage (through sbatch --array): chunk.sh FIRST LAST CHUNK CHROMASIEVE REPORTS KEY-ARGUMENTS...
set -euo pipefail
if [ $# -lt 5 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "chunk.sh: a task of an array job made by scripts/slurm/submit.sh, not for running by hand" >&2
    exit 2
fi
first=$1 last=$2 chunk=$3 exe=$4 reports=$5
shift 5
a=$((first + SLURM_ARRAY_TASK_ID * chunk))
b=$((a + chunk - 1))
[ "$b" -le "$last" ] || b=$last
if [ "$a" -gt "$last" ]; then
    echo "chunk.sh: task $SLURM_ARRAY_TASK_ID starts after the shot's last frame $last" >&2
    exit 2
fi
jobs=${SLURM_CPUS_PER_TASK:-1}
report=()
[ -z "$reports" ] || report=(--report "$reports/${SLURM_JOB_NAME:-chromasieve}.$a-$b.jsonl")
echo "chunk.sh: job ${SLURM_ARRAY_JOB_ID:-?} task $SLURM_ARRAY_TASK_ID, attempt $((${SLURM_RESTART_COUNT:-0} + 1)), on $(hostname): frames $a-$b with --jobs $jobs" >&2
exec "$exe" key "$@" --frames "$a-$b" --jobs "$jobs" --skip-existing "${report[@]}"
