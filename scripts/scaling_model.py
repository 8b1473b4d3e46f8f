#!/usr/bin/env python3
"""The counting model of docs/SCALING.md: per process, per V-cycle of the multigrid
preconditioner (line relaxation in 2-D, plane relaxation in 3-D, the defaults) and per CG
iteration, the messages, bytes, exchange rounds, gathers and the critical path of the line
pipelines, as functions of the grid size and the process grid.

It follows the hierarchy's rules (DV_Multigrid.h): block partition of the fine grid, coarse
point I owned by the owner of fine 2I + 1, a level replicated once a process would own none
of it (or once it is the coarsest), 2 colours per smoothing sweep, one sweep before and
after the coarse correction, the plane hierarchies' half cycles, the frame exchange with
every existing neighbour of the 3^D - 1 (a plane hierarchy: those in its plane only), one
message per colour step and direction in the line pipeline.

  scripts/scaling_model.py COUNTS.csv        counted vs predicted, markdown, and the
                                             predictions at 10^2 .. 10^4 processes
  scripts/scaling_model.py --predict         the predictions only
  scripts/scaling_model.py --time RUNS.csv [--out TIME.csv] [--predict]
                                             the time model: calibrated on the one-process
                                             runs of RUNS.csv (scripts/bench-scaling-time),
                                             measured vs predicted per phase, run by run;
                                             --predict: predicted times at 10^2 .. 10^4
                                             processes (off-node constants assumed)
"""
import csv
import math
import statistics
import sys

COARSEST = 64  # MultigridOptions::coarsestPoints


def partition(n, p):
    """The library's block partition: the first n % p parts one longer."""
    q, r = divmod(n, p)
    out, a = [], 0
    for k in range(p):
        s = q + (1 if k < r else 0)
        out.append((a, a + s - 1))
        a += s
    return out


class Level:
    def __init__(self, n, ranges, replicated):
        self.n = list(n)              # global points per dimension
        self.ranges = ranges          # per dimension, per coordinate: (lo, hi)
        self.replicated = replicated
        self.gather_in = False

    def points(self):
        p = 1
        for v in self.n:
            p *= v
        return p

    def ext(self, d, k):
        lo, hi = self.ranges[d][k]
        return hi - lo + 1


def hierarchy(n, ranges, dims, allowed, replicated0=False):
    """The levels: dimensions in `allowed` are coarsened (x never: line relaxation)."""
    D = len(n)

    def can(m):
        return [d for d in range(D) if d in allowed and m[d] >= 2]

    def is_last(m):
        p = 1
        for v in m:
            p *= v
        return p <= COARSEST or not can(m)

    levels = [Level(n, ranges, replicated0 or is_last(n))]
    while True:
        L = levels[-1]
        if L.replicated and is_last(L.n):
            return levels
        mask = can(L.n) if not is_last(L.n) else []
        cn = [L.n[d] // 2 if d in mask else L.n[d] for d in range(D)]
        cr, nonempty = [], True
        for d in range(D):
            rd = []
            for lo, hi in L.ranges[d]:
                if d in mask:
                    lo, hi = lo // 2, (hi + 1) // 2 - 1
                rd.append((lo, hi))
                if hi < lo:
                    nonempty = False
            cr.append(rd)
        C = Level(cn, cr, L.replicated or not nonempty or is_last(cn))
        C.gather_in = C.replicated and not L.replicated
        levels.append(C)


def coords_of(dims):
    out = [()]
    for p in dims:
        out = [c + (k,) for c in out for k in range(p)]
    return out


class Counts:
    FIELDS = ["pipe_msgs", "pipe_bytes", "exch_msgs", "exch_bytes", "rounds", "gathers",
              "gather_bytes", "hops"]

    def __init__(self):
        for f in self.FIELDS:
            setattr(self, f, 0)


def neighbours(L, dims, c, plane_only):
    """(count, bytes) of one frame exchange of L at coordinate c."""
    D = len(dims)
    msgs, byt = 0, 0
    offsets = [()]
    for _ in range(D):
        offsets = [o + (k,) for o in offsets for k in (-1, 0, 1)]
    for o in offsets:
        if all(v == 0 for v in o) or (plane_only and o[0] != 0):
            continue
        if any(not (0 <= c[d] + o[d] < dims[d]) for d in range(D)):
            continue
        cnt = 1
        for d in range(D):
            cnt *= 1 if o[d] != 0 else L.ext(d, c[d])
        msgs += 1
        byt += 8 * cnt
    return msgs, byt


def colour_lines(L, c, colour, parity):
    """Lines (positions of the other dimensions) of a colour in c's block; parity >= 0:
    only those whose first index has it. Colour: parity of the sum of the other indices."""
    D = len(L.n)
    if D == 2:
        lo, hi = L.ranges[0][c[0]]
        return sum(1 for i in range(lo, hi + 1) if i % 2 == colour)
    (zl, zh), (yl, yh) = L.ranges[0][c[0]], L.ranges[1][c[1]]
    k = 0
    for z in range(zl, zh + 1):
        if parity >= 0 and z % 2 != parity:
            continue
        ny = yh - yl + 1
        # y in yl..yh with (z + y) % 2 == colour
        first = yl if (z + yl) % 2 == colour else yl + 1
        k += 0 if first > yh else (yh - first) // 2 + 1
    return k


class Machine:
    """The V-cycle's events on every process of the grid `dims`."""

    def __init__(self, dims):
        self.dims = dims
        self.coords = coords_of(dims)
        self.per = {c: Counts() for c in self.coords}
        self.hops = 0  # the longest chain (all processes take part in every step)
        self.phase = "smooth"  # the --log phase the events belong to (TimedMachine only)
        self.timed = False

    def work(self, L, parity, kind):
        """Point updates of one pass over L (counted by TimedMachine only)."""

    def exchange(self, L, plane_only):
        if L.replicated:
            return
        for c in self.coords:
            m, b = neighbours(L, self.dims, c, plane_only)
            if m:
                k = self.per[c]
                k.exch_msgs += m
                k.exch_bytes += b
                k.rounds += 1

    def gather(self, L):
        for c in self.coords:
            if len(self.coords) > 1:
                self.per[c].gathers += 1
                self.per[c].gather_bytes += 8 * L.points()

    def line_step(self, L, colour, parity):
        """One colour step of the x-line pipeline."""
        px = self.dims[-1]
        if L.replicated or px == 1:
            return
        for c in self.coords:
            nl = colour_lines(L, c, colour, parity)
            k = self.per[c]
            for send in (c[-1] < px - 1, c[-1] > 0):  # forward, backward
                if send:
                    k.pipe_msgs += 1
                    k.pipe_bytes += 8 * nl
        self.hops += 2 * (px - 1)


def smooth_lines(m, L, parity, forward, plane_only):
    m.phase = "smooth"
    m.work(L, parity, "line")
    for ci in range(2):
        if not (forward and ci == 0):
            m.exchange(L, plane_only)
        m.line_step(L, ci if forward else 1 - ci, parity)


def cycle_lines(m, H, l, parity=-1, half=0, plane_only=False):
    """MultigridHierarchy::Cycle on a line-relaxation hierarchy (2-D, or a plane one)."""
    L = H[l]
    last = l == len(H) - 1
    if last:
        m.phase = "smooth" if plane_only else "coarse"
        m.work(L, parity, "coarse")
        return  # the coarsest solve: local (replicated)
    h = half if l > 0 else 0
    if h != 2:
        smooth_lines(m, L, parity, True, plane_only)
    # Restrict: x's frame (unless x is zero), the residual's frame, the gather.
    m.phase = "smooth" if plane_only else "transfer"
    if h != 2:
        m.exchange(L, plane_only)
    m.exchange(L, plane_only)
    m.work(L, parity, "transfer")
    if H[l + 1].gather_in:
        m.gather(H[l + 1])
    cycle_lines(m, H, l + 1, parity, half, plane_only)
    m.phase = "smooth" if plane_only else "transfer"
    m.exchange(H[l + 1], plane_only)  # Prolongate: the coarse correction's frame
    m.work(L, parity, "transfer")
    if h != 1:
        smooth_lines(m, L, parity, False, plane_only)


def plane_hierarchy(L):
    n = L.n
    out = hierarchy(n, L.ranges, None, allowed={1}, replicated0=L.replicated)
    for Q in out:
        Q.zlocal = not L.replicated  # a process holds its own planes only
    return out


def smooth_planes(m, L, P, forward):
    for ci in range(2):
        c = ci if forward else 1 - ci
        if c == 1 and L.n[0] < 2:
            continue
        m.phase = "smooth"
        if not (forward and ci == 0):
            m.exchange(L, False)
        if not L.replicated or m.timed:  # a replicated level's: local, no messages
            cycle_lines(m, P, 0, parity=c, half=1 if forward else 2, plane_only=True)


def cycle_planes(m, H, planes, l):
    L = H[l]
    last = l == len(H) - 1
    smooth_planes(m, L, planes[l], True)
    if last:
        smooth_planes(m, L, planes[l], False)
        return
    m.phase = "transfer"
    m.exchange(L, False)
    m.exchange(L, False)
    m.work(L, -1, "transfer")
    if H[l + 1].gather_in:
        m.gather(H[l + 1])
    cycle_planes(m, H, planes, l + 1)
    m.phase = "transfer"
    m.exchange(H[l + 1], False)
    m.work(L, -1, "transfer")
    smooth_planes(m, L, planes[l], False)


def predict(grid, dims):
    """Predicted per-process maxima per V-cycle and per CG iteration."""
    D = len(grid)
    ranges = [partition(grid[d], dims[d]) for d in range(D)]
    m = Machine(dims)
    if D == 2:
        H = hierarchy(grid, ranges, dims, allowed={0})
        cycle_lines(m, H, 0)
        planes = None
    else:
        H = hierarchy(grid, ranges, dims, allowed={0})
        planes = [plane_hierarchy(L) for L in H]
        cycle_planes(m, H, planes, 0)
    out = {f: max(getattr(k, f) for k in m.per.values()) for f in Counts.FIELDS}
    out["hops"] = m.hops
    out["levels"] = len(H)
    out["dist_levels"] = sum(1 for L in H if not L.replicated)
    out["rep_points"] = sum(L.points() for L in H if L.replicated)
    # The work on the critical path, in point updates, each level's points once: a
    # distributed level's is that of its process's whole lines (the pipeline makes a line
    # serial along x), a replicated level's the whole level's; in 3-D the plane
    # hierarchies' levels too. The ideal is the total over P. "agglomerated": the levels
    # replicated because a process would be empty (the coarsest one included) held
    # instead by as many processes as have two lines each (at most all P), so their work
    # per process is max(2, lines / P) lines (one at a level of one line).
    nproc = len(m.coords)
    all_levels = list(H) + ([Q for P in planes for Q in P] if planes else [])
    work_path, work_total, work_agg = 0, 0, 0
    for L in all_levels:
        nxl = L.n[-1]
        lines = L.points() // nxl
        if L.replicated:
            rows = lines
            agg = max(min(lines, 2), -(-lines // nproc))
        else:
            rows = max(colour_lines(L, c, 0, -1) + colour_lines(L, c, 1, -1)
                       for c in m.coords)
            agg = rows
        work_path += rows * nxl
        work_agg += agg * nxl
        work_total += L.points()
    out["path_work"] = work_path
    out["agg_work"] = work_agg
    out["ideal_work"] = work_total / nproc
    # CG: one exchange of p (faces of the fine block), two global sums.
    msgs, byt = 0, 0
    for c in m.coords:
        mm, bb = 0, 0
        for d in range(D):
            face = 1
            for e in range(D):
                if e != d:
                    lo, hi = ranges[e][c[e]]
                    face *= hi - lo + 1
            for o in (-1, 1):
                if 0 <= c[d] + o < dims[d]:
                    mm += 1
                    bb += 8 * face
        msgs, byt = max(msgs, mm), max(byt, bb)
    out["cg_exch_msgs"] = msgs
    out["cg_exch_bytes"] = byt
    out["cg_reductions"] = 2 if len(m.coords) > 1 else 0
    return out


COMPARE = [("vc_pipe_msgs", "pipe_msgs"), ("vc_pipe_bytes", "pipe_bytes"),
           ("vc_exch_msgs", "exch_msgs"), ("vc_exch_bytes", "exch_bytes"),
           ("vc_rounds", "rounds"), ("vc_gathers", "gathers"),
           ("vc_gather_bytes", "gather_bytes"), ("vc_path_hops", "hops"),
           ("cg_exch_msgs", "cg_exch_msgs"), ("cg_exch_bytes", "cg_exch_bytes"),
           ("cg_reductions", "cg_reductions"), ("levels", "levels"),
           ("dist_levels", "dist_levels"), ("rep_points", "rep_points")]


def check(path):
    rows = list(csv.DictReader(open(path)))
    worst, bad = 0.0, []
    print("| grid | P | procs | pipe msgs | pipe KB | exch msgs | exch KB | rounds | gathers "
          "| gather KB | path hops | rep. points | path work / ideal | counted = model |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        D = int(r["dims"])
        grid = [int(r["nz"]), int(r["ny"]), int(r["nx"])] if D == 3 else [int(r["ny"]), int(r["nx"])]
        dims = [int(v) for v in r["procs"].split("x")]
        p = predict(grid, dims)
        diffs = []
        for a, b in COMPARE:
            got, want = float(r[a]), float(p[b])
            rel = abs(got - want) / max(abs(want), 1.0)
            worst = max(worst, rel)
            if rel > 1e-8:  # the CSV holds 10 significant digits
                diffs.append(f"{a} {got:g} vs {want:g}")
        if diffs:
            bad.append((r["procs"], grid, diffs))
        g = "x".join(str(v) for v in grid)
        print(f"| {g} | {r['np']} | {r['procs']} | {float(r['vc_pipe_msgs']):g} | "
              f"{float(r['vc_pipe_bytes']) / 1e3:.1f} | {float(r['vc_exch_msgs']):g} | "
              f"{float(r['vc_exch_bytes']) / 1e3:.1f} | {float(r['vc_rounds']):g} | "
              f"{float(r['vc_gathers']):g} | {float(r['vc_gather_bytes']) / 1e3:.1f} | "
              f"{float(r['vc_path_hops']):g} | {float(r['rep_points']):g} | "
              f"{p['path_work'] / p['ideal_work']:.2f} | {'yes' if not diffs else 'no'} |")
    print(f"\n{len(rows)} runs, {len(rows) - len(bad)} counted exactly as predicted; "
          f"largest relative difference {worst:.3g}")
    for procs, grid, diffs in bad:
        print(f"  differs: {grid} on {procs}: " + "; ".join(diffs))


def choose(np, grid):
    """ChooseProcessGrid's kKeepLastWhole choice (DV_Topology.cpp)."""
    D = len(grid)
    for px in range(1, np + 1):
        if np % px or px > grid[-1]:
            continue
        rest = np // px
        if D == 2:
            if rest <= grid[0]:
                return [rest, px]
            continue
        best = None
        p1 = 1
        while p1 * p1 <= rest:  # the most even split of z and y that fits, z the larger
            if rest % p1 == 0:
                for pz, py in ((rest // p1, p1), (p1, rest // p1)):
                    if pz <= grid[0] and py <= grid[1]:
                        best = [pz, py, px]
                        break
            p1 += 1
        if best:
            return best
    return None


def alternatives(np, grid):
    """The chooser's grid and a few others that keep x whole (and one that does not)."""
    D = len(grid)
    chosen = choose(np, grid)
    out = [chosen]
    divs = [d for d in range(1, np + 1) if np % d == 0]
    if D == 2:
        for px in (2, 4):
            if np % px == 0 and np // px <= grid[0]:
                out.append([np // px, px])
    else:
        # z as large as keeps a few planes per process, the rest in y; and balanced z, y.
        for pz in sorted({d for d in divs if d <= grid[0] // 4}, reverse=True)[:1] + \
                  [np // 2] * (np % 2 == 0) + [max(d for d in divs if d * d <= np)]:
            if pz <= grid[0] and np // pz <= grid[1]:
                out.append([pz, np // pz, 1])
    seen, uniq = set(), []
    for g in out:
        if g and tuple(g) not in seen:
            seen.add(tuple(g))
            uniq.append(g)
    return uniq


def predictions():
    print("| grid | P | procs | exch msgs | exch KB | rounds | pipe msgs | path hops | "
          "gathers | gather KB | rep. points | path work / ideal | agglomerated |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for grid in ([2000, 4000], [128, 128, 128]):
        for np in (14, 100, 1000, 10000):
            for k, dims in enumerate(alternatives(np, grid)):
                p = predict(grid, dims)
                g = "x".join(str(v) for v in grid)
                tag = " (chosen)" if k == 0 else ""
                print(f"| {g} | {np} | {'x'.join(map(str, dims))}{tag} | {p['exch_msgs']} | "
                      f"{p['exch_bytes'] / 1e3:.1f} | {p['rounds']} | {p['pipe_msgs']} | "
                      f"{p['hops']} | {p['gathers']} | {p['gather_bytes'] / 1e3:.1f} | "
                      f"{p['rep_points']} | {p['path_work'] / p['ideal_work']:.2f} | "
                      f"{p['agg_work'] / p['ideal_work']:.2f} |")


# ---- The time model ------------------------------------------------------------------
#
# Each phase's time per V-cycle (per CG iteration) on a process = its point updates on the
# critical path x the phase's bytes per point update (calibrated on one process) / the
# memory bandwidth one process gets while A processes stream at once (bench_bandwidth at
# A: aggregate / A; A = P, or P / Px on a pipelined level, where a row's processes take
# turns) + exchange rounds x latency + bytes sent / message bandwidth + pipeline hops x
# (hop latency + message / bandwidth) + gathers (the measured MPI_Allgatherv time of its
# bytes at P) + global sums x the MPI_Allreduce latency at P (bench_comm at P). The
# phase's time is the largest over the processes.

MG_PHASES = ["mg smooth", "mg transfer", "mg coarse"]
# The bytes each phase's kernels stream from memory per point update (counted from the
# kernels' arrays, 8 bytes a double; the stores' read for ownership inside the measured
# bandwidth, as in bench_bandwidth): the line sweep reads cs coefficients, b, 1/den, x of
# the lines on either side, writes x, and its back substitution reads cp and x and
# writes x: 8 (cs + 8), cs about 7 over the levels in 2-D (5 on the finest, which is
# half the work, 9 below), more in 3-D where each plane step also forms the residual
# across planes; the transfers, per pass (the model counts two per level and cycle, each
# over the fine level's points): the residual with the restriction 8 (cs + 4) (cs
# coefficients, b, x, r, the coarse b), the prolongation about 36 (x read and written,
# the coarse x, the weights), about 64 in 2-D and 80 in 3-D; the CG kernels on the
# fused path the program runs (DV_PhaseTimers.h): product = A p with the local q.p,
# s (8 + 4) + 16 with s = 2D + 1 slots (the log's count); updates = p = p*beta + z
# only, 24 (the log's 88 is the described path's, with the U and r updates that the
# fused path does in the preconditioner's passes); reductions = the global sums and,
# with --residual-rtol, the local ||r|| (r read: 8).
STREAM_BYTES = {
    2: {"mg smooth": 120, "mg transfer": 64, "mg coarse": 120, "product": 76,
        "exchange": 0, "reductions": 8, "updates": 24},
    3: {"mg smooth": 160, "mg transfer": 80, "mg coarse": 160, "product": 100,
        "exchange": 0, "reductions": 8, "updates": 24},
}
CG_PHASES = ["product", "exchange", "reductions", "updates"]
CG_SUMS = 3  # global sums per CG iteration with --residual-rtol (2 without)


class TimedMachine(Machine):
    """Machine that also keeps, per process and --log phase, the work (point updates, by
    the number of processes streaming at the same time), the exchange rounds and bytes,
    the gathers' bytes, and per phase the pipeline's hops with their message sizes."""

    def __init__(self, dims):
        super().__init__(dims)
        self.timed = True
        self.nproc = len(self.coords)
        self.t = {c: {} for c in self.coords}  # (phase, kind[, extra]) -> amount
        self.hop_list = []  # (phase, hops, bytes per message)

    def _add(self, c, key, v):
        self.t[c][key] = self.t[c].get(key, 0) + v

    def work(self, L, parity, kind):
        D, px = len(L.n), self.dims[-1]
        for c in self.coords:
            if not L.replicated:
                lines = colour_lines(L, c, 0, parity) + colour_lines(L, c, 1, parity)
                held = lines * L.ext(D - 1, c[-1])
                if kind == "line" and px > 1:  # the pipeline: whole lines on the path
                    length, active = L.n[-1], max(1, self.nproc // px)
                else:
                    length, active = L.ext(D - 1, c[-1]), self.nproc
            else:
                if D == 2:
                    lines = L.n[0]
                else:
                    zl, zh = L.ranges[0][c[0]] if getattr(L, "zlocal", False) else (0, L.n[0] - 1)
                    lines = sum(1 for z in range(zl, zh + 1) if parity < 0 or z % 2 == parity) * L.n[1]
                length, active = L.n[-1], self.nproc
                held = lines * length
            self._add(c, (self.phase, "work", active, held), lines * length)

    def exchange(self, L, plane_only):
        if L.replicated:
            return
        for c in self.coords:
            m, b = neighbours(L, self.dims, c, plane_only)
            if m:
                self._add(c, (self.phase, "rounds"), 1)
                self._add(c, (self.phase, "bytes"), b)

    def gather(self, L):
        if self.nproc > 1:
            for c in self.coords:
                self._add(c, (self.phase, "gather", 8 * L.points()), 1)

    def line_step(self, L, colour, parity):
        px = self.dims[-1]
        if L.replicated or px == 1:
            return
        b = max(8 * colour_lines(L, c, colour, parity) for c in self.coords)
        self.hop_list.append((self.phase, 2 * (px - 1), b))


def interp(points, x):
    """Piecewise-linear interpolation in sorted (x, y) points, linear beyond the ends."""
    pts = sorted(points)
    if len(pts) == 1:
        return pts[0][1]
    for k in range(len(pts) - 1):
        (x0, y0), (x1, y1) = pts[k], pts[k + 1]
        if x <= x1 or k == len(pts) - 2:
            return y0 + (y1 - y0) * (x - x0) / (x1 - x0)


class Constants:
    """The machine's constants from the calibration CSV (bench_bandwidth, bench_comm):
    per process count, interpolated between the measured ones (and for the off-node
    extrapolation, replaced by the assumptions of OffNode)."""

    def __init__(self, rows, loop="copy"):
        self.cache = {"l2": 1 << 20, "l3": 32 << 20}  # bytes, per core and shared
        self.bw = {}    # np -> aggregate GB/s
        self.comm = {}  # (kind, np) -> [(bytes, seconds)]
        for r in rows:
            if r["kind"] == "cache":
                self.cache[r["name"]] = float(r["value"])
            if r["kind"] == "bandwidth" and r["name"] == loop:
                self.bw.setdefault(int(r["np"]), []).append(float(r["value"]))
            elif r["kind"] in ("exchange", "hop", "allreduce", "allgather"):
                self.comm.setdefault((r["kind"], int(r["np"])), []).append(
                    (float(r["bytes"]), float(r["value"])))
        self.bw = {k: sorted(v)[len(v) // 2] for k, v in self.bw.items()}

    def share(self, active):
        """Bytes per second one process streams while `active` stream at once (beyond the
        largest measured count: that count's aggregate, shared)."""
        top = max(self.bw)
        if active >= top:
            return self.bw[top] / active * 1e9
        return interp([(p, b / p) for p, b in self.bw.items()], active) * 1e9

    def fits(self, nbytes, nproc):
        """Whether a process's working set stays in its caches (its L2 and its share of
        the L3): then it streams at the one-process rate whatever the others do."""
        return nbytes <= self.cache["l2"] + self.cache["l3"] / nproc

    def _at(self, kind, np):
        nps = sorted(p for k, p in self.comm if k == kind)
        if not nps:
            return None
        near = min(nps, key=lambda p: (abs(p - np), -p))
        if np in nps or np > nps[-1] or np < nps[0]:
            return self.comm[(kind, near)]
        lo = max(p for p in nps if p < np)
        hi = min(p for p in nps if p > np)
        a, b = dict(self.comm[(kind, lo)]), dict(self.comm[(kind, hi)])
        f = (np - lo) / (hi - lo)
        return [(x, a[x] + f * (b[x] - a[x])) for x in sorted(set(a) & set(b))]

    def alpha_beta(self, kind, np, per):
        """(latency s, bytes per s) of a message kind at np from its smallest and largest
        sizes; `per`: messages of that size one round sends (2 neighbours)."""
        pts = self._at(kind, np)
        # The latency: the fastest of the sizes (a sample taken while a process waited
        # for a core can make the smallest message the slowest); the bandwidth from it to
        # the largest size.
        t0 = min(t for _, t in pts)
        (b1, t1) = max(pts)
        return t0, per * b1 / max(t1 - t0, 1e-12)

    def allreduce(self, np):
        return self._at("allreduce", np)[0][1] if np > 1 else 0.0

    def allgather(self, np, nbytes):
        return interp(self._at("allgather", np), nbytes) if np > 1 else 0.0


class OffNode(Constants):
    """Constants beyond one machine, ASSUMED (not measured here): nodes of `cores`
    processes, each node's processes sharing its memory bandwidth as measured on this
    machine at that count; messages between nodes at latency `lat` and bandwidth `bw`
    per process; an MPI_Allreduce of log2(P) steps of `lat`; an MPI_Allgatherv as a
    ring: its bytes at `bw` plus log2(P) latencies. Every message is taken to leave the
    node (an upper bound for the exchanges of a process with neighbours on its node)."""

    def __init__(self, base, cores=14, lat=2e-6, bw=5e9):
        self.__dict__.update(base.__dict__)
        self.cores, self.lat, self.netbw, self.base = cores, lat, bw, base

    def share(self, active):
        return self.base.share(min(active, self.cores))

    def fits(self, nbytes, nproc):
        return self.base.fits(nbytes, min(nproc, self.cores))

    def alpha_beta(self, kind, np, per):
        if np <= self.cores:
            return self.base.alpha_beta(kind, np, per)
        return self.lat, self.netbw

    def allreduce(self, np):
        if np <= self.cores:
            return self.base.allreduce(np)
        return self.lat * math.ceil(math.log2(np))

    def allgather(self, np, nbytes):
        if np <= self.cores:
            return self.base.allgather(np, nbytes)
        return nbytes / self.netbw + self.lat * math.ceil(math.log2(np))


def time_events(grid, dims):
    """The TimedMachine of one V-cycle and the CG iteration's work per process."""
    D = len(grid)
    ranges = [partition(grid[d], dims[d]) for d in range(D)]
    m = TimedMachine(dims)
    H = hierarchy(grid, ranges, dims, allowed={0})
    if D == 2:
        cycle_lines(m, H, 0)
    else:
        cycle_planes(m, H, [plane_hierarchy(L) for L in H], 0)
    block = {}
    for c in m.coords:
        n = 1
        for d in range(D):
            lo, hi = ranges[d][c[d]]
            n *= hi - lo + 1
        block[c] = n
    return m, block, len(H)


def point_time(k, cal, ph, active, held, nproc):
    """Seconds per point update of phase ph: the one-process time per point (the
    kernel's own ceiling: latency, arithmetic), or its stream bytes over the bandwidth
    share of `active` streaming processes if that is longer; a working set that stays in
    the caches takes the one-process time whatever the others do. cal: {phase: (t1,
    bytes)}; None: 1 s per point, for the calibration."""
    if cal is None:
        return 1.0
    t1, byt = cal[ph]
    if k.fits(held * byt, nproc):
        return t1
    return max(t1, byt / k.share(active))


def phase_times(grid, dims, k, beta):
    """Predicted seconds per V-cycle (mg phases) and per CG iteration (CG phases), the
    largest over the processes, with the parts: {phase: (total, compute, comm)}.
    beta: {phase: (one-process seconds per point update, stream bytes per point)} (None:
    the point updates themselves, for the calibration)."""
    m, block, _ = time_events(grid, dims)
    P = m.nproc
    ax, bx = k.alpha_beta("exchange", P, 2) if P > 1 else (0.0, 1.0)
    ah, bh = k.alpha_beta("hop", P, 1) if P > 1 else (0.0, 1.0)
    hop_t = {}
    for ph, hops, b in m.hop_list:
        hop_t[ph] = hop_t.get(ph, 0.0) + hops * (ah + b / bh)
    cg = predict(grid, dims)
    out = {}
    for ph in MG_PHASES + CG_PHASES:
        best = (0.0, 0.0, 0.0)
        for c in m.coords:
            comp, comm = 0.0, 0.0
            if ph in MG_PHASES:
                name = ph[3:]
                for key, v in m.t[c].items():
                    if key[0] != name:
                        continue
                    if key[1] == "work":
                        comp += v * point_time(k, beta, ph, key[2], key[3], P)
                    elif key[1] == "rounds":
                        comm += v * ax
                    elif key[1] == "bytes":
                        comm += v / bx
                    elif key[1] == "gather":
                        comm += v * k.allgather(P, key[2])
                comm += hop_t.get(name, 0.0)
            else:
                if ph != "exchange":
                    comp = block[c] * point_time(k, beta, ph, P, block[c], P)
                if ph == "exchange" and cg["cg_exch_msgs"]:
                    comm = ax + cg["cg_exch_bytes"] / bx
                if ph == "reductions":
                    comm = CG_SUMS * k.allreduce(P)
            if comp + comm > best[0]:
                best = (comp + comm, comp, comm)
        out[ph] = best
    return out


def read_runs(path):
    """The measured phases per case (median over the repetitions), per cycle / iteration."""
    rows = list(csv.DictReader(open(path)))
    cases = {}
    for r in rows:
        if r["kind"] != "phase":
            continue
        key = (r["grid"], int(r["np"]), r["procs"])
        cases.setdefault(key, {}).setdefault(r["name"], []).append(
            (float(r["value"]), int(r["count"]), int(r["iterations"]), float(r["load"])))
    return rows, cases


def per_unit(grid, dims, samples, levels):
    """Median seconds per V-cycle (mg phases) or per iteration (CG phases)."""
    out = {}
    for name, v in samples.items():
        vals = []
        for sec, count, its, _ in v:
            if name == "mg setup":
                vals.append(sec)
            elif name in MG_PHASES:
                tr = [x for x in samples.get("mg transfer", [])]
                # cycles: the transfer runs twice per level above the coarsest per cycle
                cyc = tr[0][1] / (2 * (levels - 1)) if tr else 0
                vals.append(sec / cyc if cyc else 0.0)
            else:
                vals.append(sec / its if its else 0.0)
        out[name] = statistics.median(vals)
    return out


def grid_of(s):
    return [int(v) for v in s.split("x")]


def time_table(path, out_csv):
    rows, cases = read_runs(path)
    k = Constants(rows)
    beta, meas = {}, {}
    for (g, np, procs), samples in cases.items():
        grid, dims = grid_of(g), grid_of(procs)
        _, _, levels = time_events(grid, dims)
        meas[(g, np, procs)] = per_unit(grid, dims, samples, levels)
    # Calibration: bytes per point update of each phase from the one-process run.
    for g in sorted({key[0] for key in meas}):
        one = [key for key in meas if key[0] == g and key[1] == 1]
        if not one:
            sys.exit(f"no one-process run of {g} to calibrate on")
        grid = grid_of(g)
        unit = phase_times(grid, grid_of(one[0][2]), k, None)
        beta[g] = {}
        for ph in MG_PHASES + CG_PHASES:
            t1 = meas[one[0]].get(ph, 0.0) / unit[ph][1] if unit[ph][1] else 0.0
            # A stream count above what one process moved in t1 at its bandwidth is
            # capped there (the one-process run then stays exact).
            beta[g][ph] = (t1, min(STREAM_BYTES[len(grid)][ph], t1 * k.share(1)))
    loads = {}
    for (g, np, procs), samples in cases.items():
        loads[(g, np, procs)] = statistics.median(x[3] for v in samples.values() for x in v)
    w = csv.writer(open(out_csv, "w", newline=""))
    w.writerow(["grid", "np", "procs", "phase", "unit", "measured_s", "predicted_s",
                "predicted_compute_s", "predicted_comm_s", "ratio", "bytes_per_point",
                "t1_ns_per_point", "load1"])
    print("| grid | P | procs | " + " | ".join(MG_PHASES + CG_PHASES) + " | load |")
    print("|---|---|---|" + "---|" * (len(MG_PHASES) + len(CG_PHASES)) + "---|")
    worst = {}
    for key in sorted(meas, key=lambda x: (len(x[0]), x[0], x[1], x[2])):
        g, np, procs = key
        grid, dims = grid_of(g), grid_of(procs)
        pred = phase_times(grid, dims, k, beta[g])
        cells = []
        for ph in MG_PHASES + CG_PHASES:
            mv = meas[key].get(ph)
            pv, pc, pm = pred[ph]
            if mv is None or (mv < 1e-6 and pv < 1e-6):
                cells.append("-")
                continue
            ratio = pv / mv if mv > 0 else float("inf")
            unit = "cycle" if ph in MG_PHASES else "iteration"
            w.writerow([g, np, procs, ph, unit, f"{mv:.6e}", f"{pv:.6e}", f"{pc:.6e}",
                        f"{pm:.6e}", f"{ratio:.4f}", f"{beta[g][ph][1]:.4g}",
                        f"{beta[g][ph][0] * 1e9:.4g}", f"{loads[key]:.2f}"])
            cells.append(f"{mv * 1e3:.3g} / {pv * 1e3:.3g} ({ratio:.2f})")
            if np > 1:
                worst.setdefault(ph, []).append(ratio)
        if "mg setup" in meas[key]:  # measured only: the model has no set-up
            w.writerow([g, np, procs, "mg setup", "solve", f"{meas[key]['mg setup']:.6e}",
                        "", "", "", "", "", "", f"{loads[key]:.2f}"])
        print(f"| {g} | {np} | {procs} | " + " | ".join(cells) + f" | {loads[key]:.1f} |")
    print("\nms per V-cycle (mg phases) and per CG iteration (the others): measured / "
          "predicted (predicted / measured); calibrated on the one-process runs")
    for ph, rs in worst.items():
        inside = sum(1 for r in rs if 0.75 <= r <= 1.25)
        print(f"  {ph}: {inside} of {len(rs)} runs at P > 1 within 25 %, ratios "
              f"{min(rs):.2f} .. {max(rs):.2f}")
    return k, beta


def time_predictions(k, beta):
    """Predicted times at 10^2 .. 10^4 processes from this machine's calibration, with
    the off-node constants of OffNode (assumed)."""
    off = OffNode(k)
    print(f"Predicted ms per V-cycle / CG iteration; ASSUMED off node: {off.cores} processes "
          f"a node, {off.lat * 1e6:g} us latency, {off.netbw / 1e9:g} GB/s a process")
    print("| grid | P | procs | " + " | ".join(MG_PHASES + CG_PHASES) +
          " | cycle + iteration | speed-up |")
    print("|---|---|---|" + "---|" * (len(MG_PHASES) + len(CG_PHASES) + 2))
    for grid in ([2000, 4000], [128, 128, 128]):
        g = "x".join(str(v) for v in grid)
        if g not in beta:
            continue
        base = None
        for np in (1, 14, 100, 1000, 10000):
            for j, dims in enumerate(alternatives(np, grid)[:2]):
                t = phase_times(grid, dims, off, beta[g])
                total = sum(t[ph][0] for ph in MG_PHASES + CG_PHASES)
                base = total if base is None else base
                tag = " (chosen)" if j == 0 else ""
                print(f"| {g} | {np} | {'x'.join(map(str, dims))}{tag} | " +
                      " | ".join(f"{t[ph][0] * 1e3:.3g}" for ph in MG_PHASES + CG_PHASES) +
                      f" | {total * 1e3:.3g} | {base / total:.1f} |")


def arg(name):
    return sys.argv[sys.argv.index(name) + 1] if name in sys.argv[:-1] else None


if __name__ == "__main__":
    calib = arg("--time")
    if calib:
        k, beta = time_table(calib, arg("--out") or "/dev/null")
        if "--predict" in sys.argv:
            print()
            time_predictions(k, beta)
        sys.exit(0)
    if len(sys.argv) > 1 and sys.argv[1] != "--predict":
        check(sys.argv[1])
        print()
    predictions()
