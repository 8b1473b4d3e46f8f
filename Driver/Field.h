// The program's own-field problem (--coefficients FILE.vti [--rhs FILE.vti]): the
// diffusion equation -div(K grad u) = f on the unit square (cube) with u = 0 on the
// boundary, K and f read from files, discretised by cell-centred finite volumes.
//
// Grid: the files' grid, n_d cells per dimension d (dimension 0 the slowest, the last x),
// cell (i_0, ..., i_{D-1}) centred at ((i_d + 0.5) h_d) with h_d = 1/n_d. The flux through
// the face between cells P and Q of dimension d is t (u_P - u_Q) with
//   t = (2 k_P k_Q / (k_P + k_Q)) / h_d^2        (the harmonic mean of k on the face)
// and through a boundary face t = 2 k_P / h_d^2 (the boundary half a cell away, u = 0),
// so row P is  sum_faces t u_P - sum_inner faces t u_Q = f_P: symmetric positive definite,
// a 5-point (7-point) stencil, for any --pc.
//
// The files: VTK ImageData written by the library's WriteVTI, scripts/make-field or a
// run's --output (the library's reader, DV_ImageIO.h: each process reads its block), with
// Float64 point arrays. --coefficients: `k` (isotropic) or `kx`, `ky` and in 3-D `kz`
// (one per dimension: k_d is the k of the faces of dimension d, harmonic means taken per
// dimension); every value finite and > 0. --rhs: `f`, finite, on the same grid; without
// --rhs, f = 1. A file whose VTK z extent is one plane is a 2-D field (ny x nx: VTK y, x),
// else 3-D (nz x ny x nx).
#ifndef DV_DRIVER_FIELD_H
#define DV_DRIVER_FIELD_H

#include <memory>
#include <string>
#include <vector>

#include "Dorvak.h"
#include "Options.h"

namespace Driver {

// The grid of the --coefficients file into options (ny, nx and with a 3-D file nz);
// empty string when fine, else one line for the user: the file cannot be read, holds no
// k (nor kx, ky[, kz]), or its grid conflicts with an explicit --ny/--nx/--nz. Collective
// over MPI_COMM_WORLD (rank 0 reads the XML text); every process reaches the same verdict.
std::string TakeFieldGrid(Options& options);

// Reads the field files into K (one vector per array: 1, or D for kx, ky[, kz]) and F on
// U's layout, checks them and assembles A (rows of U's owned points). Empty string when
// fine, else one line naming the option, the file and the reason. Collective over U's
// topology. Vector: ParVector_2D<double> or ParVector_3D<double>; Matrix: the matching
// CmMatrixSquare.
template <class Matrix, class Vector>
std::string SetUpField(const Options& options, Vector& U, Vector& F, Matrix& A);

}  // namespace Driver

#endif  // DV_DRIVER_FIELD_H
