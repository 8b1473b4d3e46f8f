// The program's file options checked against the file system before anything runs, and
// the MPI-IO set-up the program's files need.
//
// CheckFileOptions refuses (exit status 2, one line):
//   - a --restart, --coefficients or --rhs that exists but is not a regular file (a FIFO,
//     a directory, a device): opening a FIFO that nobody writes would block every process
//     for ever;
//   - an --output or --checkpoint that is an existing directory;
//   - --output naming the same file as --checkpoint or --restart, or either one's
//     temporary name (the writer's FILE.tmp), and --restart naming --checkpoint's
//     temporary name: the one write would destroy the other file. "The same" is the same
//     device and inode for files that exist (a hard or symbolic link included) and the
//     same normalised absolute path (symbolic links of the existing folders resolved)
//     otherwise.
// --restart and --checkpoint naming the same file is the intended way to continue a run
// and stays allowed: the restart is read completely before the first checkpoint replaces
// it.
#ifndef DV_DRIVER_FILECHECKS_H
#define DV_DRIVER_FILECHECKS_H

#include <string>

#include "Options.h"

namespace Driver {

// Whether the two paths name the same file (see above). Local.
bool SameFile(const std::string& a, const std::string& b);

// The verdict above: empty when the files can be used, else the one line. Local (it
// looks at the file system as this process sees it).
std::string FileOptionsProblem(const Options& options);

// FileOptionsProblem on world rank 0, broadcast: the same verdict on every process.
// Collective over MPI_COMM_WORLD.
std::string CheckFileOptions(const Options& options);


}  // namespace Driver

#endif  // DV_DRIVER_FILECHECKS_H
