# One chain: a seeded start from velmora-init, then the velmora run. Everything of chain c of
# model G{g}_Q{q} lives in results/G{g}_Q{q}/chain{c}/:
#   Input/         the starting state
#   init.txt       velmora-init's report, ending with the velmora command that runs from it
#   init.err       velmora-init's standard error: its message when it failed (kept then, since
#                  Snakemake removes init.txt of a failed job)
#   Output/        velmora's output folder
#   velmora.log    velmora's standard output and standard error (kept when the run fails)
#   job.txt        where the run ran: scheduler, job_id (Slurm's), host, restarts
#   benchmark.txt  Snakemake's measure of the run: wall time (s), memory
#   and whatever else velmora-init writes beside the state (for a CSV file, its columns.csv)


rule init:
    input:
        data=DATA_FILE,
        types=[TYPES_FILE] if TYPES_FILE else [],
    output:
        state=directory(f"{R}/G{{g}}_Q{{q}}/chain{{c}}/Input"),
        report=f"{R}/G{{g}}_Q{{q}}/chain{{c}}/init.txt",
    params:
        data_args=INIT_DATA_ARGS,
        init_args=option_words(config.get("init") or {}),
        seed=chain_seed,
        chain=chain_name,
        # velmora-init writes Input/ and an empty Output/ into a folder of its own, so that an
        # Output/ of an earlier chain is left to the velmora rule, which starts it over.
        staging=lambda wildcards: chain_dir(wildcards) + "/init.tmp",
        folder=chain_dir,
        # Not the rule's declared log, which Snakemake would remove with a failed job's outputs.
        errors=lambda wildcards: chain_dir(wildcards) + "/init.err",
    resources:
        mem_mb=rule_resources("init", "mem_mb", 1000),
        runtime=rule_resources("init", "runtime", 10),
    shell:
        """
        rm -rf {params.staging}
        if ! {VELMORA_INIT} --data {input.data} {params.data_args} --G {wildcards.g} \
            --Q {wildcards.q} --seed {params.seed} {params.init_args} --run-dir {params.staging} \
            > {output.report} 2> {params.errors}; then
          echo "velmora-init failed on {params.chain} (its message in {params.errors}):" \
            "$(cat {params.errors})" >&2
          exit 1
        fi
        cat {params.errors} >&2
        mv {params.staging}/Input {output.state}
        rmdir {params.staging}/Output
        # Whatever else velmora-init writes beside the state (a CSV's columns.csv) goes beside it.
        find {params.staging} -mindepth 1 -maxdepth 1 -exec mv -f -t {params.folder} {{}} +
        rmdir {params.staging}
        sed -i 's#{params.staging}/#{params.folder}/#g' {output.report}  # the state's new place
        """


rule velmora:
    input:
        state=f"{R}/G{{g}}_Q{{q}}/chain{{c}}/Input",
        report=f"{R}/G{{g}}_Q{{q}}/chain{{c}}/init.txt",
    # The output is the file velmora writes at the end of the run, not the folder: Snakemake
    # removes a job's declared outputs before it runs it, and the folder of a chain that was
    # interrupted holds the checkpoint it continues from.
    output:
        finished=f"{R}/G{{g}}_Q{{q}}/chain{{c}}/Output/Z_mean.txt",
        job=f"{R}/G{{g}}_Q{{q}}/chain{{c}}/job.txt",
    benchmark:
        f"{R}/G{{g}}_Q{{q}}/chain{{c}}/benchmark.txt"
    threads: int(config.get("threads", 1))
    params:
        options=lambda wildcards: option_words(model_options(wildcards)),
        seed=chain_seed,
        chain=chain_name,
        folder=lambda wildcards: chain_dir(wildcards) + "/Output",
        # velmora's standard output is not the rule's declared log: Snakemake removes a job's
        # log before it runs the job, and the log of an interrupted chain is continued, not
        # rewritten, when the chain continues from its checkpoint.
        log=lambda wildcards: chain_dir(wildcards) + "/velmora.log",
    resources:
        mem_mb=rule_resources("velmora", "mem_mb", 2000),
        # A resubmitted job (after its time limit, say) gets the time limit times its attempt.
        runtime=lambda wildcards, attempt: rule_resources("velmora", "runtime", 120) * attempt,
    # A job that Slurm requeues (pre-emption) or that Snakemake resubmits (time limit, with the
    # profile's restart-times) runs this rule again. When the chain's folder holds a checkpoint,
    # velmora continues the interrupted run from it with --resume, given the chain's options
    # again (velmora refuses options that would change the chain), and velmora.log goes on. When it
    # cannot (no checkpoint; the options or the starting state changed; a damaged checkpoint),
    # the chain starts over with --overwrite, which replaces the files of an earlier run.
    shell:
        """
        layout=$(grep -E '^([^ ]*/)?velmora ' {input.report} \
          | grep -oE -- '--(N|J|D|Q|G|CnsIndx|OrdIndx) [0-9]+' | tr '\\n' ' ' || true)
        if [ -z "$layout" ]; then
          echo "{params.chain}: {input.report} holds no velmora command line" >&2
          exit 1
        fi
        mkdir -p {params.folder}
        {{
          if [ -n "${{SLURM_JOB_ID:-}}" ]; then
            echo "scheduler = slurm"
            echo "job_id = $SLURM_JOB_ID"
          else
            echo "scheduler = local"
            echo "job_id = "
          fi
          echo "host = $(hostname)"
          echo "restarts = ${{SLURM_RESTART_COUNT:-0}}"
        }} > {output.job}
        run_velmora() {{
          {VELMORA} --input-dir {input.state} --output-dir {params.folder} $layout \
            --seed {params.seed} --threads {threads} {params.options} "$@"
        }}
        status=1
        if [ -e {params.folder}/checkpoint.bin ]; then
          echo "{params.chain}: continuing the interrupted run of {params.folder}" >&2
          status=0
          run_velmora --resume >> {params.log} 2>&1 || status=$?
          if [ "$status" -eq 1 ]; then
            echo "{params.chain}: cannot continue ($(tail -n 1 {params.log})); starting over" >&2
          fi
        fi
        if [ "$status" -eq 1 ]; then
          status=0
          run_velmora --overwrite > {params.log} 2>&1 || status=$?
        fi
        if [ "$status" -ne 0 ]; then
          echo "velmora failed on {params.chain} (its output in {params.log}): $(tail -n 1 {params.log})" >&2
          exit 1
        fi
        """
