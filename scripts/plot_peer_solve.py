#!/usr/bin/env python3
"""Summarises the time-to-solution comparison written by scripts/bench-peer-solve: per case
(grid, process count) and solver the iteration count and the median, smallest and largest
total time (set-up + solve, max over ranks) over the interleaved rounds. Writes the summary
CSV, prints the markdown table, draws iterations and time against the grid size.
usage: plot_peer_solve.py peer_solve_runs.csv peer_solve.csv peer_solve.png [commit]

A 3-D case's "ny" reads "LxN" (nz x ny, as the runs file holds it).

"iterations" is the count of the first round with its smallest and largest over the rounds
in "its_lo"/"its_hi" (one solve is deterministic at a given process count, so they agree
unless a solver is not); "load1_max" is the largest 1-minute load average seen before a
launch of the case. "vs_mg" is the median over the rounds of the solver's total divided by
that of ours-mg in the same round (launches of one round run close together, so the ratio
is less exposed to a changing load than the times), "vs_mg_lo"/"vs_mg_hi" its range."""
import csv
import statistics
from collections import defaultdict

from plot_peer import pyplot, run, save, warn_load, write_summary

NAMES = {
    "ours-mg": "ours, mg (line GS, semi-coarsening)",
    "ours-bjacobi": "ours, block Jacobi ILU(0)",
    "petsc-bjacobi": "PETSc, block Jacobi ILU(0)",
    "petsc-gamg": "PETSc, gamg",
    "petsc-hypre": "PETSc, hypre BoomerAMG",
    "petsc-mg": "PETSc, mg on the DMDA (Galerkin)",
}


def points(ny, nx):
    """Grid points of a case whose ny may read "LxN" (3-D)."""
    n = nx
    for part in str(ny).split("x"):
        n *= int(part)
    return n


def summarise(runs):
    total = defaultdict(list)
    by_round = {}
    its = defaultdict(list)
    load = defaultdict(float)
    for r in runs:
        key = (r["ny"], int(r["nx"]), int(r["np"]), r["solver"])
        total[key].append(float(r["total"]))
        by_round[key + (int(r["round"]),)] = float(r["total"])
        its[key].append(int(r["iterations"]))
        load[key[:3]] = max(load[key[:3]], float(r["load1"]))
    rank = {s: i for i, s in enumerate(NAMES)}
    rows = []
    for key in sorted(total, key=lambda k: (points(k[0], k[1]), k[2], rank.get(k[3], 99))):
        t = total[key]
        vs = [v / by_round[key[:3] + ("ours-mg", k[4])] for k, v in by_round.items()
              if k[:4] == key and key[:3] + ("ours-mg", k[4]) in by_round]
        rows.append({
            "ny": key[0], "nx": key[1], "np": key[2], "solver": key[3],
            "iterations": its[key][0], "its_lo": min(its[key]), "its_hi": max(its[key]),
            "total_s": statistics.median(t), "total_lo": min(t), "total_hi": max(t),
            "rounds": len(t), "load1_max": load[key[:3]],
            "vs_mg": statistics.median(vs) if vs else float("nan"),
            "vs_mg_lo": min(vs) if vs else float("nan"), "vs_mg_hi": max(vs) if vs else float("nan"),
        })
    return rows


def main(src, dst_csv, dst_png, commit="unknown"):
    runs = list(csv.DictReader(open(src)))
    rows = summarise(runs)
    write_summary(rows, dst_csv, commit)
    # The state of free memory at each launch (scripts/bench-peer-solve), when recorded.
    states = sorted({r["memory"] for r in runs if r.get("memory")})

    solvers = [s for s in NAMES if any(r["solver"] == s for r in rows)]
    cases = sorted({(r["ny"], r["nx"], r["np"]) for r in rows},
                   key=lambda c: (points(c[0], c[1]), c[2]))
    by = {(r["ny"], r["nx"], r["np"], r["solver"]): r for r in rows}
    print("| grid (ny x nx) | P | " + " | ".join(NAMES[s] for s in solvers) + " | max load |")
    print("|---|---|" + "---|" * len(solvers) + "---|")
    for c in cases:
        cells = []
        for s in solvers:
            r = by.get(c + (s,))
            if r is None:
                cells.append("not run")
                continue
            its = f"{r['iterations']}" if r["its_lo"] == r["its_hi"] else \
                f"{r['its_lo']}-{r['its_hi']}"
            cells.append(f"{its} its, {r['total_s']:.3g} s ({r['total_lo']:.3g}-{r['total_hi']:.3g})")
        load = max(by[c + (s,)]["load1_max"] for s in solvers if c + (s,) in by)
        print(f"| {c[0]} x {c[1]} | {c[2]} | " + " | ".join(cells) + f" | {load:.1f} |")
    print()
    print("Time relative to ours-mg in the same round (median of the rounds, range):")
    print("| grid (ny x nx) | P | " + " | ".join(NAMES[s] for s in solvers) + " |")
    print("|---|---|" + "---|" * len(solvers))
    for c in cases:
        cells = []
        for s in solvers:
            r = by.get(c + (s,))
            cells.append("not run" if r is None else
                         f"{r['vs_mg']:.2f} ({r['vs_mg_lo']:.2f}-{r['vs_mg_hi']:.2f})")
        print(f"| {c[0]} x {c[1]} | {c[2]} | " + " | ".join(cells) + " |")
    warn_load(rows)

    plt = pyplot()

    fig, (ax, bx) = plt.subplots(1, 2, figsize=(13, 6.2))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for i, s in enumerate(solvers):
        for np_, style in ((1, "-"), (2, "--")):
            pts = [r for r in rows if r["solver"] == s and r["np"] == np_]
            if not pts:
                continue
            n = [points(r["ny"], r["nx"]) for r in pts]
            label = f"{NAMES[s]}, P={np_}"
            ax.plot(n, [r["iterations"] for r in pts], style, marker="o",
                    color=colours[i % len(colours)], label=label)
            bx.errorbar(n, [r["total_s"] for r in pts],
                        yerr=[[r["total_s"] - r["total_lo"] for r in pts],
                              [r["total_hi"] - r["total_s"] for r in pts]],
                        fmt=style, marker="o", capsize=3, color=colours[i % len(colours)],
                        label=label)
    for a in (ax, bx):
        a.set_xscale("log")
        a.set_yscale("log")
        a.set_xlabel("grid points")
        a.grid(True, which="both", alpha=0.3)
    ax.set_ylabel("CG iterations to ||F - A U|| <= 1e-8 ||F - A U0||")
    ax.set_title("Iterations")
    bx.set_ylabel("set-up + solve [s], max over ranks (median; bars: range)")
    bx.set_title(f"Time to solution ({rows[0]['rounds']} interleaved rounds)")
    # One legend below both panels (ours and PETSc's block Jacobi share their iteration line).
    handles, labels = ax.get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8)
    model = "3-D" if any("x" in str(r["ny"]) for r in rows) else "2-D"
    memory = f", {'/'.join(states)} memory" if states else ""
    fig.suptitle(f"{model} model, time to solution, commit {commit}{memory}")
    save(fig, dst_png, rect=(0, 0.14, 1, 1))


if __name__ == "__main__":
    run(main, __doc__)
