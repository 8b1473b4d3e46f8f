// DV_ReproSum: exact, order-independent sums of floating-point terms, rounded once.
//
// The library's plain sums fix the order of the local terms, but a global sum still
// depends on how the terms are split over the processes and on how MPI associates the
// partial sums. The sums here depend only on the multiset of terms: every term is added
// exactly into a long fixed-point integer, integer addition is associative, and the exact
// total is rounded once, to nearest with ties to even. So the result is the correctly
// rounded sum of the terms (error at most half an ulp of the exact sum), the same on any
// process count, process grid, block layout, term order and MPI implementation.
//
// Two accumulators:
//
//   FixedPointSum  the exact value: a two's complement integer in units of 2^-1074 (the
//                  smallest subnormal double), kLimbs digits of 32 bits held in int64
//                  limbs (limb i weighs 2^(32 i - 1074)), plus counts of the special
//                  terms. Between normalisations a limb holds any int64; Normalise()
//                  carries so that limbs 0 .. kLimbs-2 lie in [0, 2^32) and the top limb
//                  carries the sign. Each added piece is below 2^32 in magnitude, so
//                  2^30 additions between normalisations cannot overflow a limb. Its
//                  normalised limbs are what the processes add with MPI_SUM (exact:
//                  P * 2^32 stays far below 2^63).
//
//   ExactSum       the fast front end for long runs of terms (Neal's "large
//                  superaccumulator"): one uint64 bin per sign and exponent (4096 bins,
//                  indexed by the term's top 12 bits), in four copies: the bulk forms
//                  send term i to copy i mod 4, so that a run of terms of one sign and
//                  exponent (an inner product's usual case) is not one chain of
//                  dependent read-add-writes of one memory word. A normal term adds its 53-bit
//                  significand, hidden bit included, to its bin: one shift, one mask,
//                  one add, no alignment. A bin whose sum reaches 2^63 spills into the
//                  FixedPointSum behind it and starts again from 0 (a term is below
//                  2^53, so a bin never wraps; it spills at most once per 2^10 terms).
//                  Zeros, subnormals, infinities and NaN take an out-of-line path
//                  straight into the FixedPointSum.
//
// The products of AddProducts (an inner product's terms) first pass a split stage that
// handles two or four terms at a time with no per-term memory update. Per chunk of at
// most kChunk terms and a scale S with every |t| < 2^(S-1), each term t is split against
// sigma1 = 1.5 * 2^S and sigma2 = 1.5 * 2^(S-51):
//
//     s1 = sigma1 + t (rounded)   in [2^S, 2^(S+1)): q1 = s1 - sigma1 is t rounded to a
//                                 multiple of 2^(S-52), and s1's bit pattern minus
//                                 sigma1's is q1 / 2^(S-52), an integer in [-2^51, 2^51]
//     r1 = t - (s1 - sigma1)      exact, |r1| <= 2^(S-53)
//     s2 = sigma2 + r1 (rounded)  in [2^(S-51), 2^(S-50)): the same with q2, in units of
//                                 2^(S-103)
//     r2 = r1 - (s2 - sigma2)     exact; zero for every |t| >= 2^(S-51)
//
// The bit patterns of s1 and of s2 are summed as 64-bit integers (at most 2^11 terms of
// magnitude 2^51 below 2^62: no overflow), so q1 and q2 are summed exactly and added to
// the FixedPointSum once per chunk. That s1 kept sigma1's sign and exponent is checked
// for every term (it fails for a term too large, infinite or NaN); so is r2 == 0. A chunk
// whose check fails is split again at its own largest term's scale; terms with r2 != 0
// then add r2 one by one; infinite or NaN terms, only zeros with a -0 among them, or a
// scale beyond the range where sigma2 is a normal double take the per-term path. The
// value added is the exact sum of the chunk's terms; a chunk that passes without
// remainders holds no -0 (r1 would be -0) and records "a finite non-zero term seen" in
// place of the counts of its zeros and non-zero terms: the same rounded result.
//
// The split pass runs four lanes at a time (AVX2) when the processor has it, chosen once
// at run time, else two (SSE2, baseline on x86-64; two scalars elsewhere): the same
// operations on every lane, so the same sums (Internal::SetSplitLanes(2) forces two).
//
// Specials follow IEEE addition: any NaN term gives NaN; +inf and -inf both present give
// NaN; otherwise an infinite term gives that infinity; an exact finite sum beyond the
// range rounds to +-inf (or to the largest finite value) as round-to-nearest dictates. A
// zero result is -0 only when every term was -0 (at least one term), otherwise +0; an
// empty sum is +0.
//
// All operations are local; CustomTopology::GlobalSUM(const ExactSum&) combines over a
// process grid (DV_Topology.h).
#ifndef DV_REPROSUM_H
#define DV_REPROSUM_H

#include <cstdint>
#include <cstring>

namespace Dorvak {

namespace Internal {
// The split stage's lane count: 4 when the processor has AVX2, else 2. SetSplitLanes(2)
// forces the two-lane pass, SetSplitLanes(4) restores the choice (for tests comparing
// the two). Process-wide, not thread-safe.
int SplitLanes();
void SetSplitLanes(int lanes);
}  // namespace Internal

class FixedPointSum {
 public:
  static constexpr int kLimbs = 67;      // covers 2^-1074 .. 2^1070 and carry headroom
  static constexpr int kDigitBits = 32;  // digit width of a normalised limb
  // The limbs and the six special counts, as MPI adds them (MPI_INT64_T, MPI_SUM).
  static constexpr int kWireCount = kLimbs + 6;

  FixedPointSum() { Clear(); }

  void Clear();
  // Adds one term exactly (any class of value). Local.
  void Add(double x);
  // Adds m * 2^(pos - 1074), negated when negative; 0 <= pos <= 2045. Local.
  void AddMagnitude(std::uint64_t m, int pos, bool negative);
  // Adds another exact sum. Local.
  void Add(const FixedPointSum& other);
  // The exact value rounded to nearest, ties to even, with the special rules of the
  // header; F is double or float (rounded directly, never through double). Local.
  template <class F>
  F Rounded() const;
  // Whether both hold the same exact value and the same specials. Local.
  bool operator==(const FixedPointSum& other) const;
  bool operator!=(const FixedPointSum& other) const { return !(*this == other); }
  // Records that a finite non-zero term was seen, its value being added otherwise (a
  // zero result is then +0). Local.
  void NoteNonZero() { m_NonZero = 1; }

  // The normalised limbs and the counts (kWireCount values), and back. Local.
  void ToWire(std::int64_t* wire) const;
  void FromWire(const std::int64_t* wire);

 private:
  // Carries so that limbs 0 .. kLimbs-2 lie in [0, 2^32); the value is unchanged.
  void Normalise();
  // Bits [lo, hi] of the (normalised, non-negative) value; hi - lo < 64.
  std::uint64_t Bits(int lo, int hi) const;
  // Whether any bit below position pos is set (normalised, non-negative value).
  bool AnyBelow(int pos) const;

  std::int64_t m_Limb[kLimbs];
  std::int64_t m_Pending;  // additions since the last normalisation, below 2^30
  // Counts of special terms (added over processes as they are).
  std::int64_t m_NaN, m_PosInf, m_NegInf;
  std::int64_t m_PlusZero, m_MinusZero;
  std::int64_t m_NonZero;  // finite non-zero terms seen (0 or a positive count)
};

class ExactSum {
 public:
  ExactSum() { Clear(); }

  // Forgets every term. Local.
  void Clear();
  // Adds one term exactly. Local.
  inline void Add(double x);
  void Add(float x) { Add(static_cast<double>(x)); }
  // Adds n terms exactly. Local.
  void Add(const double* x, long n);
  // Adds the n terms a[i] * b[i], each product rounded as the element type rounds it
  // (a kernel's inner-product terms). Local.
  void AddProducts(const double* a, const double* b, long n);
  void AddProducts(const float* a, const float* b, long n);
  // Adds every term of another accumulator. Local.
  void Add(const ExactSum& other);
  // The exact sum of the terms added so far. Local.
  FixedPointSum Total() const;
  // The correctly rounded sum of the terms added so far (F: double or float). Local.
  template <class F = double>
  F Rounded() const {
    return Total().template Rounded<F>();
  }

 private:
  static constexpr int kBins = 4096;  // per copy
  static constexpr int kCopies = 4;
  static constexpr std::uint64_t kFraction = (std::uint64_t(1) << 52) - 1;
  static constexpr std::uint64_t kHidden = std::uint64_t(1) << 52;
  // The split stage of AddProducts: chunk length (its integer sums' headroom), the
  // shortest run worth it, and "no scale known yet".
  static constexpr long kChunk = 2048;
  static constexpr long kMinSplit = 16;
  static constexpr int kNoScale = -100000;

  // Zeros, subnormals, infinities and NaN (exponent field 0 or 2047).
  void AddRare(double x);
  // Moves bin b into the fixed-point sum and empties it.
  void Spill(unsigned b);
  // Add(x) into copy C of the bins.
  template <unsigned C>
  inline void AddTo(double x);
  // AddProducts over one chunk (n <= kChunk) through the split stage when it applies,
  // else term by term.
  void AddProductsChunk(const double* a, const double* b, long n);
  // AddProducts term by term (each term into the bins or the out-of-line path).
  void AddProductsEach(const double* a, const double* b, long n);

  // Bin c * 4096 + b, b = the term's sign and exponent field (its top 12 bits), c the
  // copy: the sum of the significands (hidden bit included) of
  // the normal terms added since the bin's last spill. Below 2^63 between additions;
  // bins of exponent field 0 and 2047 stay 0.
  alignas(64) std::uint64_t m_Bin[kCopies * kBins];
  FixedPointSum m_Fixed;  // spilled bins and the rare terms
  // The split stage's scale for the next chunk: the last tight scale found plus one
  // (neighbouring grid rows have similar magnitudes), or kNoScale. Only a guess: a chunk
  // that does not fit it is split again at its own scale; results never depend on it.
  int m_Scale = kNoScale;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

inline void ExactSum::Add(double x) { AddTo<0>(x); }

template <unsigned C>
inline void ExactSum::AddTo(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  const unsigned e = static_cast<unsigned>(u >> 52) & 0x7ffu;
  // Exponent field 0 (zero, subnormal) or 2047 (inf, NaN): the out-of-line path.
  if (e - 1u >= 0x7feu) {
    AddRare(x);
    return;
  }
  const unsigned b = static_cast<unsigned>(u >> 52) + C * kBins;
  const std::uint64_t s = m_Bin[b] + ((u & kFraction) | kHidden);
  m_Bin[b] = s;
  if (s >> 63) Spill(b);
}

}  // namespace Dorvak

#endif  // DV_REPROSUM_H
