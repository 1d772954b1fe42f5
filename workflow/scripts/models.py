"""results/models.csv: the lines of every model of the grid (results/G{g}_Q{q}/model.csv) in one
table, in the grid's order, with the models' leave-one-out comparison (results/loo/loo.csv). The
posterior of the number of occupied groups runs to the largest G of the grid, p_occupied_k being 0
for a model with fewer than k groups. With a single model the comparison's columns are empty."""

import csv
import sys

LOO_COLUMNS = ["elpd_loo", "elpd_loo_se", "p_loo", "pareto_k_high", "elpd_diff", "elpd_diff_se",
               "rank"]


def read_rows(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def main(snakemake):
    largest = int(snakemake.params.largest_g)
    header = (["model", "G", "Q", "chains", "sweeps", "groups_point", "occupied_mean"]
              + [f"p_occupied_{k}" for k in range(1, largest + 1)]
              + ["rhat_max", "ess_min", "ari_chains", "ari_truth", "time_s", "time_max_s"]
              + LOO_COLUMNS)
    comparison = {}
    for path in snakemake.input.loo:
        comparison = {row["model"]: row for row in read_rows(path)}
    rows = []
    for path in snakemake.input.rows:
        for row in read_rows(path):
            for k in range(int(row["G"]) + 1, largest + 1):
                row[f"p_occupied_{k}"] = "0"
            if snakemake.input.loo:
                if row["model"] not in comparison:
                    sys.exit(f"{snakemake.input.loo[0]} has no line of model {row['model']}")
                row.update({column: comparison[row["model"]][column] for column in LOO_COLUMNS})
            missing = [column for column in header
                       if column not in row and column not in LOO_COLUMNS]
            if missing:
                sys.exit(f"{path} has no column {', '.join(missing)}")
            rows.append(row)
    with open(snakemake.output[0], "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=header, extrasaction="ignore", restval="",
                                lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


main(snakemake)  # noqa: F821 (the object Snakemake gives a script)
