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
"""
import csv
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
    for ci in range(2):
        if not (forward and ci == 0):
            m.exchange(L, plane_only)
        m.line_step(L, ci if forward else 1 - ci, parity)


def cycle_lines(m, H, l, parity=-1, half=0, plane_only=False):
    """MultigridHierarchy::Cycle on a line-relaxation hierarchy (2-D, or a plane one)."""
    L = H[l]
    last = l == len(H) - 1
    if last:
        return  # the coarsest solve: local (replicated)
    h = half if l > 0 else 0
    if h != 2:
        smooth_lines(m, L, parity, True, plane_only)
    # Restrict: x's frame (unless x is zero), the residual's frame, the gather.
    if h != 2:
        m.exchange(L, plane_only)
    m.exchange(L, plane_only)
    if H[l + 1].gather_in:
        m.gather(H[l + 1])
    cycle_lines(m, H, l + 1, parity, half, plane_only)
    m.exchange(H[l + 1], plane_only)  # Prolongate: the coarse correction's frame
    if h != 1:
        smooth_lines(m, L, parity, False, plane_only)


def plane_hierarchy(L):
    n = L.n
    return hierarchy(n, L.ranges, None, allowed={1}, replicated0=L.replicated)


def smooth_planes(m, L, P, forward):
    for ci in range(2):
        c = ci if forward else 1 - ci
        if c == 1 and L.n[0] < 2:
            continue
        if not (forward and ci == 0):
            m.exchange(L, False)
        if not L.replicated:
            cycle_lines(m, P, 0, parity=c, half=1 if forward else 2, plane_only=True)


def cycle_planes(m, H, planes, l):
    L = H[l]
    last = l == len(H) - 1
    smooth_planes(m, L, planes[l], True)
    if last:
        smooth_planes(m, L, planes[l], False)
        return
    m.exchange(L, False)
    m.exchange(L, False)
    if H[l + 1].gather_in:
        m.gather(H[l + 1])
    cycle_planes(m, H, planes, l + 1)
    m.exchange(H[l + 1], False)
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


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] != "--predict":
        check(sys.argv[1])
        print()
    predictions()
