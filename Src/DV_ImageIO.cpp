// DV_ImageIO: the parallel VTK ImageData writer and reader (see DV_ImageIO.h).
//
// Both directions follow the same pattern: every step that can fail on some process
// records a message locally, and an agreement (one reduction finding the first failing
// grid rank, one broadcast of its message) makes every process raise the same text at
// the same point, so no process is left inside a later collective call.
#include "DV_ImageIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "DV_WaitBound.h"

namespace Dorvak {

// ---- Field data -----------------------------------------------------------------------

namespace {

template <class V>
V* FindEntry(std::vector<std::pair<std::string, V>>& list, const std::string& name) {
  for (auto& e : list)
    if (e.first == name) return &e.second;
  return nullptr;
}
template <class V>
const V* FindEntry(const std::vector<std::pair<std::string, V>>& list, const std::string& name) {
  for (const auto& e : list)
    if (e.first == name) return &e.second;
  return nullptr;
}

}  // namespace

void VTIFieldData::SetDouble(const std::string& name, double value) {
  if (double* v = FindEntry(m_Doubles, name))
    *v = value;
  else
    m_Doubles.emplace_back(name, value);
}

void VTIFieldData::SetInt(const std::string& name, std::int64_t value) {
  if (std::int64_t* v = FindEntry(m_Ints, name))
    *v = value;
  else
    m_Ints.emplace_back(name, value);
}

bool VTIFieldData::HasDouble(const std::string& name) const {
  return FindEntry(m_Doubles, name) != nullptr;
}

bool VTIFieldData::HasInt(const std::string& name) const {
  return FindEntry(m_Ints, name) != nullptr;
}

double VTIFieldData::Double(const std::string& name) const {
  const double* v = FindEntry(m_Doubles, name);
  if (v == nullptr) throw DV_Exception(("VTIFieldData: no double entry " + name).c_str());
  return *v;
}

std::int64_t VTIFieldData::Int(const std::string& name) const {
  const std::int64_t* v = FindEntry(m_Ints, name);
  if (v == nullptr) throw DV_Exception(("VTIFieldData: no int entry " + name).c_str());
  return *v;
}

void VTIFieldData::Clear() {
  m_Doubles.clear();
  m_Ints.clear();
}

// ---- Helpers ------------------------------------------------------------------------

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Why path cannot be read as a file: empty when it is a regular file or does not exist
// (the open then says why), else what it is. An open of a FIFO nobody writes would block
// every process. Local.
std::string NotRegularFile(const std::string& path) {
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0 || S_ISREG(sb.st_mode)) return std::string();
  const char* what = S_ISFIFO(sb.st_mode)  ? "a FIFO"
                     : S_ISDIR(sb.st_mode) ? "a directory"
                     : S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode) ? "a device"
                     : S_ISSOCK(sb.st_mode) ? "a socket"
                                            : "a special file";
  return std::string(what) + ", not a regular file";
}

const char* const kFooter = "\n  </AppendedData>\n</VTKFile>\n";
const char* const kAppendedTag = "<AppendedData encoding=\"raw\">";
// Rank 0 reads at most this many bytes when looking for the end of the XML text.
const i64 kMaxHeader = 1 << 20;

u64 Mix64(u64 z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

u64 Fnv1a(const unsigned char* p, size_t n, u64 h = 0xcbf29ce484222325ULL) {
  for (size_t k = 0; k < n; ++k) {
    h ^= p[k];
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool HostIsLittleEndian() {
  const std::uint32_t one = 1;
  unsigned char c;
  std::memcpy(&c, &one, 1);
  return c == 1;
}

// The MPI library's text for rc on one line (MPICH's error stacks span several lines),
// runs of white space made one space.
std::string MPIErrorText(int rc) {
  char buf[MPI_MAX_ERROR_STRING];
  int len = 0;
  if (MPI_Error_string(rc, buf, &len) != MPI_SUCCESS) return "MPI error " + std::to_string(rc);
  std::string text;
  for (int k = 0; k < len; ++k) {
    const bool space = buf[k] == ' ' || buf[k] == '\n' || buf[k] == '\t' || buf[k] == '\r';
    if (!space)
      text.push_back(buf[k]);
    else if (!text.empty() && text.back() != ' ')
      text.push_back(' ');
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// strerror's text with a lower-case first letter, to continue a message
// ("no space left on device").
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The folder holding path, with its final '/' ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// "no space left on device" when the file system holding path has fewer than `needed`
// bytes left for this user; else empty (no known cause).
std::string SpaceNote(const std::string& path, i64 needed) {
  struct statvfs vs;
  if (::statvfs(FolderOf(path).c_str(), &vs) != 0) return std::string();
  const unsigned long long avail =
      static_cast<unsigned long long>(vs.f_bavail) * static_cast<unsigned long long>(vs.f_frsize);
  if (avail < static_cast<unsigned long long>(needed < 1 ? 1 : needed)) return ErrnoText(ENOSPC);
  return std::string();
}

// The text of a failed MPI-IO call on the file `path`: the errno text for the error
// classes that have one, else the library's text, followed by "no space left on device"
// when the file system is full (the libraries report a full disk under several classes).
std::string IOErrorText(int rc, const std::string& path) {
  int cls = MPI_ERR_OTHER;
  if (MPI_Error_class(rc, &cls) != MPI_SUCCESS) cls = MPI_ERR_OTHER;
  if (cls == MPI_ERR_NO_SPACE) return ErrnoText(ENOSPC);
  if (cls == MPI_ERR_QUOTA) return ErrnoText(EDQUOT);
  const std::string note = SpaceNote(path, 1);
  return note.empty() ? MPIErrorText(rc) : note + " (" + MPIErrorText(rc) + ")";
}

// Empty when the status of a write says `want` elements of `type` went out; else what
// was written, and why when it is known ("65536 of 400000 bytes written: no space left on
// device"). Open MPI returns MPI_SUCCESS after a short write on a full disk: only the
// count tells.
std::string CheckWritten(const MPI_Status& st, MPI_Datatype type, i64 want, int elemBytes,
                         const std::string& path) {
  MPI_Count got = 0;
  if (MPI_Get_elements_x(&st, type, &got) == MPI_SUCCESS && got == want) return std::string();
  const i64 gotBytes = got == MPI_UNDEFINED || got < 0 ? 0 : static_cast<i64>(got) * elemBytes;
  const i64 wantBytes = want * elemBytes;
  const std::string note = SpaceNote(path, wantBytes - gotBytes);
  return (got == MPI_UNDEFINED ? std::string("a short write") :
                                 std::to_string(gotBytes) + " of " + std::to_string(wantBytes) +
                                     " bytes written") +
         (note.empty() ? std::string() : ": " + note);
}

// Rank 0 reserves the whole file's blocks before anything is written, so that a file
// system without room for it fails here with its reason. The writes' counts alone do not
// tell: Open MPI's collective write reports the full count after a short write on a full
// disk (its independent write reports the short count, both return MPI_SUCCESS).
// posix_fallocate uses the file system's own call where it has one and otherwise
// allocates every block by writing one zero byte into it (network file systems); a file
// system that takes neither (EINVAL, EOPNOTSUPP) is left to the count and size checks.
// Empty when fine.
std::string ReserveSpace(const std::string& tmp, i64 total) {
  const int fd = ::open(tmp.c_str(), O_WRONLY);
  if (fd < 0) return "cannot open " + tmp + " to reserve its space: " + ErrnoText(errno);
  int e;
  do {
    e = ::posix_fallocate(fd, 0, static_cast<off_t>(total));
  } while (e == EINTR);
  ::close(fd);
  if (e != 0 && e != EINVAL && e != EOPNOTSUPP && e != ENOSYS)
    return "reserving " + std::to_string(total) + " bytes: " + ErrnoText(e);
  return std::string();
}

bool UsableName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string DoubleText(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The communication context of one call: the grid of the arrays' topology, or this
// process alone for plain local arrays.
class IOContext {
 public:
  // Collective over the grid. The file is opened on a plain copy of the grid's
  // communicator without its Cartesian topology. Open MPI's OMPIO (4.1.4) groups its
  // aggregators by a Cartesian topology when it finds one; with the grid's own
  // communicator, files written at 7 processes on a loaded machine had wrong bytes in
  // about one run of six (caught by the checksums), with the plain copy in none of twelve
  // and never under ROMIO. The cause is not proven; the copy costs one split per call.
  explicit IOContext(const CustomTopology* topo) : m_Topo(topo) {
    m_Comm = MPI_COMM_SELF;
    m_Rank = 0;
    m_Size = 1;
    if (topo != nullptr) {
      m_Rank = topo->MPI_MyRank();
      m_Size = topo->MPI_MySize();
      Check(MPI_Comm_split(topo->MPI_MyComm(), 0, m_Rank, &m_Own), "MPI_Comm_split");
      m_Comm = m_Own.get();
    }
  }

  MPI_Comm Comm() const { return m_Comm; }
  int Rank() const { return m_Rank; }

  [[noreturn]] void Raise(const std::string& msg) const {
    if (m_Topo != nullptr) throw DV_ParException(*m_Topo, msg.c_str());
    throw DV_Exception(msg.c_str());
  }

  // A failing MPI call of the agreement itself cannot be agreed on: it raises locally.
  void Check(int rc, const char* what) const {
    if (rc != MPI_SUCCESS) Raise(std::string("DV_ImageIO: ") + what + " failed");
  }

  // One collective step over the communicator, checked and bounded (DV_WaitBound.h: the
  // nonblocking form while the bound is on; every step here moves integers or bytes,
  // so both forms give the same result). The MPI-IO calls themselves are not bounded.
  template <class Blocking, class Start>
  void Collective(const char* call, Blocking&& blocking, Start&& start) const {
    Check(Internal::CommCollectiveCall(m_Comm, m_Topo, "DV_ImageIO", call, blocking, start),
          call);
  }

  // Collective: returns the message of the lowest grid rank whose `local` is not empty
  // (empty when there is none), the same on every process.
  std::string Agree(const std::string& local) const {
    int mine = local.empty() ? m_Size : m_Rank;
    int first = m_Size;
    Collective(
        "MPI_Allreduce", [&] { return MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, m_Comm); },
        [&](MPI_Request* r) {
          return MPI_Iallreduce(&mine, &first, 1, MPI_INT, MPI_MIN, m_Comm, r);
        });
    if (first == m_Size) return std::string();
    std::string msg = Broadcast(local, first);
    return msg;
  }

  // Collective: agrees, then every process raises the agreed message (if any).
  void AgreeOrRaise(const std::string& local) const {
    const std::string msg = Agree(local);
    if (!msg.empty()) Raise(msg);
  }

  // Collective: the element-wise sums over the processes (one reduction for all arrays'
  // checksums; unsigned, so the sum wraps the same in any order).
  std::vector<u64> SumEach(const std::vector<u64>& local) const {
    std::vector<u64> sums(local.size());
    const int n = static_cast<int>(local.size());
    Collective(
        "MPI_Allreduce",
        [&] { return MPI_Allreduce(local.data(), sums.data(), n, MPI_UINT64_T, MPI_SUM, m_Comm); },
        [&](MPI_Request* r) {
          return MPI_Iallreduce(local.data(), sums.data(), n, MPI_UINT64_T, MPI_SUM, m_Comm, r);
        });
    return sums;
  }

  // Collective: the string of `root`.
  std::string Broadcast(const std::string& s, int root) const {
    u64 n = s.size();
    Collective(
        "MPI_Bcast", [&] { return MPI_Bcast(&n, 1, MPI_UINT64_T, root, m_Comm); },
        [&](MPI_Request* r) { return MPI_Ibcast(&n, 1, MPI_UINT64_T, root, m_Comm, r); });
    std::string out = m_Rank == root ? s : std::string(static_cast<size_t>(n), '\0');
    if (n > 0)
      Collective(
          "MPI_Bcast",
          [&] { return MPI_Bcast(&out[0], static_cast<int>(n), MPI_CHAR, root, m_Comm); },
          [&](MPI_Request* r) {
            return MPI_Ibcast(&out[0], static_cast<int>(n), MPI_CHAR, root, m_Comm, r);
          });
    return out;
  }

 private:
  const CustomTopology* m_Topo;
  MPICommHolder m_Own;  // the plain copy of the grid's communicator
  MPI_Comm m_Comm;
  int m_Rank;
  int m_Size;
};

// The owned box of the arrays of one call, normalised to three dimensions (leading
// dimensions of extent 1 for fewer), slowest first.
struct Geometry {
  int dims = 0;
  int boxLo[3] = {0, 0, 0}, boxHi[3] = {0, 0, 0};  // global owned box (inclusive)
  int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};        // this process's local part
  bool localEmpty = false;
  i64 boxCount = 0;
  i64 localCount = 0;

  int BoxSize(int d) const { return boxHi[d] - boxLo[d] + 1; }
  int LocalSize(int d) const { return hi[d] - lo[d] + 1; }
  // "x0 x1 y0 y1 z0 z1": VTK's x is the last (fastest) dimension.
  std::string Extent() const {
    std::ostringstream os;
    for (int a = 0; a < 3; ++a) os << (a ? " " : "") << boxLo[2 - a] << ' ' << boxHi[2 - a];
    return os.str();
  }
};

// Local checks of the references; empty string when fine.
std::string CheckRefs(const std::vector<VTIArrayRef>& arrays, bool forReading) {
  if (arrays.empty()) return "no arrays given";
  const VTIArrayRef& a0 = arrays[0];
  for (size_t k = 0; k < arrays.size(); ++k) {
    const VTIArrayRef& a = arrays[k];
    if (!UsableName(a.m_Name))
      return "unusable array name \"" + a.m_Name + "\" (letters, digits, '_', '-', '.')";
    for (size_t j = 0; j < k; ++j)
      if (arrays[j].m_Name == a.m_Name) return "array name " + a.m_Name + " given twice";
    if (a.m_Topology != a0.m_Topology)
      return "arrays " + a0.m_Name + " and " + a.m_Name + " belong to different topologies";
    if (a.m_DimCount != a0.m_DimCount)
      return "arrays " + a0.m_Name + " and " + a.m_Name + " differ in dimension count";
    for (int d = 0; d < a.m_DimCount; ++d)
      if (a.m_StartLocal[d] != a0.m_StartLocal[d] || a.m_FinishLocal[d] != a0.m_FinishLocal[d])
        return "arrays " + a0.m_Name + " and " + a.m_Name + " differ in their owned box";
    if (forReading && !a.m_Writable) return "array " + a.m_Name + " is const and cannot be read";
  }
  return std::string();
}

// Collective: the owned box (union of the local parts) and checks that the local parts
// tile it and that every non-empty part has a buffer.
Geometry FindGeometry(const IOContext& ctx, const VTIArrayRef& a0,
                      const std::vector<VTIArrayRef>& arrays) {
  Geometry g;
  g.dims = a0.m_DimCount;
  const int pad = 3 - g.dims;
  for (int d = 0; d < 3; ++d) {
    if (d < pad) continue;
    g.lo[d] = a0.m_StartLocal[d - pad];
    g.hi[d] = a0.m_FinishLocal[d - pad];
    if (g.hi[d] < g.lo[d]) g.localEmpty = true;
  }
  g.localCount = 1;
  for (int d = 0; d < 3; ++d) g.localCount *= g.localEmpty ? 0 : g.LocalSize(d);

  // MIN over -hi gives the maximum of hi in the same reduction.
  int in[6], out[6];
  for (int d = 0; d < 3; ++d) {
    in[d] = g.localEmpty ? INT_MAX : g.lo[d];
    in[3 + d] = g.localEmpty ? INT_MAX : -g.hi[d];
  }
  const MPI_Comm comm = ctx.Comm();
  ctx.Collective(
      "MPI_Allreduce", [&] { return MPI_Allreduce(in, out, 6, MPI_INT, MPI_MIN, comm); },
      [&](MPI_Request* r) { return MPI_Iallreduce(in, out, 6, MPI_INT, MPI_MIN, comm, r); });
  i64 total = 0;
  ctx.Collective(
      "MPI_Allreduce",
      [&] { return MPI_Allreduce(&g.localCount, &total, 1, MPI_INT64_T, MPI_SUM, comm); },
      [&](MPI_Request* r) {
        return MPI_Iallreduce(&g.localCount, &total, 1, MPI_INT64_T, MPI_SUM, comm, r);
      });
  if (out[0] == INT_MAX) ctx.Raise("DV_ImageIO: the arrays hold no elements");
  for (int d = 0; d < 3; ++d) {
    g.boxLo[d] = out[d];
    g.boxHi[d] = -out[3 + d];
  }
  g.boxCount = 1;
  for (int d = 0; d < 3; ++d) g.boxCount *= g.BoxSize(d);
  if (total != g.boxCount)
    ctx.Raise("DV_ImageIO: the local parts of the arrays do not tile one box");

  std::string err;
  for (const VTIArrayRef& a : arrays)
    if (!g.localEmpty && a.m_Data == nullptr) err = "array " + a.m_Name + " has no buffer";
  ctx.AgreeOrRaise(err.empty() ? err : "DV_ImageIO: " + err);
  return g;
}

// Collective: the checks every call starts with (the references, the host's byte order;
// agreed, prefixed with `where`), then the owned box of the arrays.
Geometry CheckArrays(const IOContext& ctx, const std::string& where,
                     const std::vector<VTIArrayRef>& arrays, bool forReading) {
  std::string err = CheckRefs(arrays, forReading);
  if (err.empty() && !HostIsLittleEndian()) err = "the host is not little-endian";
  ctx.AgreeOrRaise(err.empty() ? err : where + err);

  return FindGeometry(ctx, arrays[0], arrays);
}

// The local part's checksum contribution (see the header).
u64 LocalChecksum(const Geometry& g, const VTIArrayRef& a) {
  if (g.localEmpty) return 0;
  const int pad = 3 - g.dims;
  int sr[3] = {0, 0, 0}, sz[3] = {1, 1, 1};
  for (int d = pad; d < 3; ++d) {
    sr[d] = a.m_StartReal[d - pad];
    sz[d] = a.m_SizeReal[d - pad];
  }
  const unsigned char* base = static_cast<const unsigned char*>(a.m_Data);
  const size_t es = static_cast<size_t>(a.m_ElemSize);
  u64 sum = 0;
  for (int i0 = g.lo[0]; i0 <= g.hi[0]; ++i0)
    for (int i1 = g.lo[1]; i1 <= g.hi[1]; ++i1) {
      const i64 buf = (static_cast<i64>(i0 - sr[0]) * sz[1] + (i1 - sr[1])) * sz[2];
      const i64 pos = (static_cast<i64>(i0 - g.boxLo[0]) * g.BoxSize(1) + (i1 - g.boxLo[1])) *
                      g.BoxSize(2);
      for (int i2 = g.lo[2]; i2 <= g.hi[2]; ++i2) {
        const unsigned char* e = base + static_cast<size_t>(buf + (i2 - sr[2])) * es;
        const u64 idx = static_cast<u64>(pos + (i2 - g.boxLo[2]));
        sum += Mix64(Fnv1a(e, es) ^ Mix64(idx + 1));
      }
    }
  return sum;
}

// File view type (the local part inside the box) and memory type (the local part inside
// the buffer); both null for an empty local part.
void BuildTypes(const Geometry& g, const VTIArrayRef& a, DV_MPI_Datatype& fileType,
                DV_MPI_Datatype& memType, std::string& err) {
  if (g.localEmpty) return;
  const int pad = 3 - g.dims;
  int fsizes[3], sub[3], fstarts[3], msizes[3], mstarts[3];
  for (int d = 0; d < 3; ++d) {
    fsizes[d] = g.BoxSize(d);
    sub[d] = g.LocalSize(d);
    fstarts[d] = g.lo[d] - g.boxLo[d];
    msizes[d] = d < pad ? 1 : a.m_SizeReal[d - pad];
    mstarts[d] = d < pad ? 0 : g.lo[d] - a.m_StartReal[d - pad];
  }
  int rc = MPI_Type_create_subarray(3, fsizes, sub, fstarts, MPI_ORDER_C, a.m_MPIType,
                                    &static_cast<MPI_Datatype&>(fileType));
  if (rc == MPI_SUCCESS) rc = fileType.Commit();
  if (rc == MPI_SUCCESS)
    rc = MPI_Type_create_subarray(3, msizes, sub, mstarts, MPI_ORDER_C, a.m_MPIType,
                                  &static_cast<MPI_Datatype&>(memType));
  if (rc == MPI_SUCCESS) rc = memType.Commit();
  if (rc != MPI_SUCCESS && err.empty()) err = "building the datatypes: " + MPIErrorText(rc);
}

i64 ArrayBytes(const Geometry& g, const VTIArrayRef& a) { return g.boxCount * a.m_ElemSize; }

// Collective over the call's processes: moves the local part of one array between its
// buffer and its place in the file (data at byte `disp`) through the file view, writing
// or reading. Every process takes part in the collective transfer, an empty or failed
// one with no elements; a write is checked for its element count too. Returns this
// process's error (empty when fine) for the caller to agree on; `path` is the file's
// name for the messages.
std::string TransferArray(MPI_File fh, i64 disp, const Geometry& g, const VTIArrayRef& a,
                          bool writing, const std::string& path) {
  std::string err;
  DV_MPI_Datatype fileType, memType;
  BuildTypes(g, a, fileType, memType, err);
  int rc = MPI_SUCCESS;
  if (err.empty()) {
    rc = MPI_File_set_view(fh, disp, a.m_MPIType, g.localEmpty ? a.m_MPIType : fileType.Get(),
                           "native", MPI_INFO_NULL);
    if (rc != MPI_SUCCESS) err = "setting the file view: " + MPIErrorText(rc);
  }
  const int count = g.localEmpty || !err.empty() ? 0 : 1;
  const MPI_Datatype type = g.localEmpty ? a.m_MPIType : memType.Get();
  MPI_Status st;
  rc = writing ? MPI_File_write_all(fh, a.m_Data, count, type, &st)
               : MPI_File_read_all(fh, a.m_Data, count, type, &st);
  if (rc != MPI_SUCCESS && err.empty())
    err = (writing ? "writing " : "reading ") + a.m_Name + ": " +
          (writing ? IOErrorText(rc, path) : MPIErrorText(rc));
  if (rc == MPI_SUCCESS && err.empty() && writing) {
    const std::string shortfall =
        CheckWritten(st, type, count == 0 ? 0 : g.localCount, a.m_ElemSize, path);
    if (!shortfall.empty()) err = "writing " + a.m_Name + ": " + shortfall;
  }
  return err;
}

// ---- Header text -----------------------------------------------------------------------

struct FileArray {
  std::string name, type;
  i64 offset = 0;  // from the byte after '_'
};

// Attribute value of `attr` inside one tag's text; false when absent.
bool Attr(const std::string& tag, const char* attr, std::string& value) {
  const std::string key = std::string(" ") + attr + "=\"";
  const size_t p = tag.find(key);
  if (p == std::string::npos) return false;
  const size_t b = p + key.size();
  const size_t e = tag.find('"', b);
  if (e == std::string::npos) return false;
  value = tag.substr(b, e - b);
  return true;
}

int ElemSizeOfVTKType(const std::string& t) {
  if (t == "Int8" || t == "UInt8") return 1;
  if (t == "Int16" || t == "UInt16") return 2;
  if (t == "Int32" || t == "UInt32" || t == "Float32") return 4;
  if (t == "Int64" || t == "UInt64" || t == "Float64") return 8;
  return 0;
}

bool ParseI64(const std::string& s, i64& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

bool ParseU64(const std::string& s, u64& v) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  v = x;
  return true;
}

void FieldEntry(std::ostringstream& os, const char* type, const std::string& name,
                const std::string& value) {
  os << "      <DataArray type=\"" << type << "\" Name=\"" << name
     << "\" NumberOfTuples=\"1\" format=\"ascii\">" << value << "</DataArray>\n";
}

u64 FieldChecksum(const std::vector<std::pair<std::string, std::string>>& entries) {
  u64 h = 0xcbf29ce484222325ULL;
  const unsigned char zero = 0;
  for (const auto& e : entries) {
    h = Fnv1a(reinterpret_cast<const unsigned char*>(e.first.data()), e.first.size(), h);
    h = Fnv1a(&zero, 1, h);
    h = Fnv1a(reinterpret_cast<const unsigned char*>(e.second.data()), e.second.size(), h);
    h = Fnv1a(&zero, 1, h);
  }
  return h;
}

// The XML text up to and including the '_' that starts the appended data; empty with
// `err` set when the field data cannot be written.
std::string BuildHeader(const Geometry& g, const std::vector<VTIArrayRef>& arrays,
                        const std::vector<u64>& sums, const VTIFieldData& fields,
                        std::string& err) {
  std::vector<std::pair<std::string, std::string>> user;
  for (const auto& e : fields.Doubles()) user.emplace_back(e.first, DoubleText(e.second));
  for (const auto& e : fields.Ints()) user.emplace_back(e.first, std::to_string(e.second));
  for (const auto& e : user) {
    if (!UsableName(e.first) || e.first.compare(0, 3, "DV_") == 0) {
      err = "unusable field data name \"" + e.first +
            "\" (letters, digits, '_', '-', '.'; not starting with DV_)";
      return std::string();
    }
  }
  for (size_t k = 0; k < user.size(); ++k)
    for (size_t j = 0; j < k; ++j)
      if (user[j].first == user[k].first) {
        err = "field data name " + user[k].first + " used for a double and an int";
        return std::string();
      }

  const std::string extent = g.Extent();
  std::ostringstream os;
  os << "<?xml version=\"1.0\"?>\n"
     << "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" "
        "header_type=\"UInt64\">\n"
     << "  <ImageData WholeExtent=\"" << extent
     << "\" Origin=\"0 0 0\" Spacing=\"1 1 1\">\n"
     << "    <FieldData>\n";
  FieldEntry(os, "Int64", "DV_Format", std::to_string(VTIFormatVersion));
  size_t nd = fields.Doubles().size();
  for (size_t k = 0; k < user.size(); ++k)
    FieldEntry(os, k < nd ? "Float64" : "Int64", user[k].first, user[k].second);
  for (size_t k = 0; k < arrays.size(); ++k)
    FieldEntry(os, "UInt64", "DV_Checksum_" + arrays[k].m_Name, std::to_string(sums[k]));
  FieldEntry(os, "UInt64", "DV_FieldChecksum", std::to_string(FieldChecksum(user)));
  os << "    </FieldData>\n"
     << "    <Piece Extent=\"" << extent << "\">\n"
     << "      <PointData Scalars=\"" << arrays[0].m_Name << "\">\n";
  i64 offset = 0;
  for (const VTIArrayRef& a : arrays) {
    os << "        <DataArray type=\"" << a.m_VTKType << "\" Name=\"" << a.m_Name
       << "\" format=\"appended\" offset=\"" << offset << "\"/>\n";
    offset += 8 + ArrayBytes(g, a);
  }
  os << "      </PointData>\n"
     << "      <CellData>\n"
     << "      </CellData>\n"
     << "    </Piece>\n"
     << "  </ImageData>\n"
     << "  " << kAppendedTag << "\n"
     << "   _";
  return os.str();
}

// What the reader learns from the XML text.
struct ParsedHeader {
  std::string extent;
  std::vector<FileArray> arrays;  // point data in file order
  std::vector<std::pair<std::string, std::string>> userText;  // user entries, file order
  std::vector<std::string> userType;
  std::vector<std::pair<std::string, u64>> checksums;         // DV_Checksum_<name>
  i64 dataBytes = 0;  // appended bytes (byte counts included)
};

// Parses our own header text; returns the reason when it is not one.
std::string ParseHeader(const std::string& h, ParsedHeader& ph) {
  const std::string foreign = "not a VTK ImageData file written by Dorvak";
  if (h.compare(0, 5, "<?xml") != 0 && h.compare(0, 8, "<VTKFile") != 0) return foreign;
  const size_t vtk = h.find("<VTKFile");
  if (vtk == std::string::npos) return foreign;
  const std::string vtkTag = h.substr(vtk, h.find('>', vtk) - vtk);
  std::string v;
  if (!Attr(vtkTag, "type", v) || v != "ImageData") return foreign + " (not ImageData)";
  if (!Attr(vtkTag, "byte_order", v) || v != "LittleEndian")
    return foreign + " (byte order is not LittleEndian)";
  if (!Attr(vtkTag, "header_type", v) || v != "UInt64")
    return foreign + " (header type is not UInt64)";
  const size_t img = h.find("<ImageData");
  if (img == std::string::npos) return foreign + " (no ImageData element)";
  if (!Attr(h.substr(img, h.find('>', img) - img), "WholeExtent", ph.extent))
    return foreign + " (no WholeExtent)";

  // Field data.
  const size_t fb = h.find("<FieldData>"), fe = h.find("</FieldData>");
  if (fb == std::string::npos || fe == std::string::npos || fe < fb)
    return foreign + " (no field data)";
  bool haveFormat = false, haveFieldSum = false;
  i64 format = 0;
  u64 fieldSum = 0;
  for (size_t p = h.find("<DataArray", fb); p != std::string::npos && p < fe;
       p = h.find("<DataArray", p + 1)) {
    const size_t te = h.find('>', p);
    const size_t ve = h.find("</DataArray>", p);
    if (te == std::string::npos || ve == std::string::npos || ve > fe)
      return "corrupt field data";
    const std::string tag = h.substr(p, te - p);
    const std::string value = h.substr(te + 1, ve - te - 1);
    std::string name, type;
    if (!Attr(tag, "Name", name) || !Attr(tag, "type", type)) return "corrupt field data";
    if (name == "DV_Format") {
      if (type != "Int64" || !ParseI64(value, format)) return "corrupt format entry";
      haveFormat = true;
    } else if (name == "DV_FieldChecksum") {
      if (!ParseU64(value, fieldSum)) return "corrupt field data checksum";
      haveFieldSum = true;
    } else if (name.compare(0, 12, "DV_Checksum_") == 0) {
      u64 s = 0;
      if (!ParseU64(value, s)) return "corrupt checksum of " + name.substr(12);
      ph.checksums.emplace_back(name.substr(12), s);
    } else if (name.compare(0, 3, "DV_") == 0) {
      continue;  // a library entry of no concern to this version
    } else {
      if (type != "Float64" && type != "Int64")
        return "field data entry " + name + " has type " + type;
      ph.userText.emplace_back(name, value);
      ph.userType.push_back(type);
    }
  }
  if (!haveFormat) return foreign + " (no DV_Format entry)";
  if (format != VTIFormatVersion)
    return "format version " + std::to_string(format) + ", this library reads version " +
           std::to_string(VTIFormatVersion);
  if (!haveFieldSum) return "no field data checksum";
  if (FieldChecksum(ph.userText) != fieldSum) return "field data checksum mismatch";

  // Point data.
  const size_t pb = h.find("<PointData", fe), pe = h.find("</PointData>", fe);
  if (pb == std::string::npos || pe == std::string::npos) return "no point data";
  for (size_t p = h.find("<DataArray", pb); p != std::string::npos && p < pe;
       p = h.find("<DataArray", p + 1)) {
    const std::string tag = h.substr(p, h.find('>', p) - p);
    FileArray fa;
    std::string fmt, off;
    if (!Attr(tag, "Name", fa.name) || !Attr(tag, "type", fa.type) ||
        !Attr(tag, "format", fmt) || fmt != "appended" || !Attr(tag, "offset", off) ||
        !ParseI64(off, fa.offset))
      return "corrupt point data entry";
    ph.arrays.push_back(fa);
  }
  if (h.size() < 2 || h.compare(h.size() - 1, 1, "_") != 0) return "corrupt header end";
  return std::string();
}

// Closes the file (collective) if it is open; errors ignored (a failure is being reported).
void CloseQuietly(MPI_File& fh) {
  if (fh != MPI_FILE_NULL) MPI_File_close(&fh);
}

}  // namespace

// ---- Writer ------------------------------------------------------------------------------

void WriteVTI(const std::string& path, const std::vector<VTIArrayRef>& arrays,
              const VTIFieldData& fieldData) {
  const CustomTopology* topo = arrays.empty() ? DefaultTopology : arrays[0].m_Topology;
  if (topo != nullptr && !topo->IAmUsed()) return;
  const IOContext ctx(topo);
  const std::string where = "WriteVTI " + path + ": ";
  const Geometry g = CheckArrays(ctx, where, arrays, false);
  std::string err;

  // Checksums: one integer reduction for all arrays.
  std::vector<u64> local(arrays.size());
  for (size_t k = 0; k < arrays.size(); ++k) local[k] = LocalChecksum(g, arrays[k]);
  const std::vector<u64> sums = ctx.SumEach(local);

  // Rank 0's text decides the layout; the others learn its length.
  std::string header;
  if (ctx.Rank() == 0) header = BuildHeader(g, arrays, sums, fieldData, err);
  ctx.AgreeOrRaise(err.empty() ? err : where + err);
  u64 headerLen = header.size();
  ctx.Collective(
      "MPI_Bcast", [&] { return MPI_Bcast(&headerLen, 1, MPI_UINT64_T, 0, ctx.Comm()); },
      [&](MPI_Request* r) { return MPI_Ibcast(&headerLen, 1, MPI_UINT64_T, 0, ctx.Comm(), r); });
  std::vector<i64> disp(arrays.size());
  i64 total = static_cast<i64>(headerLen);
  for (size_t k = 0; k < arrays.size(); ++k) {
    disp[k] = total + 8;
    total += 8 + ArrayBytes(g, arrays[k]);
  }
  const i64 footerLen = static_cast<i64>(std::strlen(kFooter));
  total += footerLen;

  const std::string tmp = path + ".tmp";
  MPI_File fh = MPI_FILE_NULL;
  auto failAfterOpen = [&](const std::string& msg) {
    CloseQuietly(fh);
    if (ctx.Rank() == 0) std::remove(tmp.c_str());
    ctx.Raise(where + msg);
  };
  int rc = MPI_File_open(ctx.Comm(), tmp.c_str(), MPI_MODE_CREATE | MPI_MODE_WRONLY,
                         MPI_INFO_NULL, &fh);
  err = rc == MPI_SUCCESS ? "" : "cannot create " + tmp + ": " + IOErrorText(rc, tmp);
  if (rc == MPI_SUCCESS) MPI_File_set_errhandler(fh, MPI_ERRORS_RETURN);
  // MPI-IO agrees on the outcome of an open among the processes, so either all hold the
  // file now or none does.
  err = ctx.Agree(err);
  if (!err.empty()) ctx.Raise(where + err);

  // The whole file's room first, then its size.
  if (ctx.Rank() == 0) err = ReserveSpace(tmp, total);
  err = ctx.Agree(err);
  if (!err.empty()) failAfterOpen(err);
  rc = MPI_File_set_size(fh, total);
  if (rc != MPI_SUCCESS) err = "setting the file size: " + IOErrorText(rc, tmp);
  if (err.empty() && ctx.Rank() == 0) {
    // The XML text, the byte count in front of every array, the closing text; each
    // write's count is checked.
    MPI_Status st;
    rc = MPI_File_write_at(fh, 0, header.data(), static_cast<int>(headerLen), MPI_CHAR, &st);
    std::string shortfall;
    if (rc == MPI_SUCCESS)
      shortfall = CheckWritten(st, MPI_CHAR, static_cast<i64>(headerLen), 1, tmp);
    for (size_t k = 0; k < arrays.size() && rc == MPI_SUCCESS && shortfall.empty(); ++k) {
      const u64 bytes = static_cast<u64>(ArrayBytes(g, arrays[k]));
      rc = MPI_File_write_at(fh, disp[k] - 8, &bytes, 1, MPI_UINT64_T, &st);
      if (rc == MPI_SUCCESS) shortfall = CheckWritten(st, MPI_UINT64_T, 1, 8, tmp);
    }
    if (rc == MPI_SUCCESS && shortfall.empty()) {
      rc = MPI_File_write_at(fh, total - footerLen, kFooter, static_cast<int>(footerLen),
                             MPI_CHAR, &st);
      if (rc == MPI_SUCCESS) shortfall = CheckWritten(st, MPI_CHAR, footerLen, 1, tmp);
    }
    if (rc != MPI_SUCCESS)
      err = "writing the XML text: " + IOErrorText(rc, tmp);
    else if (!shortfall.empty())
      err = "writing the XML text: " + shortfall;
  }
  err = ctx.Agree(err);
  if (!err.empty()) failAfterOpen(err);

  for (size_t k = 0; k < arrays.size(); ++k) {
    err = ctx.Agree(TransferArray(fh, disp[k], g, arrays[k], true, tmp));
    if (!err.empty()) failAfterOpen(err);
  }

  rc = MPI_File_sync(fh);
  if (rc != MPI_SUCCESS) err = "syncing: " + IOErrorText(rc, tmp);
  const int rcClose = MPI_File_close(&fh);
  if (rcClose != MPI_SUCCESS && err.empty()) err = "closing: " + IOErrorText(rcClose, tmp);
  // The file as the file system holds it after the sync: every byte, no more.
  if (err.empty() && ctx.Rank() == 0) {
    struct stat sb;
    if (::stat(tmp.c_str(), &sb) != 0)
      err = "cannot check the size of " + tmp + ": " + ErrnoText(errno);
    else if (static_cast<i64>(sb.st_size) != total)
      err = "the written file has " + std::to_string(static_cast<i64>(sb.st_size)) +
            " bytes, expected " + std::to_string(total);
  }
  err = ctx.Agree(err);
  if (!err.empty()) failAfterOpen(err);

  // Every process has closed the temporary file and it is complete; the rename makes it
  // the file.
  if (ctx.Rank() == 0) {
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
      err = "renaming " + tmp + " to " + path + ": " + ErrnoText(errno);
      std::remove(tmp.c_str());
    } else {
      const int fd = ::open(FolderOf(path).c_str(), O_RDONLY);
      if (fd >= 0) {
        ::fsync(fd);  // the rename itself reaches the disk
        ::close(fd);
      }
    }
  }
  ctx.AgreeOrRaise(err.empty() ? err : where + err);
}

// ---- Reader ------------------------------------------------------------------------------

void ReadVTI(const std::string& path, const std::vector<VTIArrayRef>& arrays,
             VTIFieldData* fieldData) {
  const CustomTopology* topo = arrays.empty() ? DefaultTopology : arrays[0].m_Topology;
  if (topo != nullptr && !topo->IAmUsed()) return;
  const IOContext ctx(topo);
  const std::string where = "ReadVTI " + path + ": ";
  const Geometry g = CheckArrays(ctx, where, arrays, true);
  std::string err;

  MPI_File fh = MPI_FILE_NULL;
  auto fail = [&](const std::string& msg) {
    CloseQuietly(fh);
    ctx.Raise(where + msg);
  };
  // Rank 0 looks before anyone opens: a FIFO would block every process in the open.
  err = ctx.Agree(ctx.Rank() == 0 ? NotRegularFile(path) : std::string());
  if (!err.empty()) fail(err);
  int rc = MPI_File_open(ctx.Comm(), path.c_str(), MPI_MODE_RDONLY, MPI_INFO_NULL, &fh);
  err = rc == MPI_SUCCESS ? "" : "cannot open: " + MPIErrorText(rc);
  if (rc == MPI_SUCCESS) MPI_File_set_errhandler(fh, MPI_ERRORS_RETURN);
  err = ctx.Agree(err);
  if (!err.empty()) fail(err);

  // Rank 0 reads the XML text and the size; every process parses the same text.
  std::string header;
  MPI_Offset fileSize = 0;
  if (ctx.Rank() == 0) {
    rc = MPI_File_get_size(fh, &fileSize);
    if (rc != MPI_SUCCESS) {
      err = "cannot get the file size: " + MPIErrorText(rc);
    } else {
      const i64 n = fileSize < kMaxHeader ? static_cast<i64>(fileSize) : kMaxHeader;
      std::string head(static_cast<size_t>(n), '\0');
      MPI_Status st;
      if (n > 0) rc = MPI_File_read_at(fh, 0, &head[0], static_cast<int>(n), MPI_CHAR, &st);
      const size_t tag = head.find(kAppendedTag);
      const size_t mark = tag == std::string::npos ? tag : head.find('_', tag);
      if (rc != MPI_SUCCESS)
        err = "reading the XML text: " + MPIErrorText(rc);
      else if (mark == std::string::npos)
        err = fileSize == 0 ? "the file is empty"
                            : "not a VTK ImageData file written by Dorvak "
                              "(no raw appended data, or the file is truncated)";
      else
        header = head.substr(0, mark + 1);
    }
  }
  err = ctx.Agree(err);
  if (!err.empty()) fail(err);
  header = ctx.Broadcast(header, 0);
  ctx.Collective(
      "MPI_Bcast", [&] { return MPI_Bcast(&fileSize, 1, MPI_OFFSET, 0, ctx.Comm()); },
      [&](MPI_Request* r) { return MPI_Ibcast(&fileSize, 1, MPI_OFFSET, 0, ctx.Comm(), r); });

  // Validation, identical on every process.
  ParsedHeader ph;
  err = ParseHeader(header, ph);
  if (err.empty() && ph.extent != g.Extent())
    err = "the file's extent \"" + ph.extent + "\" differs from the arrays' \"" + g.Extent() +
          "\" (other grid size)";
  std::vector<i64> disp(arrays.size());
  std::vector<u64> expected(arrays.size());
  if (err.empty()) {
    i64 offset = 0;
    for (const FileArray& fa : ph.arrays) {
      const int es = ElemSizeOfVTKType(fa.type);
      if (es == 0 || fa.offset != offset) {
        err = "corrupt point data entry " + fa.name;
        break;
      }
      offset += 8 + g.boxCount * es;
    }
    ph.dataBytes = offset;
  }
  for (size_t k = 0; k < arrays.size() && err.empty(); ++k) {
    const VTIArrayRef& a = arrays[k];
    const FileArray* fa = nullptr;
    for (const FileArray& f : ph.arrays)
      if (f.name == a.m_Name) fa = &f;
    if (fa == nullptr) {
      err = "no array named " + a.m_Name + " in the file";
      break;
    }
    if (fa->type != a.m_VTKType) {
      err = "array " + a.m_Name + " has element type " + fa->type + " in the file, " +
            a.m_VTKType + " requested";
      break;
    }
    bool found = false;
    for (const auto& c : ph.checksums)
      if (c.first == a.m_Name) {
        expected[k] = c.second;
        found = true;
      }
    if (!found) err = "no checksum of array " + a.m_Name;
    disp[k] = static_cast<i64>(header.size()) + fa->offset + 8;
  }
  const i64 footerLen = static_cast<i64>(std::strlen(kFooter));
  const i64 total = static_cast<i64>(header.size()) + ph.dataBytes + footerLen;
  if (err.empty() && fileSize != total)
    err = (fileSize < total ? "the file is truncated (" : "the file is longer than described (") +
          std::to_string(fileSize) + " bytes, expected " + std::to_string(total) + ")";
  if (!err.empty()) fail(err);

  // Rank 0 checks the byte counts and the closing text.
  if (ctx.Rank() == 0) {
    MPI_Status st;
    i64 at = static_cast<i64>(header.size());
    for (const FileArray& fa : ph.arrays) {
      u64 bytes = 0;
      rc = MPI_File_read_at(fh, at, &bytes, 1, MPI_UINT64_T, &st);
      const i64 want = g.boxCount * ElemSizeOfVTKType(fa.type);
      if (rc != MPI_SUCCESS || bytes != static_cast<u64>(want)) {
        err = "corrupt byte count of array " + fa.name;
        break;
      }
      at += 8 + want;
    }
    std::string foot(static_cast<size_t>(footerLen), '\0');
    if (err.empty()) {
      rc = MPI_File_read_at(fh, total - footerLen, &foot[0], static_cast<int>(footerLen),
                            MPI_CHAR, &st);
      if (rc != MPI_SUCCESS || foot != kFooter) err = "corrupt end of file";
    }
  }
  err = ctx.Agree(err);
  if (!err.empty()) fail(err);

  // The elements: each process its own part, through the file view.
  std::vector<u64> local(arrays.size());
  for (size_t k = 0; k < arrays.size(); ++k) {
    err = ctx.Agree(TransferArray(fh, disp[k], g, arrays[k], false, path));
    if (!err.empty()) fail(err);
    local[k] = LocalChecksum(g, arrays[k]);
  }
  rc = MPI_File_close(&fh);
  err = rc == MPI_SUCCESS ? "" : "closing: " + MPIErrorText(rc);
  ctx.AgreeOrRaise(err.empty() ? err : where + err);

  const std::vector<u64> sums = ctx.SumEach(local);
  for (size_t k = 0; k < arrays.size(); ++k)
    if (sums[k] != expected[k]) ctx.Raise(where + "checksum mismatch in array " + arrays[k].m_Name);

  if (fieldData != nullptr) {
    VTIFieldData out;
    for (size_t k = 0; k < ph.userText.size(); ++k) {
      const std::string& name = ph.userText[k].first;
      const std::string& text = ph.userText[k].second;
      if (ph.userType[k] == "Int64") {
        i64 v = 0;
        if (!ParseI64(text, v)) ctx.Raise(where + "corrupt field data entry " + name);
        out.SetInt(name, v);
      } else {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') ctx.Raise(where + "corrupt field data entry " + name);
        out.SetDouble(name, v);
      }
    }
    *fieldData = out;
  }
}

// ---- The header alone ---------------------------------------------------------------------

bool VTIFileInfo::HasArray(const std::string& name) const {
  for (const auto& a : arrays)
    if (a.first == name) return true;
  return false;
}

VTIFileInfo ReadVTIInfo(const std::string& path, MPI_Comm comm) {
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  std::string err, header;
  if (rank == 0) {
    errno = 0;
    err = NotRegularFile(path);  // a FIFO would block the open
    std::FILE* f = err.empty() ? std::fopen(path.c_str(), "rb") : nullptr;
    if (!err.empty()) {
      // what it is, not a file
    } else if (f == nullptr) {
      err = std::string("cannot open: ") + std::strerror(errno);
    } else {
      std::string head(static_cast<size_t>(kMaxHeader), '\0');
      errno = 0;
      const size_t n = std::fread(&head[0], 1, head.size(), f);
      const bool bad = std::ferror(f) != 0;
      const int readErrno = errno;
      std::fclose(f);
      head.resize(n);
      const size_t tag = head.find(kAppendedTag);
      const size_t mark = tag == std::string::npos ? tag : head.find('_', tag);
      if (bad)
        err = std::string("cannot read: ") + std::strerror(readErrno);
      else if (n == 0)
        err = "the file is empty";
      else if (mark == std::string::npos)
        err = "not a VTK ImageData file written by Dorvak (no raw appended data, or the file "
              "is truncated)";
      else
        header = head.substr(0, mark + 1);
    }
  }
  // Rank 0's verdict and text, then the same parse everywhere.
  unsigned long long lengths[2] = {err.size(), header.size()};
  MPI_Bcast(lengths, 2, MPI_UNSIGNED_LONG_LONG, 0, comm);
  err.resize(lengths[0]);
  header.resize(lengths[1]);
  if (lengths[0] > 0) MPI_Bcast(&err[0], static_cast<int>(lengths[0]), MPI_CHAR, 0, comm);
  if (lengths[1] > 0) MPI_Bcast(&header[0], static_cast<int>(lengths[1]), MPI_CHAR, 0, comm);

  ParsedHeader ph;
  if (err.empty()) err = ParseHeader(header, ph);
  VTIFileInfo info;
  if (err.empty()) {
    // "x0 x1 y0 y1 z0 z1", VTK's x the last dimension.
    long long e[6];
    std::istringstream is(ph.extent);
    for (long long& v : e) is >> v;
    bool ok = !is.fail();
    for (int a = 0; a < 3 && ok; ++a)
      ok = e[2 * a] >= 0 && e[2 * a + 1] >= e[2 * a] && e[2 * a + 1] < INT_MAX;
    if (!ok) {
      err = "corrupt WholeExtent \"" + ph.extent + "\"";
    } else {
      info.dimCount = e[5] > e[4] ? 3 : e[3] > e[2] ? 2 : 1;
      for (int d = 0; d < info.dimCount; ++d) {
        const int a = info.dimCount - 1 - d;  // VTK axis of dimension d
        info.start[d] = static_cast<int>(e[2 * a]);
        info.size[d] = static_cast<int>(e[2 * a + 1] - e[2 * a] + 1);
      }
      for (const FileArray& fa : ph.arrays) info.arrays.emplace_back(fa.name, fa.type);
    }
  }
  if (!err.empty()) throw DV_Exception(("ReadVTIInfo " + path + ": " + err).c_str());
  return info;
}

}  // namespace Dorvak
