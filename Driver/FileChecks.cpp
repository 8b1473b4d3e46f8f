/*
 * Checks the file options against the file system and gives all processes one verdict.
 * CheckFileOptions runs FileOptionsProblem on rank 0 and broadcasts its text, empty meaning no
 * problem. FileOptionsProblem looks first at what kind of thing each path is, then at pairs of
 * paths that would overwrite each other, and stops at the first problem. SameFile decides what
 * counts as one file, for final and temporary names alike.
 */
#include "FileChecks.h"

#include <mpi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace Driver {

namespace {

const char* const kTmp = ".tmp";  // the writer's temporary suffix (DV_ImageIO.h)

// What kind of thing path is when it is not a regular file; empty for a regular file or
// when it does not exist (the reader then says it cannot open it).
std::string NotRegular(const std::string& path) {
  struct stat sb;
  // stat follows symbolic links, so a link to a regular file passes and a link to a directory is
  // reported as one.
  if (::stat(path.c_str(), &sb) != 0 || S_ISREG(sb.st_mode)) return std::string();
  if (S_ISFIFO(sb.st_mode)) return "a FIFO";
  if (S_ISDIR(sb.st_mode)) return "a directory";
  if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) return "a device";
  if (S_ISSOCK(sb.st_mode)) return "a socket";
  return "a special file";
}

bool IsDirectory(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// A clash between two of the options (a writes, b is written or read), or empty.
std::string Clash(const char* aName, const std::string& a, const char* bName,
                  const std::string& b) {
  if (a.empty() || b.empty()) return std::string();
  const std::string accepted = "; accepted: different files";
  // Three cases: the same file, a being b's temporary file, and b being a's. Output run.vti.tmp
  // beside checkpoint run.vti is the second: writing the checkpoint would go through the output
  // file.
  if (SameFile(a, b))
    return std::string(aName) + " " + a + " and " + bName + " " + b +
           " name the same file" + accepted;
  if (SameFile(a, b + kTmp))
    return std::string(aName) + " " + a + " is the temporary file of " + bName + " " + b +
           " (written as " + b + kTmp + " and then renamed)" + accepted;
  if (SameFile(a + kTmp, b))
    return std::string(bName) + " " + b + " is the temporary file of " + aName + " " + a +
           " (written as " + a + kTmp + " and then renamed)" + accepted;
  return std::string();
}

}  // namespace

// Two existing files are compared by identity, two absent ones by resolved path. If just one
// exists, they cannot be the same.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  // Both numbers are needed: an inode number is unique within one device only.
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  namespace fs = std::filesystem;
  std::error_code e1, e2;
  // weakly_canonical resolves links in the part of the path that exists and normalises the rest,
  // so it works for files not yet created.
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, e1), e1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, e2), e2);
  // When resolving fails, the paths are compared as text after normalising: a/../b equals b, but
  // links go unseen.
  if (e1 || e2) return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  return ca == cb;
}

std::string FileOptionsProblem(const Options& o) {
  if (!o.restart.empty()) {
    const std::string kind = NotRegular(o.restart);
    if (!kind.empty())
      return "--restart " + o.restart + ": " + kind +
             ", not a regular file; accepted: a checkpoint file";
  }
  // The field files (read before anything is written, so --output may name one).
  for (const auto& field : {std::make_pair("--coefficients", &o.coefficients),
                            std::make_pair("--rhs", &o.rhs)}) {
    if (field.second->empty()) continue;
    const std::string kind = NotRegular(*field.second);
    if (!kind.empty())
      return std::string(field.first) + " " + *field.second + ": " + kind +
             ", not a regular file; accepted: a field file (.vti)";
  }
  // An absent path or an existing ordinary file passes here.
  if (!o.output.empty() && IsDirectory(o.output))
    return "--output " + o.output + ": a directory; accepted: a file path";
  if (!o.checkpoint.empty() && IsDirectory(o.checkpoint))
    return "--checkpoint " + o.checkpoint + ": a directory; accepted: a file path";
  std::string clash = Clash("--output", o.output, "--checkpoint", o.checkpoint);
  if (clash.empty()) clash = Clash("--output", o.output, "--restart", o.restart);
  // Clash would refuse equal names, which are allowed for this pair, so the one harmful direction
  // is tested alone: restart c.vti.tmp with checkpoint c.vti.
  if (clash.empty() && !o.restart.empty() && !o.checkpoint.empty() &&
      SameFile(o.restart, o.checkpoint + kTmp))
    clash = "--restart " + o.restart + " is the temporary file of --checkpoint " +
            o.checkpoint + " (written as " + o.checkpoint + kTmp +
            " and then renamed); accepted: another file";
  return clash;
}

std::string CheckFileOptions(const Options& o) {
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  // One process looks, so the processes cannot disagree where their views of the file system
  // differ.
  std::string msg = rank == 0 ? FileOptionsProblem(o) : std::string();
  unsigned long long n = msg.size();
  // The length goes first so that the receivers can size their string before the text arrives.
  // Every process then holds the same n and agrees on whether the second broadcast takes place.
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  msg.resize(static_cast<std::size_t>(n));
  if (n > 0) MPI_Bcast(&msg[0], static_cast<int>(n), MPI_CHAR, 0, MPI_COMM_WORLD);
  return msg;
}

}  // namespace Driver
