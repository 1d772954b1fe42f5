# The comparison of the models: one line per model (results/G{g}_Q{q}/model.csv), computed from
# its summary and its chains; the models' leave-one-out cross-validation (results/loo/), every
# model scored on the variables that every chain of every model retained; then results/models.csv
# with every model of the grid. The Python and R steps run where Snakemake runs.

localrules:
    chain_weights,
    model_row,
    loo_variables,
    loo,
    models,


LOO = config.get("loo") or {}


rule model_row:
    input:
        summary=f"{R}/G{{g}}_Q{{q}}/summary",
        finished=lambda wildcards: model_chains(wildcards, "Output/Z_mean.txt"),
        benchmarks=lambda wildcards: model_chains(wildcards, "benchmark.txt"),
        truth=truth_input,
    output:
        f"{R}/G{{g}}_Q{{q}}/model.csv",
    script:
        "../scripts/model_row.py"


def every_chain(tail):
    return [f"{R}/{model}/chain{c}/{tail}" for model in MODELS for c in range(1, CHAINS + 1)]


rule loo_variables:
    input:
        every_chain("Output/Z_mean.txt"),
    output:
        f"{R}/loo/variables.txt",
    script:
        "../scripts/variables.py"


# velmora-summary --pointwise over a model's chains, on the variables of every model.
rule pointwise:
    input:
        finished=lambda wildcards: model_chains(wildcards, "Output/Z_mean.txt"),
        variables=f"{R}/loo/variables.txt",
    output:
        folder=directory(f"{R}/G{{g}}_Q{{q}}/loo"),
        report=f"{R}/G{{g}}_Q{{q}}/loo.txt",
    threads: int(LOO.get("threads", 1))
    params:
        chains=lambda wildcards, input: " ".join(
            f"--output-dir {Path(finished).parent}" for finished in input.finished),
        sweeps=f"--loglik-sweeps {int(LOO['sweeps'])}" if "sweeps" in LOO else "",
    resources:
        mem_mb=rule_resources("pointwise", "mem_mb", 2000),
        runtime=rule_resources("pointwise", "runtime", 30),
    shell:
        """
        if ! {VELMORA_SUMMARY} {params.chains} --pointwise --variables {input.variables} \
            {params.sweeps} --threads {threads} --write-dir {output.folder} > {output.report}; then
          echo "velmora-summary --pointwise failed on model G{wildcards.g}_Q{wildcards.q}:" \
            "$(cat {output.report})" >&2
          exit 1
        fi
        """


def loo_models(wildcards):
    return [f"{model}={R}/{model}/loo:" + ",".join(f"{R}/{model}/chain{c}" for c in range(1, CHAINS + 1))
            for model in MODELS]


rule loo:
    input:
        pointwise=expand(f"{R}/{{model}}/loo", model=MODELS),
        variables=f"{R}/loo/variables.txt",
        script=str(REPO / "workflow" / "scripts" / "loo.R"),
    output:
        table=f"{R}/loo/loo.csv",
        report=f"{R}/loo/loo.txt",
    params:
        models=loo_models,
        library=str(Path(VELMORA).parent.parent / "R-library"),
    shell:
        """
        R_LIBS={params.library}${{R_LIBS:+:$R_LIBS}} VELMORA_SUMMARY={VELMORA_SUMMARY} \
          Rscript --no-save --no-restore {input.script} {output.table} {output.report} \
          {input.variables} {params.models}
        cat {output.report}
        """


# With `pool: stacked`, each model's chains weighted by stacking (the R package's
# write_chain_weights(): each chain's PSIS-LOO, loo::stacking_weights()), from the pointwise
# values of the models' comparison (results/G{g}_Q{q}/loo/), for the model's summary.
rule chain_weights:
    input:
        pointwise=f"{R}/G{{g}}_Q{{q}}/loo",
        finished=lambda wildcards: model_chains(wildcards, "Output/Z_mean.txt"),
        script=str(REPO / "workflow" / "scripts" / "chain_weights.R"),
    output:
        f"{R}/G{{g}}_Q{{q}}/chain_weights.csv",
    params:
        runs=lambda wildcards, input: " ".join(str(Path(f).parent.parent) for f in input.finished),
        library=str(Path(VELMORA).parent.parent / "R-library"),
    shell:
        """
        R_LIBS={params.library}${{R_LIBS:+:$R_LIBS}} VELMORA_SUMMARY={VELMORA_SUMMARY} \
          Rscript --no-save --no-restore {input.script} {output} {input.pointwise} {params.runs}
        """


rule models:
    input:
        rows=expand(f"{R}/{{model}}/model.csv", model=MODELS),
        loo=[f"{R}/loo/loo.csv"] if len(MODELS) > 1 else [],
    output:
        f"{R}/models.csv",
    params:
        largest_g=max(GS),
    script:
        "../scripts/models.py"
