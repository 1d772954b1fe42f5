#!/usr/bin/env python3
"""A stand-in for the multi-chain velmora-summary, for the workflow test while the installed
velmora-summary has no --write-dir: it takes the same command line (--output-dir and --log once
per chain, --truth-dir, --MaxIter, --write-dir DIR) and writes the two files the workflow reads,
in the layout the summary defines:

  membership.csv   observation,point,uncertainty,p1,...,pG: the point group is each observation's
                   most frequent label over the recorded sweeps of all chains (no relabelling)
  diagnostics.csv  chain,quantity,rhat,ess_bulk,ess_tail,geweke_z for each chain and for all
                   chains: split R-hat (Gelman et al. 2013) and a Geyer (1992) initial-positive-
                   sequence ESS of each weight, each group size and the number of occupied groups

It checks the command line as strictly as the program does (every --output-dir must hold a run),
so a wrong rule still fails. It is no summary of a run: its figures only feed the test.
"""

import argparse
import math
import statistics
import sys
from collections import Counter
from pathlib import Path


def blocks(path, width):
    values = [float(word) for word in path.read_text().split()]
    if not values or len(values) % width:
        sys.exit(f"summary stand-in: {path} holds {len(values)} numbers, not blocks of {width}")
    return [values[at:at + width] for at in range(0, len(values), width)]


def split_rhat(series_list):
    halves = []
    for series in series_list:
        half = len(series) // 2
        if half >= 2:
            halves += [series[:half], series[-half:]]
    if len(halves) < 2:
        return None
    n = len(halves[0])
    means = [statistics.fmean(h) for h in halves]
    within = statistics.fmean(statistics.variance(h) for h in halves)
    between = n * statistics.variance(means)
    if within == 0:
        return None
    return math.sqrt(((n - 1) / n * within + between / n) / within)


def ess(series_list):
    total = 0.0
    for series in series_list:
        n = len(series)
        mean = statistics.fmean(series)
        centred = [x - mean for x in series]
        variance = sum(x * x for x in centred) / n
        if n < 4 or variance == 0:
            return None
        rho_sum = 0.0
        for lag in range(1, n - 1, 2):
            pair = sum(
                sum(centred[i] * centred[i + k] for i in range(n - k)) / (n * variance)
                for k in (lag, lag + 1))
            if pair <= 0:
                break
            rho_sum += pair
        total += n / (1 + 2 * rho_sum)
    return total


def number(value):
    return "" if value is None else format(value, ".6g")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--output-dir", action="append", required=True)
    parser.add_argument("--log", action="append", default=[])
    parser.add_argument("--truth-dir")
    parser.add_argument("--MaxIter", type=int)
    parser.add_argument("--write-dir")
    args = parser.parse_args()
    if args.log and len(args.log) != len(args.output_dir):
        sys.exit("summary stand-in: give --log once per --output-dir, or not at all")
    for log in args.log:
        if "done" not in Path(log).read_text().split():
            sys.exit(f"summary stand-in: {log} is not the log of a finished run")

    chains = []
    for folder in map(Path, args.output_dir):
        words = (folder / "FinalIndices.txt").read_text().split()
        layout = dict(zip(words[::2], map(int, words[1::2])))
        n, g = layout["N"], layout["G"]
        chains.append({"ind": blocks(folder / "indNew.txt", n),
                       "pi": blocks(folder / "piNew.txt", g),
                       "ng": blocks(folder / "ngNew.txt", g)})
    n, g = len(chains[0]["ind"][0]), len(chains[0]["pi"][0])

    print(f"Stand-in summary of {len(chains)} chains: N {n}, G {g}")
    if not args.write_dir:
        return
    out = Path(args.write_dir)
    out.mkdir(parents=True, exist_ok=True)

    with open(out / "membership.csv", "w") as handle:
        groups = ",".join(f"p{k + 1}" for k in range(g))
        handle.write(f"observation,point,uncertainty,{groups}\n")
        for i in range(n):
            counts = Counter(int(sweep[i]) for chain in chains for sweep in chain["ind"])
            total = sum(counts.values())
            shares = [counts[k] / total for k in range(g)]
            point = max(range(g), key=lambda k: shares[k]) + 1
            handle.write(f"{i + 1},{point},{number(1 - max(shares))},"
                         + ",".join(number(share) for share in shares) + "\n")

    quantities = {f"weight_{k + 1}": lambda c, k=k: [s[k] for s in c["pi"]] for k in range(g)}
    quantities.update({f"size_{k + 1}": lambda c, k=k: [s[k] for s in c["ng"]] for k in range(g)})
    quantities["occupied"] = lambda c: [float(sum(x > 0 for x in s)) for s in c["ng"]]
    with open(out / "diagnostics.csv", "w") as handle:
        handle.write("chain,quantity,rhat,ess_bulk,ess_tail,geweke_z\n")
        for label, members in [(str(c + 1), [chain]) for c, chain in enumerate(chains)] + [
                ("all", chains)]:
            for name, draw in quantities.items():
                series = [draw(chain) for chain in members]
                value = ess(series)
                handle.write(f"{label},{name},{number(split_rhat(series))},{number(value)},"
                             f"{number(value)},\n")


if __name__ == "__main__":
    main()
