"""results/models.csv: the lines of every model of the grid (results/G{g}_Q{q}/model.csv) in one
table, in the grid's order. The posterior of the number of occupied groups runs to the largest G of
the grid, p_occupied_k being 0 for a model with fewer than k groups."""

import csv
import sys


def main(snakemake):
    largest = int(snakemake.params.largest_g)
    header = (["model", "G", "Q", "chains", "sweeps", "groups_point", "occupied_mean"]
              + [f"p_occupied_{k}" for k in range(1, largest + 1)]
              + ["rhat_max", "ess_min", "ari_chains", "ari_truth", "time_s", "time_max_s"])
    rows = []
    for path in snakemake.input:
        with open(path, newline="") as handle:
            for row in csv.DictReader(handle):
                for k in range(int(row["G"]) + 1, largest + 1):
                    row[f"p_occupied_{k}"] = "0"
                missing = [column for column in header if column not in row]
                if missing:
                    sys.exit(f"{path} has no column {', '.join(missing)}")
                rows.append(row)
    with open(snakemake.output[0], "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=header, extrasaction="ignore",
                                lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


main(snakemake)  # noqa: F821 (the object Snakemake gives a script)
