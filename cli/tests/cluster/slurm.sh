#!/usr/bin/env bash
# A shot through scripts/slurm/submit.sh on a one-node Slurm cluster of the
# test's own (munged, slurmctld, slurmd on loopback): an array job of one
# task per chunk, each with --jobs from its cores. One task fails on
# purpose (an input frame is missing); it is requeued once the frame is
# back and renders only what it lacks, and the files are the same as one
# local run's.
#
#   slurm.sh CHROMASIEVE
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
submit="$here/../../../scripts/slurm/submit.sh"
source "$here/daemons.sh"
source "$here/shot.sh"
cluster_init munged slurmctld slurmd sbatch squeue scontrol scancel sinfo cmp jq

slurm_start 4

shot="$CLUSTER_TMP/shot"
shot_make "$shot" 24 320x180
mkdir -p "$shot/out" "$shot/logs"
cd "$shot" || cluster_fail "no shot folder"

# Waits until job $1 has left the queue (at most 120 s), then prints
# "TASK STATE EXITCODE RESTARTS" per array task, by task.
finished() {
    local job=$1 deadline=$((SECONDS + 120))
    while [ -n "$(squeue --noheader --jobs="$job" --format=%i 2>/dev/null)" ]; do
        [ $SECONDS -lt $deadline ] || cluster_fail "job $job still queued after 120 s: $(squeue --jobs="$job" 2>&1)"
        sleep 0.2
    done
    scontrol --oneliner show job "$job" |
        sed -E 's/.*ArrayTaskId=([0-9]+).* JobState=([A-Z_]+).* Restarts=([0-9]+).* ExitCode=([0-9:]+).*/\1 \2 \4 \3/' |
        sort -n
}

# Chunks of 5: tasks 0-4 take 1-5, 6-10, 11-15, 16-20, 21-24; task 2
# cannot read frame 13.
mv fg.0013.png hidden.png
job=$(bash "$submit" --frames 1-24 --chunk 5 --reports reports --chromasieve "$exe" \
    --cpus-per-task=2 --output="logs/%x_%a.log" -- fg.%04d.png -o out/out.%04d.png --quiet) ||
    cluster_fail "submit.sh failed"
states=$(finished "$job")
expected="0 COMPLETED 0:0 0
1 COMPLETED 0:0 0
2 FAILED 1:0 0
3 COMPLETED 0:0 0
4 COMPLETED 0:0 0"
[ "$states" = "$expected" ] || cluster_fail "the tasks ended as (task state exit restarts):
$states"
[ ! -e out/out.0013.png ] || cluster_fail "frame 13 was written without its input"
grep -q "task 2, attempt 1, on .*: frames 11-15 with --jobs 2" logs/out_2.log ||
    cluster_fail "task 2 did not take frames 11-15 with --jobs 2 from its cores: $(cat logs/out_2.log)"

# The frame back, the failed task requeued. Slurm holds a requeued job
# back for a while before it may start again; the test lets it start now.
mv hidden.png fg.0013.png
scontrol requeue "${job}_2" || cluster_fail "scontrol requeue failed"
scontrol update JobId="${job}_2" StartTime=now || cluster_fail "scontrol update failed"
states=$(finished "$job")
expected="0 COMPLETED 0:0 0
1 COMPLETED 0:0 0
2 COMPLETED 0:0 1
3 COMPLETED 0:0 0
4 COMPLETED 0:0 0"
[ "$states" = "$expected" ] || cluster_fail "after the requeue the tasks ended as (task state exit restarts):
$states"
grep -q "task 2, attempt 2" logs/out_2.log || cluster_fail "no second attempt in task 2's log"

shot_same "$shot" out
# the reports: task 2's file holds both attempts; frame 13 failed, then
# was rendered, and no frame was rendered twice
[ "$(report_frames failed reports/*.jsonl)" = "13 " ] ||
    cluster_fail "failed frames in the reports: $(report_frames failed reports/*.jsonl)"
[ "$(report_frames rendered reports/*.jsonl)" = "$(seq 1 24 | tr '\n' ' ')" ] ||
    cluster_fail "rendered frames in the reports: $(report_frames rendered reports/*.jsonl)"
# the second attempt: frames 11 and 12, done before 13 failed, skipped;
# 13 rendered (14 and 15 too, where the first attempt stopped at 13)
retry=$(tail -n 5 reports/out.11-15.jsonl | jq -r '"\(.frame) \(.status)"' | sort -n | tr '\n' ',')
pattern='^11 skipped,12 skipped,13 rendered,14 (skipped|rendered),15 (skipped|rendered),$'
[[ $retry =~ $pattern ]] ||
    cluster_fail "the requeued task did: $retry"

echo "slurm: job $job, 5 tasks of 5 frames with --jobs 2; task 2 failed on a missing frame," \
    "was requeued and rendered only what it lacked; the files are the local run's"
