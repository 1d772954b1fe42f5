#!/usr/bin/env python3
"""Submits one Snakemake job script with sbatch and prints the Slurm job id (Snakemake's --cluster
command for workflow/slurm).

Cores are the job's threads, memory its resource mem_mb (MB), time its resource runtime
(minutes), as the workflow's config sets them. The job is named after its rule and wildcards,
writes its output to slurm-logs/RULE/NAME-JOBID.out (appended to when Slurm requeues it) and asks
to be requeued when it is pre-empted. Anything else (partition, account, QOS) comes from sbatch's
own environment variables (SBATCH_PARTITION, SBATCH_ACCOUNT, ...).

Usage: submit.py JOBSCRIPT
"""

import json
import re
import subprocess
import sys
from pathlib import Path


def job_properties(jobscript):
    """The properties Snakemake writes into its job script ("# properties = {json}")."""
    with open(jobscript) as handle:
        for line in handle:
            match = re.match(r"# properties = (.*)", line)
            if match:
                return json.loads(match.group(1))
    sys.exit(f"submit.py: {jobscript} holds no '# properties' line")


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: submit.py JOBSCRIPT")
    jobscript = argv[1]
    properties = job_properties(jobscript)
    resources = properties.get("resources") or {}
    rule = properties.get("rule") or f"group-{properties.get('groupid', 'job')}"
    wildcards = properties.get("wildcards") or {}
    name = ".".join([rule] + [f"{key}{value}" for key, value in wildcards.items()])
    logs = Path("slurm-logs") / rule
    logs.mkdir(parents=True, exist_ok=True)

    command = ["sbatch", "--parsable", f"--job-name={name}",
               f"--cpus-per-task={int(properties.get('threads') or 1)}",
               f"--output={logs}/{name}-%j.out", "--open-mode=append", "--requeue"]
    if "mem_mb" in resources:
        command.append(f"--mem={int(resources['mem_mb'])}")
    if "runtime" in resources:
        command.append(f"--time={int(resources['runtime'])}")
    command.append(jobscript)

    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"submit.py: {' '.join(command)} failed (exit {result.returncode}): "
                 f"{result.stderr.strip() or result.stdout.strip()}")
    # --parsable prints "jobid" or "jobid;cluster".
    job_id = result.stdout.strip().split(";")[0]
    if not job_id.isdigit():
        sys.exit(f"submit.py: sbatch printed no job id: {result.stdout.strip()!r}")
    print(job_id)


if __name__ == "__main__":
    main(sys.argv)
