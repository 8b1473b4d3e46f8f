#!/usr/bin/python3
"""Opens the files of vti_writer with VTK's own XML reader and compares every value bit for
bit with the formulas the writer used; also recomputes the library's checksums.
    check_vti.py FILE2D FILE3D
Prints "SKIP: ..." and exits 0 when this Python has no VTK (the test is then skipped)."""
import sys

try:
    import numpy as np
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader
    from vtkmodules.util.numpy_support import vtk_to_numpy
except ImportError as e:
    print("SKIP: %s lacks VTK or numpy (%s); install python3-vtk9 python3-numpy" % (sys.executable, e))
    sys.exit(0)

M = np.uint64(0xFFFFFFFFFFFFFFFF)


def mix64(z):
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def checksum(values):
    """Sum mod 2^64 of Mix64(FNV1a64(element bytes) ^ Mix64(i + 1)), i in file order."""
    raw = np.ascontiguousarray(values).view(np.uint8).reshape(values.size, values.itemsize)
    h = np.full(values.size, 0xcbf29ce484222325, dtype=np.uint64)
    for b in range(values.itemsize):
        h = (h ^ raw[:, b].astype(np.uint64)) * np.uint64(0x100000001b3)
    i = np.arange(values.size, dtype=np.uint64) + np.uint64(1)
    return int(np.sum(mix64(h ^ mix64(i)), dtype=np.uint64))


def read(path):
    r = vtkXMLImageDataReader()
    r.SetFileName(path)
    r.Update()
    img = r.GetOutput()
    if r.GetErrorCode() != 0 or img is None or img.GetNumberOfPoints() == 0:
        sys.exit("VTK could not read %s" % path)
    return img


def field(img, name):
    a = img.GetFieldData().GetAbstractArray(name)
    if a is None:
        sys.exit("no field data entry %s" % name)
    return a


failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)


# Two dimensions: VTK's x is the arrays' X (fastest), y their Y.
img = read(sys.argv[1])
ny, nx = 37, 23
expect(img.GetDimensions() == (nx, ny, 1), "dimensions %s" % (img.GetDimensions(),))
expect(img.GetExtent() == (0, nx - 1, 0, ny - 1, 0, 0), "extent %s" % (img.GetExtent(),))
Y, X = np.meshgrid(np.arange(ny, dtype=np.float64), np.arange(nx, dtype=np.float64), indexing="ij")
want_u = (Y * nx + X) / 7.0 - Y / 3.0
want_k = ((Y.astype(np.int32) - 20) * 1000 + X.astype(np.int32)).astype(np.int32)
pd = img.GetPointData()
u = vtk_to_numpy(pd.GetArray("U")).reshape(ny, nx)
k = vtk_to_numpy(pd.GetArray("K")).reshape(ny, nx)
expect(u.dtype == np.float64 and k.dtype == np.int32, "types %s %s" % (u.dtype, k.dtype))
expect(np.array_equal(u.view(np.uint64), want_u.view(np.uint64)), "U differs from the formula")
expect(np.array_equal(k, want_k), "K differs from the formula")
expect(img.GetPointData().GetScalars().GetName() == "U", "active scalars are not U")
rho = field(img, "rho").GetValue(0)
expect(np.float64(rho).view(np.uint64) == np.float64(0.1).view(np.uint64), "rho = %r" % rho)
expect(field(img, "iterations").GetValue(0) == 42, "iterations")
expect(field(img, "DV_Format").GetValue(0) == 1, "DV_Format")
for name, values in (("U", want_u), ("K", want_k)):
    got = int(field(img, "DV_Checksum_" + name).GetValue(0))
    expect(got == checksum(values), "checksum of %s: file %d, recomputed %d" % (name, got, checksum(values)))

# Three dimensions: x = last dimension, z = first.
img = read(sys.argv[2])
expect(img.GetDimensions() == (5, 6, 9), "3-D dimensions %s" % (img.GetDimensions(),))
c = vtk_to_numpy(img.GetPointData().GetArray("C")).reshape(9, 6, 5)
Z, Y, X = np.meshgrid(np.arange(9.0), np.arange(6.0), np.arange(5.0), indexing="ij")
expect(np.array_equal(c, 100.0 * Z + 10.0 * Y + X + 0.5), "C differs from the formula")
expect(img.GetPointData().GetArray("C").GetTuple1(img.ComputePointId([2, 1, 4])) == 412.5,
       "point (x=2, y=1, z=4) is not C(4, 1, 2)")

if failures:
    print("FAILED:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("VTK reader check passed")
