#!/usr/bin/env python3
"""Summarises the peer comparison written by scripts/bench-peer: medians of ms per iteration
of ours and PETSc per case, the ratio ours / PETSc, and its spread over the interleaved
rounds. Writes the summary CSV, prints the markdown table, draws the plot.
usage: plot_peer.py peer_iter_2d_runs.csv peer_iter_2d.csv peer_iter_2d.png [commit]
(summary "-": the summary CSV is not written, for a plot of a kept data set)

The ny column holds "ny" (2-D) or "nzxny" (3-D, as bench_solver --nz writes it).

Per case: "ours_ms" and "petsc_ms" are medians pooling every timed repetition of every
round. The ratio is measured within a round (the two programs' launches of one round run
back to back): ours / PETSc of that round's medians; "ratio" is the median of these
per-round ratios and "ratio_lo/hi" their smallest and largest, so "ratio" can differ a
little from ours_ms / petsc_ms. "*_iqr_pct" is each program's interquartile range in
percent of its median, the noise of the samples; "load1_max" the largest 1-minute load
average seen before a launch of the case."""
import csv
import os
import statistics
import sys
from collections import defaultdict


def quartiles(v):
    if len(v) < 2:
        return v[0], v[0]
    q = statistics.quantiles(v, n=4)
    return q[0], q[2]


def points(case):
    """Grid points of a case (ny, nx, np), ny being "ny" or "nzxny"."""
    n = case[1]
    for part in case[0].split("x"):
        n *= int(part)
    return n


def summarise(runs):
    samples = defaultdict(list)     # (ny, nx, np, prog) -> seconds
    per_round = defaultdict(list)   # (ny, nx, np, prog, round) -> seconds
    iters = {}
    load = defaultdict(float)
    for r in runs:
        case = (r["ny"], int(r["nx"]), int(r["np"]))
        s = float(r["seconds_per_iteration"])
        samples[case + (r["program"],)].append(s)
        per_round[case + (r["program"], int(r["round"]))].append(s)
        iters[case] = int(r["iters"])
        load[case] = max(load[case], float(r["load1"]))
    rows = []
    for case in sorted(iters, key=lambda c: (points(c), c[2])):
        ours = samples[case + ("ours",)]
        peer = samples[case + ("petsc",)]
        rounds = sorted({k[4] for k in per_round if k[:3] == case})
        ratios = [statistics.median(per_round[case + ("ours", n)]) /
                  statistics.median(per_round[case + ("petsc", n)])
                  for n in rounds
                  if per_round[case + ("ours", n)] and per_round[case + ("petsc", n)]]
        mo, mp = statistics.median(ours), statistics.median(peer)
        qo, qp = quartiles(ours), quartiles(peer)
        rows.append({
            "ny": case[0], "nx": case[1], "np": case[2], "iters": iters[case],
            "ours_ms": mo * 1e3, "petsc_ms": mp * 1e3, "ratio": statistics.median(ratios),
            "ratio_lo": min(ratios), "ratio_hi": max(ratios), "rounds": len(rounds),
            "ours_iqr_pct": 100 * (qo[1] - qo[0]) / mo, "petsc_iqr_pct": 100 * (qp[1] - qp[0]) / mp,
            "samples": min(len(ours), len(peer)), "load1_max": load[case],
        })
    return rows


def ms(v):
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def main(src, dst_csv, dst_png, commit="unknown"):
    rows = summarise(list(csv.DictReader(open(src))))
    if dst_csv != "-":
        write_summary(rows, dst_csv, commit)

    dims = "nz x ny x nx" if "x" in rows[0]["ny"] else "ny x nx"
    print(f"| grid ({dims}) | P | ours ms/it | PETSc ms/it | ours / PETSc | range over rounds |"
          " IQR ours / PETSc | max load |")
    print("|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r['ny'].replace('x', ' x ')} x {r['nx']} | {r['np']} | {ms(r['ours_ms'])} | {ms(r['petsc_ms'])} |"
              f" {r['ratio']:.2f} | {r['ratio_lo']:.2f}-{r['ratio_hi']:.2f} |"
              f" {r['ours_iqr_pct']:.1f}% / {r['petsc_iqr_pct']:.1f}% | {r['load1_max']:.1f} |")
    warn_load(rows)

    plt = pyplot()
    colours = process_colours(plt, sorted({r["np"] for r in rows}))
    grids = []
    for r in rows:
        if (r["ny"], r["nx"]) not in grids:
            grids.append((r["ny"], r["nx"]))
    nps = sorted({r["np"] for r in rows})
    by = {(r["ny"], r["nx"], r["np"]): r for r in rows}
    x = list(range(len(grids)))
    labels = [grid_label(g) for g in grids]
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 4.8))

    # Left: ms per iteration, ours (solid) and PETSc (hatched, lighter) per process count.
    wid = 0.8 / (2 * len(nps))
    for j, np_ in enumerate(nps):
        for k, (prog, key) in enumerate((("ours", "ours_ms"), ("PETSc", "petsc_ms"))):
            off = (2 * j + k - (2 * len(nps) - 1) / 2) * wid
            xs = [i + off for i, g in enumerate(grids) if g + (np_,) in by]
            vs = [by[g + (np_,)][key] for g in grids if g + (np_,) in by]
            ax.bar(xs, vs, wid, color=colours[np_], alpha=1.0 if k == 0 else 0.45,
                   hatch=None if k == 0 else "//", edgecolor="black", linewidth=0.5,
                   label=f"{prog}, P = {np_}")
    ax.set_yscale("log")
    ax.set_xticks(x)
    ax.set_xticklabels(labels)
    ax.set_ylabel("ms per CG iteration (median)")
    ax.set_title("Time per iteration: ours (solid), PETSc (hatched)")
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend(fontsize=8)

    # Right: ours / PETSc per process count, bars: range over the rounds.
    wid = 0.8 / len(nps)
    top = 0.0
    for j, np_ in enumerate(nps):
        off = (j - (len(nps) - 1) / 2) * wid
        pts = [(i, by[g + (np_,)]) for i, g in enumerate(grids) if g + (np_,) in by]
        ratio = [r["ratio"] for _, r in pts]
        err = [[max(0.0, r["ratio"] - r["ratio_lo"]) for _, r in pts],
               [max(0.0, r["ratio_hi"] - r["ratio"]) for _, r in pts]]
        bx.bar([i + off for i, _ in pts], ratio, wid, yerr=err, capsize=3,
               color=colours[np_], label=f"P = {np_}")
        for (i, r) in pts:
            bx.text(i + off, r["ratio_hi"] + 0.01, f"{r['ratio']:.2f}", ha="center",
                    va="bottom", fontsize=8)
        top = max([top] + [r["ratio_hi"] for _, r in pts])
    bx.axhline(1.0, color="black", lw=1)
    bx.set_xticks(x)
    bx.set_xticklabels(labels)
    bx.set_ylabel("ours / PETSc (median of rounds; bars: range)")
    bx.set_title(f"Ratio, {rows[0]['rounds']} interleaved rounds")
    bx.set_ylim(0, max(1.05, top * 1.15))
    bx.legend(loc="upper left", fontsize=8)
    model = "3-D" if "x" in rows[0]["ny"] else "2-D"
    fig.suptitle(f"{model} model: CG with block-Jacobi ILU(0), ours against PETSc 3.18")
    save(fig, dst_png)


# ---- Shared with plot_peer_solve.py ---------------------------------------------------

def write_summary(rows, dst_csv, commit):
    """The summary rows as CSV, floats with 6 digits, the commit in the last column."""
    with open(dst_csv, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(rows[0].keys()) + ["commit"])
        w.writeheader()
        for r in rows:
            out = {k: (f"{v:.6g}" if isinstance(v, float) else v) for k, v in r.items()}
            out["commit"] = commit
            w.writerow(out)
    print(f"wrote {dst_csv}", file=sys.stderr)


def warn_load(rows):
    """Warns on stderr when the load seen before a launch exceeded the core count."""
    cores = os.cpu_count() or 1
    busiest = max(r["load1_max"] for r in rows)
    if busiest > cores:
        print(f"warning: the 1-minute load reached {busiest:.1f} on {cores} cores during the run:"
              " other work shared the cores, the figures are not those of a quiet machine",
              file=sys.stderr)


def process_colours(plt, nps):
    """One colour per process count, the same in every plot."""
    cycle = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    return {np_: cycle[i % len(cycle)] for i, np_ in enumerate(sorted(nps))}


def grid_label(grid):
    """ "ny x nx", or "nz x ny x nx" for a 3-D grid whose ny reads "nzxny"."""
    ny, nx = grid
    return " x ".join(str(ny).split("x") + [str(nx)])


def pyplot():
    """matplotlib.pyplot without a display."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def save(fig, dst_png, rect=(0, 0, 1, 1)):
    """Lays out the figure inside rect (figure fractions: left, bottom, right, top), saves it."""
    fig.tight_layout(rect=rect)
    fig.savefig(dst_png, dpi=100)
    print(f"wrote {dst_png}", file=sys.stderr)


def run(main, doc):
    """Calls main(runs.csv, summary.csv, plot.png[, commit]) with the command line."""
    if len(sys.argv) not in (4, 5):
        sys.exit(doc)
    main(*sys.argv[1:])


if __name__ == "__main__":
    run(main, __doc__)
