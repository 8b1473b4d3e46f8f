#!/usr/bin/python3
"""The field files of the --coefficients / --rhs tests (tests/driver/run_field.cmake).
    field_files.py make DIR MAKE_FIELD   writes the good and bad files into DIR through
                                         scripts/make-field (and a few by hand: truncated,
                                         corrupted, foreign)
    field_files.py error U.vti           prints the largest |U - sin(pi x) sin(pi y)| over
                                         the cells of U's grid
    field_files.py vtk FILE.vti NAME A.npy  VTK's own reader sees array NAME of FILE equal
                                         to A bit for bit (exit 1 otherwise)
Prints "SKIP: ..." and exits 0 when this Python lacks NumPy (the test is then skipped)."""
import os
import subprocess
import sys

try:
    import numpy as np
except ImportError as e:
    print("SKIP: %s lacks NumPy (%s); install python3-numpy" % (sys.executable, e))
    sys.exit(0)


def read_u(path, name="U"):
    """The array NAME of a file the library wrote, shaped (ny, nx): raw appended data."""
    data = open(path, "rb").read()
    head = data[:data.index(b'<AppendedData encoding="raw">')].decode()
    ext = [int(v) for v in head.split('WholeExtent="')[1].split('"')[0].split()]
    ny, nx = ext[3] - ext[2] + 1, ext[1] - ext[0] + 1
    start = data.index(b"_", len(head)) + 1
    names = [t.split('Name="')[1].split('"')[0]
             for t in head.split("<PointData")[1].split("<DataArray")[1:]]
    at = start
    for n in names:
        count = int(np.frombuffer(data[at:at + 8], "<u8")[0])
        if n == name:
            return np.frombuffer(data[at + 8:at + 8 + count], "<f8").reshape(ny, nx)
        at += 8 + count
    sys.exit("%s: no array %s" % (path, name))


def manufactured(ny, nx):
    y = ((np.arange(ny) + 0.5) / ny)[:, None]
    x = ((np.arange(nx) + 0.5) / nx)[None, :]
    u = np.sin(np.pi * x) * np.sin(np.pi * y)
    return u, 2 * np.pi ** 2 * u


def make(d, make_field):
    def mf(out, *items):
        subprocess.run([sys.executable, make_field, os.path.join(d, out)] + list(items),
                       check=True, stdout=subprocess.DEVNULL)

    def npy(name, a):
        np.save(os.path.join(d, name), a)
        return os.path.join(d, name)

    g = ["--ny", "8", "--nx", "9"]
    # Good fields.
    mf("lognormal.vti", "k=lognormal", "--ny", "40", "--nx", "56", "--seed", "7")
    mf("aniso3d.vti", "kx=lognormal", "ky=layers", "kz=0.5", "--nz", "6", "--ny", "8",
       "--nx", "10")
    for n in (32, 64):
        u, f = manufactured(n, n + 8)
        mf("one%d.vti" % n, "k=1", "--ny", str(n), "--nx", str(n + 8))
        mf("f%d.vti" % n, "f=" + npy("f%d.npy" % n, f))
    k = np.exp(np.sin(np.arange(72.0)).reshape(8, 9))
    mf("good.vti", "k=" + npy("k.npy", k))
    # Bad fields.
    mf("noarray.vti", "g=1", *g)
    mf("kxonly.vti", "kx=1", *g)
    for name, bad in (("zero", 0.0), ("negative", -1.0), ("nan", np.nan), ("inf", np.inf)):
        b = k.copy()
        b[3, 4] = bad
        mf(name + ".vti", "k=" + npy(name + ".npy", b))
    mf("f_nan.vti", "f=" + npy("f_nan.npy", np.where(k > 2.0, np.nan, 1.0)))
    mf("f_wronggrid.vti", "f=1", "--ny", "8", "--nx", "10")
    mf("f_named_g.vti", "g=1", *g)
    good = open(os.path.join(d, "good.vti"), "rb").read()
    open(os.path.join(d, "truncated.vti"), "wb").write(good[:len(good) - 100])
    open(os.path.join(d, "header_cut.vti"), "wb").write(good[:300])
    flipped = bytearray(good)
    flipped[len(good) - 200] ^= 1
    open(os.path.join(d, "corrupt.vti"), "wb").write(bytes(flipped))
    open(os.path.join(d, "foreign.vti"), "w").write("just some text\n")


def main():
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], sys.argv[3])
    elif cmd == "error":
        u = read_u(sys.argv[2])
        exact, _ = manufactured(*u.shape)
        print("%.6e" % np.max(np.abs(u - exact)))
    elif cmd == "vtk":
        try:
            from vtkmodules.vtkIOXML import vtkXMLImageDataReader
            from vtkmodules.util.numpy_support import vtk_to_numpy
        except ImportError as e:
            print("SKIP: %s lacks VTK (%s); install python3-vtk9" % (sys.executable, e))
            return
        r = vtkXMLImageDataReader()
        r.SetFileName(sys.argv[2])
        r.Update()
        arr = r.GetOutput().GetPointData().GetArray(sys.argv[3])
        if arr is None:
            sys.exit("VTK's reader finds no array %s in %s" % (sys.argv[3], sys.argv[2]))
        got = vtk_to_numpy(arr)
        want = np.load(sys.argv[4]).astype(np.float64).reshape(-1)
        if got.shape != want.shape or got.tobytes() != want.tobytes():
            sys.exit("VTK's reader sees other values in %s" % sys.argv[2])
        print("VTK's reader: %s of %s equal, %d values" % (sys.argv[3], sys.argv[2], got.size))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
