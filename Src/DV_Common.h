// DV_Common: the library's exception, its assertion, and the small helpers every
// other family uses.
//
// Errors. A caller's error is reported by throwing DV_Exception (local objects) or its
// subclass DV_ParException (communication and distributed objects, DV_Topology.h). The
// report line is written to std::cout when the exception object is *constructed*, not
// when it is thrown or caught, so a failure is visible on whichever process raised it
// even if nobody catches it. Copying, throwing, catching and destroying write nothing.
//
// Assertions. Internal consistency conditions are not exceptions: DV_ASSERT prints the
// condition text and the source family to standard error and aborts. They stay active
// in release builds; use them at operation entry, never inside inner loops.
//
// Helpers: NeighbourPos (offset of a neighbouring block along one dimension), DynArray
// (owning holder of one heap array, no element count) and LargeArray (the same in a
// LargeAllocate block), box iteration (last dimension fastest), type names, and the
// storage of large arrays (LargeAllocate, arenas of small blocks).
#ifndef DV_COMMON_H
#define DV_COMMON_H

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace Dorvak {

namespace Internal {
// Prints "*** DV assertion failed: <expr> (<family>) at <file>:<line>" to stderr and
// aborts. Reached only through DV_ASSERT.
[[noreturn]] void AssertionFailed(const char* expr, const char* family, const char* file,
                                  int line);

// Writes the integer list form of every dump: "[a,b,c]", n entries in decimal separated by
// single commas, no spaces, no line end; "[]" when n is 0 or values is null.
std::ostream& WriteIntList(std::ostream& os, const int* values, int n);

// Storage of large arrays (the arrays' data, the multigrid hierarchy's levels). On a
// machine where the kernel maps fresh memory 4 KiB at a time, the first touch of a large
// array's pages costs more than most passes over it; a block of kLargeBlock bytes or more
// is therefore aligned to 2 MiB and the 2 MiB pages it fills are offered to the kernel's
// transparent huge pages (madvise, where the system has it: advice only, a refusal
// leaves 4 KiB pages); a partial last one only when the block uses at least half of it,
// so that no block maps more than 1 MiB it does not use. Smaller blocks come from the C
// library as they are. The block's contents are not initialised;
// its placement changes no value computed in it. LargeAllocate throws std::bad_alloc when
// no memory is left (a request of 0 bytes gives a valid block of its own); LargeFree
// releases a block LargeAllocate gave (null: nothing). Local, thread-safe as malloc is.
//
// Arenas. A structure of many arrays below kLargeBlock (a multigrid hierarchy's coarse
// levels) would fault each of their pages in 4 KiB at a time. While a LargeArenaScope
// lives on a thread, LargeAllocate's blocks below kLargeBlock on that thread are carved
// instead out of its arena's chunks (2 MiB-aligned, offered to huge pages, each block
// aligned to kArenaAlign bytes, the first free range that fits, else after the last
// block). LargeFree(p, bytes) with the size it was asked for returns such a block to its
// arena for the next ones (adjacent free ranges merge), as the C library would reuse it;
// LargeFree(p) without the size leaves it to the arena until the arena is destroyed or
// emptied, which must happen after every block carved from it is freed. Blocks of
// kLargeBlock or more never come from an arena. An arena serves one thread at a time.
constexpr std::size_t kLargeBlock = std::size_t(2) << 20;
void* LargeAllocate(std::size_t bytes);
void LargeFree(void* p) noexcept;
void LargeFree(void* p, std::size_t bytes) noexcept;

class LargeArena {
 public:
  static constexpr std::size_t kArenaAlign = 64;
  static constexpr std::size_t kChunk = 16 * kLargeBlock;
  LargeArena() = default;
  LargeArena(const LargeArena&) = delete;
  LargeArena& operator=(const LargeArena&) = delete;
  ~LargeArena() { Release(); }
  // A block of bytes (< kLargeBlock): the first free range that holds it, else the end
  // of the last chunk, else a new chunk.
  void* Allocate(std::size_t bytes);
  // Returns a block of this arena's, of the bytes it was asked for, to its free ranges.
  void Free(void* p, std::size_t bytes) noexcept;
  // Frees every chunk (every block carved from them must be gone).
  void Release() noexcept;
  // Bytes held in chunks; bytes in blocks not returned (alignment padding included).
  std::size_t Reserved() const { return m_Chunks.size() * kChunk; }
  std::size_t Used() const { return m_Used; }

 private:
  static std::size_t Rounded(std::size_t bytes);
  void AddFree(char* p, std::size_t n) noexcept;
  std::vector<char*> m_Chunks;
  std::map<char*, std::size_t> m_Free;  // free ranges: start -> bytes, none adjacent
  std::size_t m_Top = kChunk;           // bytes carved from the last chunk
  std::size_t m_Used = 0;
};

// Routes this thread's LargeAllocate blocks below kLargeBlock to arena while it lives
// (scopes nest: the innermost wins). Local.
class LargeArenaScope {
 public:
  explicit LargeArenaScope(LargeArena& arena);
  LargeArenaScope(const LargeArenaScope&) = delete;
  LargeArenaScope& operator=(const LargeArenaScope&) = delete;
  ~LargeArenaScope();

 private:
  LargeArena* m_Prev;
};

// Prefetches the element `offset` places from `base`. The address is formed as an
// integer: it may lie outside the array (a prefetch never faults), where pointer
// arithmetic would be undefined.
template <int Locality, class T>
inline __attribute__((always_inline)) void PrefetchAt(const T* base, std::ptrdiff_t offset) {
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(base) +
                            static_cast<std::uintptr_t>(offset) * sizeof(T);
  __builtin_prefetch(reinterpret_cast<const void*>(at), 0, Locality);
}
}  // namespace Internal

// Internal consistency check, active in every build type. `family` names the source
// family (for example "DV_CommonStencil"), optionally followed by the operation.
#define DV_ASSERT(cond, family)                                                        \
  do {                                                                                 \
    if (!(cond)) ::Dorvak::Internal::AssertionFailed(#cond, (family), __FILE__, __LINE__); \
  } while (0)

// Same, with the condition text given explicitly (for conditions whose quoted text
// differs from the C++ expression that tests it).
#define DV_ASSERT_TEXT(cond, text, family)                                             \
  do {                                                                                 \
    if (!(cond)) ::Dorvak::Internal::AssertionFailed((text), (family), __FILE__, __LINE__); \
  } while (0)

// The library's exception. One member: the bare message text.
//
//   DV_Exception(msg)      stores msg,   writes "*** DV err: <msg>"
//   DV_Exception()         stores "",    writes "*** DV error!"
//   DV_Exception(&msgptr)  stores *msgptr, writes nothing   (silent base for subclasses)
//   DV_Exception(bool)     stores "",    writes nothing     (silent base for subclasses)
//
// Every written line goes to std::cout and ends with std::endl (flushing).
class DV_Exception {
 public:
  explicit DV_Exception(const char* msg);
  DV_Exception();
  explicit DV_Exception(const char* const* msg);
  explicit DV_Exception(bool);
  DV_Exception(const DV_Exception&) = default;
  DV_Exception& operator=(const DV_Exception&) = default;
  virtual ~DV_Exception();

  // The bare message (never the decorated line); valid while the object lives.
  virtual const char* Message() const;

 private:
  std::string m_Msg;
};

// Running out of memory in the library. What() names what was being allocated, Bytes()
// how many bytes one process asked for (0 when not known), Ranks() the grid ranks where
// the allocation failed ("" for the local form). Message():
//   local:      "Out of memory for <what>: <bytes> bytes (<MiB> MiB) on this process !!!"
//   collective: "Out of memory for <what> in <step>: <bytes> bytes (<MiB> MiB) per
//               process; the allocation failed on grid rank(s) <list> !!!"
// (with "an unknown number of bytes" when Bytes() is 0). The library raises the local form
// where an allocation fails, silently inside a collective set-up step, which then raises
// the collective form on every grid process with grid rank 0 alone writing the line (one
// line reports it and every process can catch it); outside one, the local form writes its
// line.
class DV_OutOfMemory : public DV_Exception {
 public:
  // write: whether the construction writes "*** DV err: <message>".
  DV_OutOfMemory(const std::string& what, unsigned long long bytes, const std::string& ranks,
                 bool write);
  DV_OutOfMemory(const DV_OutOfMemory&) = default;
  DV_OutOfMemory& operator=(const DV_OutOfMemory&) = default;
  ~DV_OutOfMemory() override;

  const char* Message() const override { return m_Text.c_str(); }
  const char* What() const { return m_What.c_str(); }
  unsigned long long Bytes() const { return m_Bytes; }
  const char* Ranks() const { return m_Ranks.c_str(); }

 private:
  std::string m_What, m_Ranks, m_Text;
  unsigned long long m_Bytes;
};

namespace Internal {
// The number of collective set-up steps (CollectiveStep, DV_Topology.h) this thread is
// inside.
extern thread_local int t_CollectiveStepDepth;
// Set by a constructor whose body runs the agreement of a set-up step begun in its
// initialiser list (a function-try-block): its handler then knows that the agreement has
// run and only passes the exception on (and clears the flag).
extern thread_local bool t_ConstructorAgreed;
// Counts as inside a collective set-up step while it lives (when `on`).
struct CollectiveStepScope {
  explicit CollectiveStepScope(bool on = true) : m_On(on) { t_CollectiveStepDepth += m_On; }
  ~CollectiveStepScope() { t_CollectiveStepDepth -= m_On; }
  CollectiveStepScope(const CollectiveStepScope&) = delete;
  CollectiveStepScope& operator=(const CollectiveStepScope&) = delete;

 private:
  int m_On;
};
// Returns x; the full expression holding the call counts as inside a collective set-up
// step (a base's copy in a constructor's initialiser list whose failure the constructor
// reports through FinishCollectiveStep).
template <class T>
const T& InCollectiveStep(const T& x, const CollectiveStepScope& = CollectiveStepScope()) {
  return x;
}
// Throws the local DV_OutOfMemory for an allocation of `bytes` for `what`; it writes its
// line only outside a collective set-up step (inside one, the step's agreement reports).
[[noreturn]] void ThrowOutOfMemory(const char* what, unsigned long long bytes);
// Whether `bytes` can be allocated now: allocates them (without touching them) and frees
// them again; ThrowOutOfMemory(what, bytes) when they cannot. For a set-up whose
// allocations come between collective steps: probed before the first one, a shortage
// can be agreed on while every process is still in step.
void ProbeAllocation(const char* what, unsigned long long bytes);
// Runs allocate(); a std::bad_alloc from it becomes ThrowOutOfMemory(what, bytes).
template <class F>
decltype(auto) Allocating(const char* what, unsigned long long bytes, F&& allocate) {
  try {
    return allocate();
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(what, bytes);
  }
}
}  // namespace Internal

// Offset of a neighbouring block along one dimension; used as a coordinate offset.
enum NeighbourPos { Prev = -1, Same = 0, Next = 1 };

// Owning holder of one array allocated with new[]; null when empty. It keeps no element
// count: its users know the count. Not copyable (two holders would free one array).
template <class T>
class DynArray {
 public:
  DynArray() : m_Ptr(nullptr) {}
  explicit DynArray(int n) : m_Ptr(n > 0 ? new T[n] : nullptr) {}
  DynArray(const DynArray&) = delete;
  DynArray& operator=(const DynArray&) = delete;
  virtual ~DynArray() { delete[] m_Ptr; }

  T* Data() const { return m_Ptr; }
  T& operator[](int i) const { return m_Ptr[i]; }

  // Releases the held array (if any) and takes ownership of p (may be null).
  void Reset(T* p = nullptr) {
    if (p != m_Ptr) {
      delete[] m_Ptr;
      m_Ptr = p;
    }
  }
  // Releases the held array and allocates n uninitialised elements (none for n <= 0).
  void Allocate(int n) { Reset(n > 0 ? new T[n] : nullptr); }
  // Gives up ownership: returns the array and becomes empty.
  T* Release() {
    T* p = m_Ptr;
    m_Ptr = nullptr;
    return p;
  }
  // Exchanges the arrays of two holders.
  void Swap(DynArray& other) {
    T* p = m_Ptr;
    m_Ptr = other.m_Ptr;
    other.m_Ptr = p;
  }

 private:
  T* m_Ptr;
};

// Owning holder of one array of plain elements (no constructor, no destructor) in a
// LargeAllocate block, elements unwritten; null when empty. For the large arrays made
// once and then only read (a matrix's resolved addresses), whose first touch would
// otherwise fault in 4 KiB pages. No element count, not copyable, as DynArray.
template <class T>
class LargeArray {
  static_assert(std::is_trivially_default_constructible<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "LargeArray holds plain elements only");

 public:
  LargeArray() = default;
  LargeArray(const LargeArray&) = delete;
  LargeArray& operator=(const LargeArray&) = delete;
  ~LargeArray() { Internal::LargeFree(m_Ptr); }

  T* Data() const { return m_Ptr; }
  T& operator[](long i) const { return m_Ptr[i]; }
  // Releases the held array and allocates n unwritten elements (none for n <= 0).
  void Allocate(long n) {
    Internal::LargeFree(m_Ptr);
    m_Ptr = nullptr;
    if (n > 0)
      m_Ptr = static_cast<T*>(Internal::LargeAllocate(static_cast<std::size_t>(n) * sizeof(T)));
  }

 private:
  T* m_Ptr = nullptr;
};

// One step of iteration over the box lo[d] <= cur[d] <= hi[d], d = 0..n-1, last dimension
// fastest. Moves cur to the next position and returns the ordinal of the position moved
// to (0 at lo); after the last position cur wraps back to lo and the result is the number
// of positions in the box. Requires hi[d] >= lo[d] and cur inside the box.
int NextBoxElem(int n, int* cur, int* lo, int* hi);
// The same step; also sets size to the number of positions in the box.
int NextBoxElemSize(int n, int* cur, int* lo, int* hi, int& size);

// Type names: "int", "double", "char", "bool". No other type has a name.
template <class T>
const char* TypeToStr();
template <>
inline const char* TypeToStr<int>() { return "int"; }
template <>
inline const char* TypeToStr<double>() { return "double"; }
template <>
inline const char* TypeToStr<char>() { return "char"; }
template <>
inline const char* TypeToStr<bool>() { return "bool"; }

}  // namespace Dorvak

#endif  // DV_COMMON_H
