#!/usr/bin/env python3
"""Summarises and plots the solver benchmark: medians over every repetition row of each
(grid, process count, path), printed as a markdown table with the fused / described
ratio; the plot shows time per iteration against grid size (one line per process count
and path) and the phase split of the largest grid as stacked bars.
usage: plot_solver.py solver_phases.csv solver_phases.png"""
import csv
import statistics
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PHASES = ["exchange", "product", "precond", "reductions", "updates"]
COLS = ["total"] + PHASES


def medians(src):
    groups = defaultdict(list)
    for r in csv.DictReader(open(src)):
        if r["row"].startswith("rep"):
            groups[(int(r["ny"]), int(r["nx"]), int(r["np"]), r.get("path", "fused"))].append(r)
    out = {}
    for key, rs in groups.items():
        out[key] = {c: statistics.median(float(r[c]) for r in rs) for c in COLS}
        out[key]["n"] = len(rs)
    return out


def main(src, dst):
    med = medians(src)
    keys = sorted({k[:3] for k in med}, key=lambda k: (k[0] * k[1], k[2]))
    print("| grid | P | path | total | " + " | ".join(PHASES) + " | fused / described |")
    print("|---|---|---|---|" + "---|" * len(PHASES) + "---|")
    for k in keys:
        for path in ("described", "fused"):
            m = med.get(k + (path,))
            if not m:
                continue
            ratio = ""
            if path == "fused" and k + ("described",) in med:
                ratio = f"{m['total'] / med[k + ('described',)]['total']:.2f}"
            cells = " | ".join(f"{m[c] * 1e3:.3g}" for c in COLS)
            print(f"| {k[0]} x {k[1]} | {k[2]} | {path} | {cells} | {ratio} |")

    fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 4.8))
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for c, np_ in enumerate(sorted({k[2] for k in keys})):
        for path, style in (("described", "s--"), ("fused", "o-")):
            ks = [k for k in keys if k[2] == np_ and k + (path,) in med]
            if not ks:
                continue
            ax.loglog([k[0] * k[1] for k in ks], [med[k + (path,)]["total"] * 1e3 for k in ks],
                      style, color=cycle[c % len(cycle)], label=f"P = {np_}, {path}")
    ax.set_xlabel("grid points (ny x nx)")
    ax.set_ylabel("time per CG iteration [ms] (median)")
    ax.set_title("Time per iteration, fused and described path")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()

    biggest = max(k[0] * k[1] for k in keys)
    sel = [k + (p,) for k in keys if k[0] * k[1] == biggest for p in ("described", "fused")
           if k + (p,) in med]
    labels = [f"P = {k[2]}\n{k[3]}" for k in sel]
    bottoms = [0.0] * len(sel)
    for ph in PHASES:
        vals = [med[k][ph] * 1e3 for k in sel]
        bx.bar(labels, vals, bottom=bottoms, label=ph)
        bottoms = [b + v for b, v in zip(bottoms, vals)]
    bx.set_title(f"Phase split, {sel[0][0]} x {sel[0][1]} grid")
    bx.set_ylabel("ms per iteration (max over ranks)")
    bx.legend()
    fig.tight_layout()
    fig.savefig(dst, dpi=110)
    print(f"wrote {dst}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
