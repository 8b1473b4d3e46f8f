#!/usr/bin/env python3
"""Summarises the peer comparison written by scripts/bench-peer: medians of ms per iteration
of ours and PETSc per case, the ratio ours / PETSc, and its spread over the interleaved
rounds. Writes the summary CSV, prints the markdown table, draws the plot.
usage: plot_peer.py peer_runs.csv peer.csv peer.png [commit]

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

    # 3-D grids take two lines ("nzx" above "nyxnx").
    labels = [f"{r['ny'].replace('x', 'x' + chr(10), 1)}x{r['nx']}\nP={r['np']}" for r in rows]
    x = list(range(len(rows)))
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(12, 4.8))
    wid = 0.38
    ax.bar([i - wid / 2 for i in x], [r["ours_ms"] for r in rows], wid, label="ours")
    ax.bar([i + wid / 2 for i in x], [r["petsc_ms"] for r in rows], wid,
           label="PETSc 3.18 (CG, block-Jacobi ILU(0))")
    ax.set_yscale("log")
    ax.set_xticks(x)
    ax.set_xticklabels(labels)
    ax.set_ylabel("time per CG iteration [ms] (median)")
    ax.set_title("Iteration time, same problem and iteration")
    ax.grid(True, axis="y", which="both", alpha=0.3)
    ax.legend()

    ratio = [r["ratio"] for r in rows]
    err = [[max(0.0, r["ratio"] - r["ratio_lo"]) for r in rows],
           [max(0.0, r["ratio_hi"] - r["ratio"]) for r in rows]]
    bx.bar(x, ratio, 0.6, yerr=err, capsize=4, color="tab:green")
    for i, v in zip(x, ratio):
        bx.text(i + 0.08, v, f"{v:.2f}", ha="left", va="bottom")
    bx.axhline(1.0, color="black", lw=1)
    bx.axhline(0.5, color="tab:red", lw=1, ls="--", label="goal: 0.5")
    bx.set_xticks(x)
    bx.set_xticklabels(labels)
    bx.set_ylabel("ours / PETSc (bars: range over rounds)")
    bx.set_title(f"Median of per-round ratios ({rows[0]['rounds']} interleaved rounds)")
    bx.set_ylim(0, max(1.1, max(r["ratio_hi"] for r in rows) * 1.15))
    bx.legend(loc="upper right")
    fig.suptitle(f"Peer comparison, commit {commit}")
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
