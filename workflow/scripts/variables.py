"""results/loo/variables.txt: the input variables that every chain of every model retained (each
chain's Output/VarsRetained.txt), one 1-based number a line, for velmora-summary --variables: the
models are scored on the same data."""

import sys
from pathlib import Path


def retained(path):
    try:
        return {int(word) for word in path.read_text().split()}
    except ValueError as error:
        sys.exit(f"{path}: {error}")


def main(snakemake):
    common = None
    for finished in snakemake.input:
        kept = retained(Path(finished).parent / "VarsRetained.txt")
        common = kept if common is None else common & kept
    if not common:
        sys.exit("the models cannot be compared: no variable is retained in every chain of every "
                 "model (see each model's summary/selection.csv)")
    Path(snakemake.output[0]).write_text("".join(f"{v}\n" for v in sorted(common)))


main(snakemake)  # noqa: F821 (the object Snakemake gives a script)
