#!/usr/bin/env python3
"""Prints the state of a Slurm job as Snakemake's --cluster-status expects it: running, success or
failed. It asks slurmctld (scontrol show job, then squeue), so it works without the accounting
daemon that sacct needs. slurmctld forgets a finished job after MinJobAge (300 s by default);
Snakemake asks every few seconds, well within that.

Usage: status.py JOBID
"""

import re
import subprocess
import sys
import time

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED",
           "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED",
           "RESV_DEL_HOLD"}
FAILED = {"FAILED", "TIMEOUT", "CANCELLED", "NODE_FAIL", "OUT_OF_MEMORY", "BOOT_FAIL",
          "DEADLINE", "PREEMPTED", "REVOKED", "SPECIAL_EXIT"}


def job_state(job_id):
    """The job's state and a description of it (name, exit code, output file), None when Slurm
    does not know the job; raises when Slurm does not answer."""
    shown = subprocess.run(["scontrol", "show", "job", "--oneliner", job_id],
                           capture_output=True, text=True)
    fields = dict(re.findall(r"(\w+)=(\S*)", shown.stdout))
    if shown.returncode == 0 and "JobState" in fields:
        about = (f"{fields.get('JobName', '')}, exit code {fields.get('ExitCode', '?')}, "
                 f"output in {fields.get('StdOut', '?')}")
        return fields["JobState"], about
    listed = subprocess.run(["squeue", "--noheader", "--jobs", job_id, "--format=%T %j"],
                            capture_output=True, text=True)
    if listed.returncode == 0 and listed.stdout.strip():
        state, _, name = listed.stdout.strip().partition(" ")
        return state, name
    if "Invalid job id" in shown.stderr + listed.stderr:
        return None, ""
    raise RuntimeError((shown.stderr or listed.stderr).strip() or "no answer from scontrol")


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: status.py JOBID")
    job_id = argv[1]
    for attempt in range(5):
        try:
            state, about = job_state(job_id)
            break
        except RuntimeError as error:
            if attempt == 4:
                # slurmctld unreachable: keep waiting rather than fail a job that may be running.
                print(f"status.py: Slurm job {job_id}: {error}", file=sys.stderr)
                print("running")
                return
            time.sleep(2)
    if state is None:
        print(f"status.py: Slurm no longer knows job {job_id}", file=sys.stderr)
        print("failed")
    elif state == "COMPLETED":
        print("success")
    elif state in RUNNING:
        print("running")
    else:
        known = "" if state in FAILED else " (a state this script does not know)"
        print(f"status.py: Slurm job {job_id} ended {state}{known}: {about}", file=sys.stderr)
        print("failed")


if __name__ == "__main__":
    main(sys.argv)
