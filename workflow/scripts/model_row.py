"""One line of the model comparison (results/G{g}_Q{q}/model.csv).

From the model's summary folder (velmora-summary over all its chains, with --truth-dir where the
true groups are known), the chains' output folders and their Snakemake benchmark files:

  model, G, Q, chains        the model and its number of chains
  sweeps                     recorded sweeps over all chains
  groups_point               groups of the point-estimate partition (membership.csv, column point)
  occupied_mean              posterior mean of the number of occupied groups
  p_occupied_1 ... _G        posterior probability of 1 ... G occupied groups: the share of the
                             recorded sweeps of all chains whose ngNew.txt block has that many
                             non-empty groups
  rhat_max, ess_min          the largest R-hat (column rhat) and the smallest ESS (columns
                             ess_bulk and ess_tail) over the rows of diagnostics.csv of all chains
                             together (chain "all"), as velmora-summary's report gives them; NA
                             cells (constant quantities, acceptance rates) do not count
  ari_chains                 mean adjusted Rand index over the pairs of chains of the chains' own
                             point partitions, column ari of the summary's chain_agreement.csv
                             (empty with one chain)
  ari_truth                  adjusted Rand index of the point estimate with the true groups, row
                             point of the summary's truth.csv (empty without a truth)
  time_s, time_max_s         velmora's wall time summed over the chains, and the longest chain's
"""

import csv
import math
import sys
from collections import Counter
from pathlib import Path


class InputError(Exception):
    pass


def read_csv(path):
    with open(path, newline="") as handle:
        reader = csv.DictReader(handle)
        if reader.fieldnames is None:
            raise InputError(f"{path} is empty")
        return reader.fieldnames, list(reader)


def point_partition(summary_dir):
    """The point-estimate group of every observation, in observation order."""
    path = Path(summary_dir) / "membership.csv"
    header, rows = read_csv(path)
    for column in ("observation", "point"):
        if column not in header:
            raise InputError(f"{path} has no column {column} (header: {','.join(header)})")
    try:
        rows.sort(key=lambda row: int(row["observation"]))
        return [int(row["point"]) for row in rows]
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None


def occupied_per_sweep(output_dir, groups):
    """The number of non-empty groups of every recorded sweep, from ngNew.txt (G sizes a sweep)."""
    path = Path(output_dir) / "ngNew.txt"
    try:
        sizes = [float(word) for word in path.read_text().split()]
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None
    if len(sizes) % groups != 0:
        raise InputError(f"{path} holds {len(sizes)} group sizes, not whole sweeps of {groups}")
    return [sum(size > 0 for size in sizes[at:at + groups]) for at in range(0, len(sizes), groups)]


DIAGNOSTIC_COLUMNS = ("chain", "quantity", "rhat", "ess_bulk", "ess_tail")


def diagnostics_extremes(summary_dir):
    """The largest R-hat and the smallest ESS over the rows of all chains of diagnostics.csv."""
    path = Path(summary_dir) / "diagnostics.csv"
    header, rows = read_csv(path)
    missing = [column for column in DIAGNOSTIC_COLUMNS if column not in header]
    if missing:
        raise InputError(f"{path} has no column {', '.join(missing)} (header: {','.join(header)})")

    def values(columns):
        found = []
        for line, row in enumerate(rows, start=2):
            if row["chain"] != "all":
                continue
            for column in columns:
                cell = row[column]
                if cell == "NA":
                    continue  # undefined: a constant quantity, or an acceptance rate
                try:
                    found.append(float(cell))  # "Inf" too
                except ValueError:
                    raise InputError(f"{path} line {line}: {column} is {cell!r}, not a number")
        return found

    rhats, esses = values(["rhat"]), values(["ess_bulk", "ess_tail"])
    return (max(rhats) if rhats else None), (min(esses) if esses else None)


def mean_chain_agreement(summary_dir):
    """The mean adjusted Rand index over the pairs of chains of chain_agreement.csv."""
    path = Path(summary_dir) / "chain_agreement.csv"
    header, rows = read_csv(path)
    if "ari" not in header:
        raise InputError(f"{path} has no column ari (header: {','.join(header)})")
    if not rows:
        raise InputError(f"{path} has no pair of chains")
    try:
        return sum(float(row["ari"]) for row in rows) / len(rows)
    except ValueError as error:
        raise InputError(f"{path}: {error}") from None


def truth_agreement(summary_dir):
    """The adjusted Rand index of the point estimate with the true groups, from truth.csv."""
    path = Path(summary_dir) / "truth.csv"
    header, rows = read_csv(path)
    for column in ("partition", "ari"):
        if column not in header:
            raise InputError(f"{path} has no column {column} (header: {','.join(header)})")
    point = [row["ari"] for row in rows if row["partition"] == "point"]
    if len(point) != 1:
        raise InputError(f"{path} has {len(point)} rows of the partition point, not one")
    try:
        return float(point[0])
    except ValueError:
        raise InputError(f"{path}: the point estimate's ari is {point[0]!r}, not a number") from None


def wall_seconds(benchmark):
    """The wall time of a run from its Snakemake benchmark file (tab-separated, column s)."""
    with open(benchmark, newline="") as handle:
        rows = list(csv.DictReader(handle, delimiter="\t"))
    try:
        return float(rows[-1]["s"])
    except (IndexError, KeyError, TypeError, ValueError):
        raise InputError(f"{benchmark} is not a benchmark file (no value in column s)") from None


def number(value):
    if value is None:
        return ""
    if isinstance(value, (int, str)):
        return str(value)
    if math.isinf(value):
        return "Inf" if value > 0 else "-Inf"  # as velmora-summary and R write it
    return format(value, ".6g")


def model_row(groups, factors, summary, folders, benchmarks, truth):
    occupied = [k for folder in folders for k in occupied_per_sweep(folder, groups)]
    if not occupied:
        raise InputError(f"no recorded sweeps in {', '.join(map(str, folders))}")
    share = Counter(occupied)
    point = point_partition(summary)
    rhat_max, ess_min = diagnostics_extremes(summary)
    ari_chains = mean_chain_agreement(summary) if len(folders) > 1 else None
    ari_truth = truth_agreement(summary) if truth else None
    seconds = [wall_seconds(path) for path in benchmarks]

    row = {
        "model": f"G{groups}_Q{factors}",
        "G": groups,
        "Q": factors,
        "chains": len(folders),
        "sweeps": len(occupied),
        "groups_point": len(set(point)),
        "occupied_mean": sum(occupied) / len(occupied),
    }
    for k in range(1, groups + 1):
        row[f"p_occupied_{k}"] = share[k] / len(occupied)
    row.update({
        "rhat_max": rhat_max,
        "ess_min": ess_min,
        "ari_chains": ari_chains,
        "ari_truth": ari_truth,
        "time_s": sum(seconds),
        "time_max_s": max(seconds),
    })
    return row


def write_rows(path, header, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(header)
        for row in rows:
            writer.writerow([number(row.get(column)) for column in header])


def main(snakemake):
    wildcards = snakemake.wildcards
    truth = bool(snakemake.input.truth)
    row = model_row(int(wildcards.g), int(wildcards.q), snakemake.input.summary,
                    [Path(finished).parent for finished in snakemake.input.finished],
                    list(snakemake.input.benchmarks), truth)
    write_rows(snakemake.output[0], list(row), [row])


try:
    main(snakemake)  # noqa: F821 (the object Snakemake gives a script)
except (InputError, OSError) as error:
    model = f"G{snakemake.wildcards.g}_Q{snakemake.wildcards.q}"  # noqa: F821
    sys.exit(f"model comparison of {model}: {error}")
