# velmora-summary over the chains of a model (results/G{g}_Q{q}/summary/): its CSV files (with
# the chains' agreement, chain_agreement.csv, and with a truth truth.csv) into the folder and its
# report to summary.txt beside it.


def summary_options(wildcards):
    """The truth to compare with, and the config's `loglik-sweeps` (the summary used for LOO
    takes `loo: sweeps` instead)."""
    words = []
    if TRUTH_DIR:
        words.append(f"--truth-dir {shlex.quote(TRUTH_DIR)}")
    if "loglik-sweeps" in config:
        words.append(f"--loglik-sweeps {int(config['loglik-sweeps'])}")
    return " ".join(words)


def truth_input(wildcards):
    return [TRUTH_DIR] if TRUTH_DIR else []


def weights_file(wildcards):
    return f"{R}/G{wildcards.g}_Q{wildcards.q}/chain_weights.csv"


def pool_options(wildcards):
    """velmora-summary's --pool of a model's summary (config `pool:`)."""
    if POOL == "stacked":
        return f"--pool stacked --chain-weights {shlex.quote(weights_file(wildcards))}"
    return f"--pool {POOL}" if POOL == "all" else ""


rule summary:
    input:
        finished=lambda wildcards: model_chains(wildcards, "Output/Z_mean.txt"),
        truth=truth_input,
        weights=lambda wildcards: [weights_file(wildcards)] if POOL == "stacked" else [],
    output:
        folder=directory(f"{R}/G{{g}}_Q{{q}}/summary"),
        report=f"{R}/G{{g}}_Q{{q}}/summary.txt",
    params:
        chains=lambda wildcards, input: " ".join(
            [f"--output-dir {Path(finished).parent}" for finished in input.finished]
            + [f"--log {Path(finished).parent.parent}/velmora.log" for finished in input.finished]),
        options=lambda wildcards: " ".join(
            word for word in (summary_options(wildcards), pool_options(wildcards)) if word),
    resources:
        mem_mb=rule_resources("summary", "mem_mb", 2000),
        runtime=rule_resources("summary", "runtime", 30),
    shell:
        """
        if ! {VELMORA_SUMMARY} {params.chains} {params.options} --write-dir {output.folder} \
            > {output.report}; then
          echo "velmora-summary failed on model G{wildcards.g}_Q{wildcards.q}:" \
            "$(cat {output.report})" >&2
          exit 1
        fi
        """

