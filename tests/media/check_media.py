#!/usr/bin/python3
"""Opens the media suite's field files (tests/media/run_media_fields.cmake) with VTK's own XML
reader: grid, arrays and seed as written, the library's checksums recomputed from what VTK
read, each medium's defining property, and the pinned checksums of the seeded media (the
generator's bits: splitmix64, the box-filtered noise, its own exp).
    check_media.py LOGNORMAL2 LAYERS2 INCLUSIONS3 CHECKER3 LOGNORMAL2_SEED8
Prints "SKIP: ..." and exits 0 when this Python has no VTK."""
import sys

try:
    import numpy as np
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader
    from vtkmodules.util.numpy_support import vtk_to_numpy
except ImportError as e:
    print("SKIP: %s lacks VTK or numpy (%s); install python3-vtk9 python3-numpy" % (sys.executable, e))
    sys.exit(0)


def mix64(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def checksum(values):
    """The library's array checksum (DV_ImageIO.h) over the values in file order."""
    flat = np.ascontiguousarray(values, dtype="<f8").reshape(-1)
    raw = flat.view(np.uint8).reshape(flat.size, 8)
    with np.errstate(over="ignore"):
        h = np.full(flat.size, 0xcbf29ce484222325, dtype=np.uint64)
        for b in range(8):
            h = (h ^ raw[:, b].astype(np.uint64)) * np.uint64(0x100000001b3)
        i = np.arange(flat.size, dtype=np.uint64) + np.uint64(1)
        return int(np.sum(mix64(h ^ mix64(i)), dtype=np.uint64))


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


def read(path, shape, seed):
    """The arrays {name: ndarray of shape (slowest first)} as VTK reads them."""
    r = vtkXMLImageDataReader()
    r.SetFileName(path)
    r.Update()
    img = r.GetOutput()
    if r.GetErrorCode() != 0 or img is None or img.GetNumberOfPoints() == 0:
        sys.exit("VTK could not read %s" % path)
    dims = tuple(reversed(shape)) + (1,) * (3 - len(shape))
    expect(img.GetDimensions() == dims, "%s: dimensions %s, want %s" % (path, img.GetDimensions(), dims))
    names = ["kz", "ky", "kx"][3 - len(shape):]
    fd = img.GetFieldData()
    expect(fd.GetAbstractArray("seed").GetValue(0) == seed, "%s: seed" % path)
    out = {}
    for n in names:
        a = img.GetPointData().GetArray(n)
        if a is None:
            failures.append("%s: no array %s" % (path, n))
            continue
        v = vtk_to_numpy(a).reshape(shape)
        expect(v.dtype == np.float64, "%s: %s is %s" % (path, n, v.dtype))
        got = int(fd.GetAbstractArray("DV_Checksum_" + n).GetValue(0))
        expect(got == checksum(v), "%s: checksum of %s in the file %d, of VTK's values %d" % (path, n, got, checksum(v)))
        out[n] = v
    return out


def isotropic(path, a):
    first = next(iter(a.values()))
    for n, v in a.items():
        expect(np.array_equal(v, first), "%s: %s differs from the other arrays" % (path, n))
    return first


# The pinned checksums of the seeded media (seed 7, the grids below).
PINNED = {"lognormal2": 17285570256206083831, "layers2": 1833078633528436788,
          "inclusions3": 5398243638310345900}

lognormal2, layers2, inclusions3, checker3, lognormal8 = sys.argv[1:6]

k = isotropic(lognormal2, read(lognormal2, (24, 20), 7))
g = np.log(k)
expect(abs(g.mean()) < 1e-9, "lognormal-9: mean of log k %r" % g.mean())
expect(abs(g.var() / 9.0 - 1.0) < 1e-9, "lognormal-9: variance of log k %r" % g.var())
sums = {"lognormal2": checksum(k)}
k8 = isotropic(lognormal8, read(lognormal8, (24, 20), 8))
expect(not np.array_equal(k, k8), "seeds 7 and 8 gave the same field")

k = isotropic(layers2, read(layers2, (40, 12), 7))
layer = np.arange(40) * 16 // 40
expect(np.all(k == k[:, :1]), "layers: k varies along x")
for L in range(16):
    rows = k[layer == L, 0]
    expect(np.all(rows == rows[0]), "layers: layer %d is not one value" % L)
expect(k.min() >= 1e-4 * (1 - 1e-15) and k.max() <= 1e4 * (1 + 1e-15), "layers: k outside [1e-4, 1e4]")
expect(len(np.unique(k)) == 16, "layers: %d distinct values, want 16" % len(np.unique(k)))
sums["layers2"] = checksum(k)

k = isotropic(inclusions3, read(inclusions3, (12, 10, 9), 7))
expect(set(np.unique(k)) <= {1.0, 1e6}, "inclusions: values other than 1 and 1e6")
expect(0 < np.count_nonzero(k == 1e6) < k.size // 2, "inclusions: %d cells of 1e6" % np.count_nonzero(k == 1e6))
sums["inclusions3"] = checksum(k)

k = isotropic(checker3, read(checker3, (17, 9, 18), 7))
Z, Y, X = np.meshgrid(np.arange(17), np.arange(9), np.arange(18), indexing="ij")
want = np.where((Z // 8 + Y // 8 + X // 8) % 2 == 0, 1e4, 1e-4)
expect(np.array_equal(k, want), "checker-1e8: not the 8-cell blocks of 1e4 and 1e-4")

for name, want in PINNED.items():
    if want is None:
        print("checksum %s = %d" % (name, sums[name]))
    else:
        expect(sums[name] == want, "%s: checksum %d, pinned %d" % (name, sums[name], want))

if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("media field check passed")
