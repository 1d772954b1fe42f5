# The comparison of the models: one line per model (results/G{g}_Q{q}/model.csv), computed from
# its summary and its chains, then results/models.csv with every model of the grid. Both are
# small Python steps that run where Snakemake runs.

localrules:
    model_row,
    models,


rule model_row:
    input:
        summary=f"{R}/G{{g}}_Q{{q}}/summary",
        chain_summaries=lambda wildcards: model_chains(wildcards, "summary") if CHAINS > 1 else [],
        finished=lambda wildcards: model_chains(wildcards, "Output/Z_mean.txt"),
        benchmarks=lambda wildcards: model_chains(wildcards, "benchmark.txt"),
        truth=truth_input,
    output:
        f"{R}/G{{g}}_Q{{q}}/model.csv",
    script:
        "../scripts/model_row.py"


rule models:
    input:
        expand(f"{R}/{{model}}/model.csv", model=MODELS),
    output:
        f"{R}/models.csv",
    params:
        largest_g=max(GS),
    script:
        "../scripts/models.py"
