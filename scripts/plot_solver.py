#!/usr/bin/env python3
"""Plots the solver benchmark's median time per iteration against grid size, one line per
process count, with the phase split of the largest grid as stacked bars.
usage: plot_solver.py solver.csv out.png"""
import csv
import sys
from collections import defaultdict

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PHASES = ["exchange", "product", "precond", "reductions", "updates"]


def main(src, dst):
    rows = [r for r in csv.DictReader(open(src)) if r["row"] == "median"]
    by_np = defaultdict(list)
    for r in rows:
        by_np[int(r["np"])].append(r)
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 4.8))
    for np_, rs in sorted(by_np.items()):
        rs.sort(key=lambda r: int(r["ny"]) * int(r["nx"]))
        pts = [int(r["ny"]) * int(r["nx"]) for r in rs]
        ax.loglog(pts, [float(r["total"]) * 1e3 for r in rs], "o-", label=f"{np_} process(es)")
    ax.set_xlabel("grid points (ny x nx)")
    ax.set_ylabel("time per CG iteration [ms] (median)")
    ax.set_title("Solver iteration time vs grid size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()

    labels, bottoms = [], None
    biggest = max(int(r["ny"]) * int(r["nx"]) for r in rows)
    sel = sorted((r for r in rows if int(r["ny"]) * int(r["nx"]) == biggest), key=lambda r: int(r["np"]))
    labels = [f"{r['np']} proc" for r in sel]
    bottoms = [0.0] * len(sel)
    for ph in PHASES:
        vals = [float(r[ph]) * 1e3 for r in sel]
        bx.bar(labels, vals, bottom=bottoms, label=ph)
        bottoms = [b + v for b, v in zip(bottoms, vals)]
    r0 = sel[0]
    bx.set_title(f"Phase split, {r0['ny']} x {r0['nx']} grid")
    bx.set_ylabel("ms per iteration (max over ranks)")
    bx.legend()
    fig.tight_layout()
    fig.savefig(dst, dpi=110)
    print(f"wrote {dst}", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
