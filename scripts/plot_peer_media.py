#!/usr/bin/env python3
"""Summarises the heterogeneous-media suite written by scripts/bench-peer-media: per medium,
grid, process count and solver the iteration count (first round), whether it converged,
the median set-up, solve and total time over the rounds, and the total over ours-mg's in
the same round (median over the rounds). Checks that every solver of a case saw the same
matrix (||A x|| equal to 1e-10, relative). Writes the summary CSV, prints the markdown table of
iterations (one row per medium and grid, "1 / 2 processes" in each cell), draws the plot.
usage: plot_peer_media.py runs.csv summary.csv plot.png [commit [cores]]

"timing" is "loaded" when the largest 1-minute load average before a launch of the case
exceeded half the cores (then the times say little; the iterations do not depend on it),
else "quiet"."""
import csv
import statistics
import sys
from collections import defaultdict

from plot_peer import pyplot, save

SOLVERS = ["ours-mg", "ours-mg-op", "ours-bjacobi", "hypre-boomeramg", "hypre-pfmg", "hypre-smg",
           "petsc-mg", "petsc-gamg"]
NAMES = {
    "ours-mg": "ours, mg",
    "ours-mg-op": "ours, mg (Operator)",
    "ours-bjacobi": "ours, bjacobi ILU(0)",
    "hypre-boomeramg": "hypre BoomerAMG",
    "hypre-pfmg": "hypre PFMG",
    "hypre-smg": "hypre SMG",
    "petsc-mg": "PETSc mg (DMDA, Galerkin)",
    "petsc-gamg": "PETSc gamg",
}
MEDIA = ["constant", "aniso-x", "aniso-y", "aniso-switch", "checker-1e2", "checker-1e4",
         "checker-1e8", "inclusions", "layers", "lognormal-4", "lognormal-9"]


def points(grid):
    n = 1
    for p in grid.split("x"):
        n *= int(p)
    return len(grid.split("x")), n


def order(key, table):
    return [k for k in table if k in key] + sorted(k for k in key if k not in table)


def main(src, dst_csv, dst_png, commit="unknown", cores="2"):
    with open(src) as f:
        runs = list(csv.DictReader(f))
    half = int(cores) / 2
    cases = defaultdict(list)
    for r in runs:
        cases[(r["medium"], r["grid"], int(r["np"]), r["solver"])].append(r)

    # The same matrix for every solver of a medium and grid.
    norms = defaultdict(list)
    for r in runs:
        norms[(r["medium"], r["grid"])].append((float(r["norm_ax"]), r["solver"], r["np"]))
    bad = False
    for key, v in norms.items():
        ref = v[0][0]
        for n, s, p in v:
            if abs(n - ref) > 1e-10 * abs(ref):
                print(f"{key}: ||A x|| of {s} at {p} processes is {n!r}, of {v[0][1]} {ref!r}",
                      file=sys.stderr)
                bad = True
    if bad:
        sys.exit("the solvers did not assemble the same matrix")

    ours_total = {(r["medium"], r["grid"], r["np"], r["round"]): float(r["total"])
                  for r in runs if r["solver"] == "ours-mg"}
    rows = []
    for (m, g, np_, s), rs in cases.items():
        rs.sort(key=lambda r: int(r["round"]))
        ratios = [float(r["total"]) / ours_total[(m, g, str(np_), r["round"])]
                  for r in rs if (m, g, str(np_), r["round"]) in ours_total]
        load = max(float(r["load1"]) for r in rs)
        rows.append({
            "medium": m, "grid": g, "np": np_, "solver": s,
            "iterations": int(rs[0]["iterations"]),
            "converged": int(rs[0]["converged"]),
            "rel_residual": rs[0]["rel_residual"],
            "setup": statistics.median(float(r["setup"]) for r in rs),
            "solve": statistics.median(float(r["solve"]) for r in rs),
            "total": statistics.median(float(r["total"]) for r in rs),
            "vs_ours_mg": statistics.median(ratios) if ratios else "",
            "rounds": len(rs), "load1_max": load,
            "timing": "loaded" if load > half else "quiet",
        })
    media = order({r["medium"] for r in rows}, MEDIA)
    solvers = order({r["solver"] for r in rows}, SOLVERS)
    grids = sorted({r["grid"] for r in rows}, key=points)
    nps = sorted({r["np"] for r in rows})
    rows.sort(key=lambda r: (points(r["grid"]), media.index(r["medium"]), r["np"],
                             solvers.index(r["solver"])))
    if dst_csv != "-":
        with open(dst_csv, "w", newline="") as f:
            f.write(f"# commit {commit}; iterations to ||r|| <= 1e-8 ||r0||; times in seconds, "
                    "max over ranks; timing=loaded: measured on a loaded machine\n")
            w = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
            w.writeheader()
            for r in rows:
                out = dict(r)
                for k in ("setup", "solve", "total"):
                    out[k] = f"{r[k]:.4e}"
                if r["vs_ours_mg"] != "":
                    out["vs_ours_mg"] = f"{r['vs_ours_mg']:.3f}"
                w.writerow(out)
        print(f"wrote {dst_csv}", file=sys.stderr)

    # The markdown table: iterations, "np1 / np2", a star for not converged.
    by = {(r["medium"], r["grid"], r["np"], r["solver"]): r for r in rows}

    def cell(m, g, s):
        parts = []
        for p in nps:
            r = by.get((m, g, p, s))
            if r is None:
                parts.append("-")
            else:
                parts.append(str(r["iterations"]) + ("" if r["converged"] else "*"))
        return " / ".join(parts)

    print("| medium | grid | " + " | ".join(NAMES.get(s, s) for s in solvers) + " |")
    print("|---|---|" + "---|" * len(solvers))
    for g in grids:
        for m in media:
            if any((m, g, p, s) in by for p in nps for s in solvers):
                print(f"| {m} | {g.replace('x', ' x ')} | " +
                      " | ".join(cell(m, g, s) for s in solvers) + " |")

    # The plot: per grid, iterations (left) and total time over ours-mg's (right), at the
    # smallest process count.
    plt = pyplot()
    p0 = nps[0]
    fig, axes = plt.subplots(len(grids), 2, figsize=(15, 3.2 * len(grids) + 0.8), squeeze=False)
    width = 0.8 / len(solvers)
    colours = plt.get_cmap("tab10")
    loaded = any(r["timing"] == "loaded" for r in rows)
    for gi, g in enumerate(grids):
        for col in range(2):
            ax = axes[gi][col]
            for si, s in enumerate(solvers):
                if col == 1 and s == "ours-mg":
                    continue  # the reference, 1 by definition
                xs, ys = [], []
                for mi, m in enumerate(media):
                    r = by.get((m, g, p0, s))
                    if r is None or not r["converged"]:
                        continue  # no bar for a solve that stopped without converging
                    v = r["iterations"] if col == 0 else r["vs_ours_mg"]
                    if v == "" or v is None:
                        continue
                    xs.append(mi + (si - (len(solvers) - 1) / 2) * width)
                    ys.append(v)
                ax.bar(xs, ys, width, color=colours(si), label=NAMES.get(s, s))
            ax.set_yscale("log")
            ax.set_xticks(range(len(media)))
            ax.set_xticklabels(media, rotation=30, ha="right", fontsize=8)
            if col == 0:
                ax.set_ylabel("CG iterations")
                ax.set_title(f"{g.replace('x', ' x ')}, {p0} process(es): iterations to 1e-8")
            else:
                ax.axhline(1.0, color="black", lw=0.8)
                ax.set_ylabel("total time / ours-mg's")
                ax.set_title(f"{g.replace('x', ' x ')}: set-up + solve over ours-mg's"
                             + (" (loaded machine)" if loaded else ""))
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(solvers), fontsize=8)
    fig.suptitle("Heterogeneous media, CG to ||r|| <= 1e-8 ||r0||")
    save(fig, dst_png, rect=(0, 0.04, 1, 0.97))


if __name__ == "__main__":
    if len(sys.argv) not in (4, 5, 6):
        sys.exit(__doc__)
    main(*sys.argv[1:])
