// DV_ImageIO: parallel writing and reading of grid functions as VTK XML ImageData files
// (.vti), the format of the program's output and of its checkpoints; ParaView and VTK open
// both directly.
//
// File layout (one file, identical bytes for any process count):
//
//   <?xml version="1.0"?>
//   <VTKFile type="ImageData" version="1.0" byte_order="LittleEndian" header_type="UInt64">
//     <ImageData WholeExtent="x0 x1 y0 y1 z0 z1" Origin="0 0 0" Spacing="1 1 1">
//       <FieldData>                        named scalars: Float64 and Int64, ascii,
//         <DataArray type="Int64" Name="DV_Format" ...>1</DataArray>   (library entries
//         ... user entries ...                                          start with "DV_")
//         <DataArray type="UInt64" Name="DV_Checksum_U" ...>   (one per array)
//         <DataArray type="UInt64" Name="DV_FieldChecksum" ...>  (the user entries')
//       </FieldData>
//       <Piece Extent="(the whole extent)">
//         <PointData Scalars="first array">
//           <DataArray type="Float64" Name="U" format="appended" offset="0"/> ...
//         </PointData>
//       </Piece>
//     </ImageData>
//     <AppendedData encoding="raw">
//      _[UInt64 byte count][elements of array 1][UInt64 byte count][elements of array 2]...
//     </AppendedData>
//   </VTKFile>
//
// Axes. The arrays' last dimension (the contiguous one, X) is VTK's x, the one before it
// VTK's y, a third one from the end VTK's z; unused VTK axes have extent 0 0. The extent
// uses the arrays' own global indices of the owned range (the union of all processes'
// local parts, ghost and cyclic wrap layers excluded), so elements appear in the file in
// the arrays' row-major order, last dimension fastest.
//
// Writing. Every process writes its own local part straight from its buffer into the one
// file with collective MPI-IO: a file view whose filetype is the subarray of the local
// part inside the global box, a memory datatype that is the local part inside the buffer,
// and MPI_File_write_all; nothing is gathered. Grid rank 0 alone writes the XML text and
// the byte counts. The file is written under "<path>.tmp" in the same folder: rank 0
// first reserves the whole file's blocks (fallocate, where the file system has it, so a
// disk without room fails before anything is written), every write's result and element
// count are checked (Open MPI reports success after a short write on a full disk; only
// MPI_Get_elements tells), the file is synced and closed, rank 0 checks its final size,
// and only then renames it to <path> after all processes have agreed that every step
// succeeded: a failure at any step leaves <path> untouched (an older file stays whole),
// removes the temporary and raises one message naming the step and the cause ("no space
// left on device" when the file system is full).
//
// Checksums. Per array, the sum modulo 2^64 over all elements of
//     Mix64( FNV1a64(bytes of element) XOR Mix64(i + 1) )
// with i the element's position in the file (0-based, global row-major) and Mix64 the
// splitmix64 finaliser. The sum does not depend on how the box is split, so every
// process hashes its own part and one integer reduction combines them. The FieldData
// entries are covered by one more checksum (FNV-1a 64 over "name\0value-text\0" of every
// user entry in file order).
//
// Reading. Grid rank 0 reads the XML text and the file size and broadcasts them; every
// process then parses and validates the same text (so every process reaches the same
// verdict), reads its own local part through the same kind of file view with
// MPI_File_read_all, and the recomputed checksums are compared after one reduction.
// Any failure (cannot open, foreign file, wrong version, element type, grid box, missing
// array, truncated or longer file, checksum, MPI-IO error on any process) raises the
// same DV_ParException text on every process of the grid, after the processes have
// agreed on it; nobody is left waiting. A failed read may leave the target arrays' local
// parts partly overwritten (the header is fully validated before any element is touched,
// so this happens only on a checksum or read failure). Ghost elements are never written
// by a read: exchange afterwards when they are needed.
//
// Which calls communicate: WriteVTI and ReadVTI are collective over the arrays' topology
// grid (every process of the grid calls them with the same path, the same array names in
// the same order and equal field data). Processes outside the grid return at once. For
// plain local arrays (CmArray that is not distributed) the calls are local: the process
// writes / reads the whole array alone (MPI_COMM_SELF), errors are DV_Exception.
// VTIFieldData and VTIArrayRef are local.
//
// Element types: any arithmetic type of 1, 2, 4 or 8 bytes (VTK names Int8..UInt64,
// Float32, Float64); the host must be little-endian. All arrays of one call share one
// topology and one owned box; their element types may differ.
#ifndef DV_IMAGEIO_H
#define DV_IMAGEIO_H

#include <mpi.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DV_CommonArray.h"
#include "DV_GeneralMPI.h"
#include "DV_ParallelArray.h"
#include "DV_Topology.h"

namespace Dorvak {

// The format version written into DV_Format; a reader accepts exactly this version.
constexpr std::int64_t VTIFormatVersion = 1;

// Named scalars carried in the file's FieldData: doubles (Float64, written with 17
// significant digits, so they read back bit for bit; NaN and infinities included) and
// 64-bit integers (Int64). Names: non-empty, letters, digits, '_', '-', '.', not starting
// with "DV_" (reserved for the library's entries). Entries keep their insertion order;
// setting an existing name replaces its value. Local.
class VTIFieldData {
 public:
  void SetDouble(const std::string& name, double value);
  void SetInt(const std::string& name, std::int64_t value);
  bool HasDouble(const std::string& name) const;
  bool HasInt(const std::string& name) const;
  // The value; throws DV_Exception("VTIFieldData: no double entry <name>") (resp. int)
  // when absent.
  double Double(const std::string& name) const;
  std::int64_t Int(const std::string& name) const;
  const std::vector<std::pair<std::string, double>>& Doubles() const { return m_Doubles; }
  const std::vector<std::pair<std::string, std::int64_t>>& Ints() const { return m_Ints; }
  void Clear();

 private:
  std::vector<std::pair<std::string, double>> m_Doubles;
  std::vector<std::pair<std::string, std::int64_t>> m_Ints;
};

namespace Internal {
// VTK's name of an element type ("Float64", "Int32", ...); static_assert for others.
template <class T>
const char* VTITypeName() {
  static_assert(std::is_arithmetic<T>::value && !std::is_same<T, bool>::value &&
                    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                "VTI files hold arithmetic elements of 1, 2, 4 or 8 bytes");
  if (std::is_floating_point<T>::value) return sizeof(T) == 4 ? "Float32" : "Float64";
  const bool s = std::is_signed<T>::value;
  switch (sizeof(T)) {
    case 1:
      return s ? "Int8" : "UInt8";
    case 2:
      return s ? "Int16" : "UInt16";
    case 4:
      return s ? "Int32" : "UInt32";
    default:
      return s ? "Int64" : "UInt64";
  }
}
}  // namespace Internal

// One named array of a WriteVTI / ReadVTI call: the name in the file and the array (a
// distributed array of any dimension count, or a plain local CmArray). Holds the layout
// as seen at construction; the array must stay alive and keep its layout during the call.
// Built implicitly from {"name", &array}; a reference built from a pointer to const may
// only be written. Local.
class VTIArrayRef {
 public:
  template <class T, int D>
  VTIArrayRef(const char* name, CmArray<T, D>* array) : VTIArrayRef(name, array, true) {}
  template <class T, int D>
  VTIArrayRef(const char* name, const CmArray<T, D>* array)
      : VTIArrayRef(name, const_cast<CmArray<T, D>*>(array), false) {}

  // What the I/O core reads; filled at construction.
  std::string m_Name;
  void* m_Data;                   // the local buffer (null: no buffer)
  bool m_Writable;                // constructed from a non-const pointer
  int m_DimCount;
  int m_ElemSize;                 // bytes per element
  const char* m_VTKType;          // "Float64", ...
  MPI_Datatype m_MPIType;         // element datatype (predefined or the cached byte type)
  const CustomTopology* m_Topology;  // null for a plain local array
  int m_StartReal[3], m_SizeReal[3];
  int m_StartLocal[3], m_FinishLocal[3];

 private:
  template <class T, int D>
  VTIArrayRef(const char* name, CmArray<T, D>* array, bool writable);
};

// Writes the arrays (point data, in the given order; the first one is the file's active
// scalars) and the field data to `path` as described above, atomically (temporary name,
// sync, rename). Collective over the arrays' grid (local for plain arrays). Throws
// DV_ParException (same text on every process) when the arrays differ in topology or
// owned box, a name is empty, repeated or unusable, a buffer is missing, or any MPI-IO or
// file-system step fails; <path> is then unchanged.
void WriteVTI(const std::string& path, const std::vector<VTIArrayRef>& arrays,
              const VTIFieldData& fieldData = VTIFieldData());

// Reads the named arrays from `path` into the given arrays' local parts and, when
// fieldData is not null, replaces *fieldData with the file's user entries. The file must
// be one written by WriteVTI of this format version with the same owned box (any process
// count and layout), holding every requested name with the requested element type; it
// may hold more arrays. Every array is verified against its checksum, the field data
// against theirs. Collective over the arrays' grid (local for plain arrays). Throws
// DV_ParException, with the same text on every process, naming the path and the reason.
void ReadVTI(const std::string& path, const std::vector<VTIArrayRef>& arrays,
             VTIFieldData* fieldData = nullptr);

// What a file written by WriteVTI holds, read from its XML text alone: the grid (the
// arrays' dimension count and global box, dimension 0 first as in the arrays: the last is
// VTK's x; a box whose VTK z extent is one plane counts as 2-D, one whose VTK y extent is
// one row too as 1-D) and its point arrays.
struct VTIFileInfo {
  int dimCount = 0;
  int start[3] = {0, 0, 0};   // first global index per dimension
  int size[3] = {1, 1, 1};    // points per dimension
  std::vector<std::pair<std::string, std::string>> arrays;  // name, VTK element type
  bool HasArray(const std::string& name) const;
};

// Reads the XML text of `path` (rank 0 of comm reads, every process parses the same text)
// and returns what it describes, so that a program can lay out arrays for ReadVTI.
// Collective over comm. Throws DV_Exception, with the same text on every process, naming
// the path and the reason (cannot open, not a file of this format, a corrupt header).
// The elements, their byte counts and checksums are checked by ReadVTI.
VTIFileInfo ReadVTIInfo(const std::string& path, MPI_Comm comm);

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class T, int D>
VTIArrayRef::VTIArrayRef(const char* name, CmArray<T, D>* array, bool writable)
    : m_Name(name != nullptr ? name : ""),
      m_Data(nullptr),
      m_Writable(writable),
      m_DimCount(D),
      m_ElemSize(static_cast<int>(sizeof(T))),
      m_VTKType(Internal::VTITypeName<T>()),
      m_MPIType(DataTypeToMPI<T>()),
      m_Topology(nullptr),
      m_StartReal{0, 0, 0},
      m_SizeReal{1, 1, 1},
      m_StartLocal{0, 0, 0},
      m_FinishLocal{0, 0, 0} {
  static_assert(D >= 1 && D <= 3, "VTI files hold arrays of 1, 2 or 3 dimensions");
  DV_ASSERT(array != nullptr, "DV_ImageIO VTIArrayRef");
  const ParArray<T, D>* par = array->ParallelCast();
  if (par != nullptr) m_Topology = &par->Topology();
  m_Data = array->m_Data;
  for (int d = 0; d < D; ++d) {
    m_StartReal[d] = array->m_StartReal[d];
    m_SizeReal[d] = array->m_SizeReal[d];
    m_StartLocal[d] = array->m_StartLocal[d];
    m_FinishLocal[d] = array->m_FinishLocal[d];
  }
}

}  // namespace Dorvak

#endif  // DV_IMAGEIO_H
