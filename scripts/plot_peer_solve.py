#!/usr/bin/env python3
"""Summarises the time-to-solution comparison written by scripts/bench-peer-solve: per case
(grid, process count) and solver the iteration count and the median, smallest and largest
total time (set-up + solve, max over ranks) over the interleaved rounds. Writes the summary
CSV, prints the markdown table, draws each solver's time, one bar per process count.
usage: plot_peer_solve.py peer_solve_2d_warm_runs.csv peer_solve_2d_warm.csv peer_solve_2d_warm.png [commit]
(summary "-": the summary CSV is not written)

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

from plot_peer import grid_label, process_colours, pyplot, run, save, warn_load, write_summary

NAMES = {
    "ours-mg": "ours, mg (line GS, semi-coarsening)",
    "ours-bjacobi": "ours, block Jacobi ILU(0)",
    "petsc-bjacobi": "PETSc, block Jacobi ILU(0)",
    "petsc-gamg": "PETSc, gamg",
    "petsc-hypre": "PETSc, hypre BoomerAMG",
    "petsc-mg": "PETSc, mg on the DMDA (Galerkin)",
    "petsc-pfmg": "PETSc, hypre PFMG",
    "petsc-smg": "PETSc, hypre SMG",
}


def points(ny, nx):
    """Grid points of a case whose ny may read "LxN" (3-D)."""
    n = nx
    for part in str(ny).split("x"):
        n *= int(part)
    return n


def ratio_range(r):
    """Ours' time over a peer's in the same round, smallest-largest over the rounds."""
    lo, hi = 1 / r["vs_mg_hi"], 1 / r["vs_mg_lo"]
    return f"{lo:.2f}" if f"{lo:.2f}" == f"{hi:.2f}" else f"{lo:.2f}-{hi:.2f}"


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
    if dst_csv != "-":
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
    nps = sorted({c[2] for c in cases})
    colours = process_colours(plt, nps)
    grids = []
    for c in cases:
        if c[:2] not in grids:
            grids.append(c[:2])
    short = {s: NAMES[s].split(" (")[0].replace(", ", "\n", 1) for s in solvers}

    # One panel per grid; in each, one group of bars per solver, one bar per process count
    # (median, bars: range over the rounds), labelled with the time over ours-mg's.
    fig, axes = plt.subplots(1, len(grids), figsize=(max(6.5, 1.3 * len(solvers) * len(grids) + 2), 5.2),
                             squeeze=False)
    wid = 0.8 / len(nps)
    for ax, g in zip(axes[0], grids):
        top = 0.0
        for j, np_ in enumerate(nps):
            off = (j - (len(nps) - 1) / 2) * wid
            pts = [(i, by[g + (np_, s)]) for i, s in enumerate(solvers) if g + (np_, s) in by]
            ax.bar([i + off for i, _ in pts], [r["total_s"] for _, r in pts], wid,
                   yerr=[[r["total_s"] - r["total_lo"] for _, r in pts],
                         [r["total_hi"] - r["total_s"] for _, r in pts]],
                   capsize=3, color=colours[np_], label=f"P = {np_}")
            for i, r in pts:
                # A peer's label: ours' time over its time, range over the rounds.
                text = f"{r['iterations']} its" if r["solver"] == "ours-mg" else \
                    f"{r['iterations']} its\nours / it\n{ratio_range(r)}"
                ax.text(i + off, r["total_hi"], text, ha="center", va="bottom", fontsize=7)
            top = max([top] + [r["total_hi"] for _, r in pts])
        ax.set_xticks(range(len(solvers)))
        ax.set_xticklabels([short[s] for s in solvers], fontsize=8)
        ax.set_ylim(0, top * 1.25)
        ax.set_title(grid_label(g))
        ax.set_xlabel("labels: CG iterations; ours' time over the peer's, per round",
                      fontsize=8)
        ax.grid(True, axis="y", alpha=0.3)
    axes[0][0].set_ylabel("set-up + solve [s], max over ranks (median; bars: range)")
    axes[0][0].legend(loc="upper left", fontsize=8)
    model = "3-D" if any("x" in str(r["ny"]) for r in rows) else "2-D"
    memory = f", {'/'.join(states)} memory" if states else ""
    fig.suptitle(f"{model} model, time to solution{memory}, {rows[0]['rounds']} interleaved rounds")
    save(fig, dst_png)

if __name__ == "__main__":
    run(main, __doc__)
