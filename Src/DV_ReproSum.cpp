#include "DV_ReproSum.h"

#include <cmath>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DV_SPLIT_AVX2 1  // a four-lane split pass, taken when the processor has AVX2
#endif

namespace Dorvak {

namespace {
constexpr std::int64_t kDigitMask = (std::int64_t(1) << FixedPointSum::kDigitBits) - 1;
// Additions allowed between normalisations: each adds less than 2^32 to a limb that
// holds less than 2^32 after a normalisation, so limbs stay below 2^62 in magnitude.
constexpr std::int64_t kMaxPending = std::int64_t(1) << 30;
constexpr int kZeroPos = 1074;  // bit position of 2^0
}  // namespace

// FixedPointSum ---------------------------------------------------------------------------

void FixedPointSum::Clear() {
  for (int i = 0; i < kLimbs; ++i) m_Limb[i] = 0;
  m_Pending = 0;
  m_NaN = m_PosInf = m_NegInf = 0;
  m_PlusZero = m_MinusZero = 0;
  m_NonZero = 0;
}

void FixedPointSum::Normalise() {
  // Arithmetic shift: the carry of a negative limb is negative, and the digit left
  // behind is the limb minus carry * 2^32, in [0, 2^32).
  for (int i = 0; i < kLimbs - 1; ++i) {
    const std::int64_t carry = m_Limb[i] >> kDigitBits;
    m_Limb[i] &= kDigitMask;
    m_Limb[i + 1] += carry;
  }
  m_Pending = 0;
}

void FixedPointSum::AddMagnitude(std::uint64_t m, int pos, bool negative) {
  if (m == 0) return;

  // m * 2^o spans at most 95 bits: three digits from limb k up.
  const int k = pos >> 5, o = pos & 31;
  const std::uint64_t d0 = (m << o) & static_cast<std::uint64_t>(kDigitMask);
  const std::uint64_t rest = m >> (32 - o);  // (m * 2^o) / 2^32; a shift of 1 .. 32
  const std::uint64_t d1 = rest & static_cast<std::uint64_t>(kDigitMask);
  const std::uint64_t d2 = rest >> 32;  // below 2^31
  if (negative) {
    m_Limb[k] -= static_cast<std::int64_t>(d0);
    m_Limb[k + 1] -= static_cast<std::int64_t>(d1);
    m_Limb[k + 2] -= static_cast<std::int64_t>(d2);
  } else {
    m_Limb[k] += static_cast<std::int64_t>(d0);
    m_Limb[k + 1] += static_cast<std::int64_t>(d1);
    m_Limb[k + 2] += static_cast<std::int64_t>(d2);
  }
  m_NonZero = 1;
  if (++m_Pending >= kMaxPending) Normalise();
}

void FixedPointSum::Add(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  const int e = static_cast<int>((u >> 52) & 0x7ff);
  const std::uint64_t frac = u & ((std::uint64_t(1) << 52) - 1);
  const bool negative = (u >> 63) != 0;
  if (e == 0x7ff) {
    if (frac != 0)
      ++m_NaN;
    else if (negative)
      ++m_NegInf;
    else
      ++m_PosInf;
  } else if (e == 0) {
    if (frac != 0)
      AddMagnitude(frac, 0, negative);  // subnormal: frac * 2^-1074
    else if (negative)
      ++m_MinusZero;
    else
      ++m_PlusZero;
  } else {
    AddMagnitude(frac | (std::uint64_t(1) << 52), e - 1, negative);
  }
}

void FixedPointSum::Add(const FixedPointSum& other) {
  FixedPointSum t = other;
  t.Normalise();
  for (int i = 0; i < kLimbs; ++i) m_Limb[i] += t.m_Limb[i];
  m_NaN += t.m_NaN;
  m_PosInf += t.m_PosInf;
  m_NegInf += t.m_NegInf;
  m_PlusZero += t.m_PlusZero;
  m_MinusZero += t.m_MinusZero;
  m_NonZero += t.m_NonZero;
  if (++m_Pending >= kMaxPending) Normalise();
}

bool FixedPointSum::operator==(const FixedPointSum& other) const {
  FixedPointSum a = *this, b = other;
  a.Normalise();
  b.Normalise();
  for (int i = 0; i < kLimbs; ++i)
    if (a.m_Limb[i] != b.m_Limb[i]) return false;
  return (a.m_NaN > 0) == (b.m_NaN > 0) && (a.m_PosInf > 0) == (b.m_PosInf > 0) &&
         (a.m_NegInf > 0) == (b.m_NegInf > 0) && (a.m_PlusZero > 0) == (b.m_PlusZero > 0) &&
         (a.m_MinusZero > 0) == (b.m_MinusZero > 0) && (a.m_NonZero > 0) == (b.m_NonZero > 0);
}

void FixedPointSum::ToWire(std::int64_t* wire) const {
  FixedPointSum t = *this;
  t.Normalise();
  for (int i = 0; i < kLimbs; ++i) wire[i] = t.m_Limb[i];
  std::int64_t* c = wire + kLimbs;
  c[0] = t.m_NaN;
  c[1] = t.m_PosInf;
  c[2] = t.m_NegInf;
  c[3] = t.m_PlusZero;
  c[4] = t.m_MinusZero;
  c[5] = t.m_NonZero;
}

void FixedPointSum::FromWire(const std::int64_t* wire) {
  for (int i = 0; i < kLimbs; ++i) m_Limb[i] = wire[i];
  const std::int64_t* c = wire + kLimbs;
  m_NaN = c[0];
  m_PosInf = c[1];
  m_NegInf = c[2];
  m_PlusZero = c[3];
  m_MinusZero = c[4];
  m_NonZero = c[5];
  m_Pending = 1;
  Normalise();
}

std::uint64_t FixedPointSum::Bits(int lo, int hi) const {
  std::uint64_t r = 0;
  for (int b = hi; b >= lo; --b) r = (r << 1) | ((m_Limb[b >> 5] >> (b & 31)) & 1);
  return r;
}

bool FixedPointSum::AnyBelow(int pos) const {
  if (pos <= 0) return false;
  const int k = pos >> 5;
  for (int i = 0; i < k; ++i)
    if (m_Limb[i] != 0) return true;
  return (m_Limb[k] & ((std::int64_t(1) << (pos & 31)) - 1)) != 0;
}

template <class F>
F FixedPointSum::Rounded() const {
  using Lim = std::numeric_limits<F>;
  if (m_NaN > 0 || (m_PosInf > 0 && m_NegInf > 0)) return Lim::quiet_NaN();
  if (m_PosInf > 0) return Lim::infinity();
  if (m_NegInf > 0) return -Lim::infinity();

  FixedPointSum t = *this;
  t.Normalise();
  const bool negative = t.m_Limb[kLimbs - 1] < 0;
  if (negative) {
    for (int i = 0; i < kLimbs; ++i) t.m_Limb[i] = -t.m_Limb[i];
    t.Normalise();
  }
  int h = kLimbs - 1;
  while (h >= 0 && t.m_Limb[h] == 0) --h;
  if (h < 0) {
    // Exactly zero: -0 only when every term was -0.
    const bool minusZero = m_MinusZero > 0 && m_PlusZero == 0 && m_NonZero == 0;
    return minusZero ? -F(0) : F(0);
  }
  // The top limb weighs 2^1038: beyond every finite value of F.
  if (h == kLimbs - 1) return negative ? -Lim::infinity() : Lim::infinity();

  // Highest set bit H; keep Lim::digits bits from H down, but none below the smallest
  // subnormal of F; round on the bit below the kept ones and the sticky rest.
  const int H = h * kDigitBits + 63 - __builtin_clzll(static_cast<std::uint64_t>(t.m_Limb[h]));
  const int digits = Lim::digits;
  const int minPos = (Lim::min_exponent - 1) - (digits - 1) + kZeroPos;
  const int q = H - digits + 1 > minPos ? H - digits + 1 : minPos;
  std::uint64_t s = H >= q ? t.Bits(q, H) : 0;
  const bool half = q >= 1 && q - 1 <= H && t.Bits(q - 1, q - 1) != 0;
  if (half && ((s & 1) != 0 || t.AnyBelow(q - 1))) ++s;
  // s <= 2^digits is exact in F; the scaling is exact or overflows to infinity.
  const F r = std::ldexp(static_cast<F>(s), q - kZeroPos);
  return negative ? -r : r;
}

template double FixedPointSum::Rounded<double>() const;
template float FixedPointSum::Rounded<float>() const;

// ExactSum -------------------------------------------------------------------------------

void ExactSum::Clear() {
  std::memset(m_Bin, 0, sizeof m_Bin);
  m_Fixed.Clear();
}

void ExactSum::AddRare(double x) { m_Fixed.Add(x); }

void ExactSum::Spill(unsigned b) {
  // Lowest significand bit of exponent field e weighs 2^(e - 1075): position e - 1.
  m_Fixed.AddMagnitude(m_Bin[b], static_cast<int>(b & 0x7ffu) - 1, ((b >> 11) & 1u) != 0);
  m_Bin[b] = 0;
}

void ExactSum::Add(const double* x, long n) {
  long i = 0;
  for (; i + 4 <= n; i += 4) {
    AddTo<0>(x[i]);
    AddTo<1>(x[i + 1]);
    AddTo<2>(x[i + 2]);
    AddTo<3>(x[i + 3]);
  }
  for (; i < n; ++i) AddTo<0>(x[i]);
}

namespace {

// Two doubles operated on together (SSE2 where the target has it, baseline on x86-64,
// else two scalars): the IEEE double operations lane by lane, and the lanes' bit patterns
// as unsigned 64-bit integers (Ints: added modulo 2^64).
#if defined(__SSE2__)
struct Pair {
  __m128d v;
  static Pair Load(const double* p) { return {_mm_loadu_pd(p)}; }
  static Pair Both(double x) { return {_mm_set1_pd(x)}; }
  friend Pair operator+(Pair x, Pair y) { return {_mm_add_pd(x.v, y.v)}; }
  friend Pair operator-(Pair x, Pair y) { return {_mm_sub_pd(x.v, y.v)}; }
  friend Pair operator*(Pair x, Pair y) { return {_mm_mul_pd(x.v, y.v)}; }
  friend Pair Max(Pair x, Pair y) { return {_mm_max_pd(x.v, y.v)}; }
  Pair Abs() const { return {_mm_andnot_pd(_mm_set1_pd(-0.0), v)}; }
  friend Pair Or(Pair x, Pair y) { return {_mm_or_pd(x.v, y.v)}; }
  friend Pair Xor(Pair x, Pair y) { return {_mm_xor_pd(x.v, y.v)}; }
  void Store(double* p) const { _mm_storeu_pd(p, v); }
  void StoreBits(std::uint64_t* p) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_castpd_si128(v));
  }
};
struct Ints {
  __m128i v = _mm_setzero_si128();
  void Add(Pair x) { v = _mm_add_epi64(v, _mm_castpd_si128(x.v)); }
  friend Ints operator+(Ints x, Ints y) { return {_mm_add_epi64(x.v, y.v)}; }
  void Store(std::uint64_t* p) const { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
};
#else
struct Pair {
  double v[2];
  static Pair Load(const double* p) { return {{p[0], p[1]}}; }
  static Pair Both(double x) { return {{x, x}}; }
  friend Pair operator+(Pair x, Pair y) { return {{x.v[0] + y.v[0], x.v[1] + y.v[1]}}; }
  friend Pair operator-(Pair x, Pair y) { return {{x.v[0] - y.v[0], x.v[1] - y.v[1]}}; }
  friend Pair operator*(Pair x, Pair y) { return {{x.v[0] * y.v[0], x.v[1] * y.v[1]}}; }
  friend Pair Max(Pair x, Pair y) {
    return {{x.v[0] > y.v[0] ? x.v[0] : y.v[0], x.v[1] > y.v[1] ? x.v[1] : y.v[1]}};
  }
  Pair Abs() const { return {{std::fabs(v[0]), std::fabs(v[1])}}; }
  friend Pair Or(Pair x, Pair y) { return Bitwise(x, y, false); }
  friend Pair Xor(Pair x, Pair y) { return Bitwise(x, y, true); }
  void Store(double* p) const { p[0] = v[0], p[1] = v[1]; }
  void StoreBits(std::uint64_t* p) const { std::memcpy(p, v, sizeof v); }
  static Pair Bitwise(Pair x, Pair y, bool exclusive) {
    std::uint64_t a[2], b[2];
    x.StoreBits(a);
    y.StoreBits(b);
    for (int k = 0; k < 2; ++k) a[k] = exclusive ? a[k] ^ b[k] : a[k] | b[k];
    Pair r;
    std::memcpy(r.v, a, sizeof a);
    return r;
  }
};
struct Ints {
  std::uint64_t v[2] = {0, 0};
  void Add(Pair x) {
    std::uint64_t b[2];
    x.StoreBits(b);
    v[0] += b[0], v[1] += b[1];
  }
  friend Ints operator+(Ints x, Ints y) {
    x.v[0] += y.v[0], x.v[1] += y.v[1];
    return x;
  }
  void Store(std::uint64_t* p) const { p[0] = v[0], p[1] = v[1]; }
};
#endif

// 2^e, or 1.5 * 2^e when `half`, for a normal exponent e, from its bits.
double Power(int e, bool half = false) {
  const std::uint64_t u =
      (static_cast<std::uint64_t>(e + 1023) << 52) | (half ? std::uint64_t(1) << 51 : 0);
  double x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

std::uint64_t BitsOf(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

// The split stage's scales S (see the header): sigma2 = 1.5 * 2^(S-51) normal, the units
// 2^(S-52) and 2^(S-103) at or above 2^-1074, and sigma1 + t below 2^1024.
constexpr int kMinScale = -1022 + 51, kMaxScale = 1022;
constexpr int kLevel2 = 51;  // sigma2 = sigma1 * 2^-51

// The tight scale for a largest magnitude mx (normal): mx < 2^(S-1).
int TightScale(double mx) { return static_cast<int>(BitsOf(mx) >> 52) - 1023 + 2; }

// The largest |a[i] * b[i]|, i < n (exact when every term is finite).
double MaxProduct(const double* a, const double* b, long n) {
  Pair mx = Pair::Both(0.0);
  long i = 0;
  for (; i + 2 <= n; i += 2) mx = Max(mx, (Pair::Load(a + i) * Pair::Load(b + i)).Abs());
  double m[2];
  mx.Store(m);
  double top = m[0] > m[1] ? m[0] : m[1];
  if (i < n) top = std::fabs(a[i] * b[i]) > top ? std::fabs(a[i] * b[i]) : top;
  return top;
}

// Runs step(t) over the terms a[i] * b[i], i < n, two at a time (the last one of an odd
// n next to the term 0 * 0 = +0); returns the number of terms stepped (n or n + 1).
template <class Step>
long ForPairs(const double* a, const double* b, long n, Step&& step) {
  long i = 0;
  for (; i + 8 <= n; i += 8) {
    step(Pair::Load(a + i) * Pair::Load(b + i));
    step(Pair::Load(a + i + 2) * Pair::Load(b + i + 2));
    step(Pair::Load(a + i + 4) * Pair::Load(b + i + 4));
    step(Pair::Load(a + i + 6) * Pair::Load(b + i + 6));
  }
  for (; i + 2 <= n; i += 2) step(Pair::Load(a + i) * Pair::Load(b + i));
  if (i == n) return n;
  const double ta[2] = {a[i], 0.0}, tb[2] = {b[i], 0.0};
  step(Pair::Load(ta) * Pair::Load(tb));
  return n + 1;
}

// One pass of the split stage at scale S over the terms a[i] * b[i], i < n <= 2^11.
//   q1, q2: the exact sums of the q1 / 2^(S-52) and of the q2 / 2^(S-103), as integers
//           (the lanes' bit patterns of sigma + t summed modulo 2^64, less the sigmas'
//           patterns: every term's difference lies in [-2^51, 2^51]);
//   fits:   every sigma1 + t kept sigma1's sign and exponent field (|t| < 2^(S-1): the
//           split is exact; false for any infinite or NaN term);
//   rest:   some remainder r2 = r1 - q2 is not +0.
struct Split {
  std::int64_t q1, q2;
  bool fits, rest;
};

Split SplitPass(const double* a, const double* b, long n, int S) {
  const Pair sigma1 = Pair::Both(Power(S, true)), sigma2 = Pair::Both(Power(S - kLevel2, true));
  Ints sum1, sum2;
  Pair off1 = Pair::Both(0.0), off2 = off1;  // ORed bits: sigma1 + t ^ sigma1; q2 ^ r1
  const long m = ForPairs(a, b, n, [&](Pair t) {
    const Pair s1 = sigma1 + t;
    const Pair r1 = t - (s1 - sigma1);
    const Pair s2 = sigma2 + r1;
    sum1.Add(s1);
    sum2.Add(s2);
    off1 = Or(off1, Xor(s1, sigma1));
    off2 = Or(off2, Xor(s2 - sigma2, r1));
  });
  std::uint64_t u1[2], u2[2], o1[2], o2[2];
  sum1.Store(u1);
  sum2.Store(u2);
  off1.StoreBits(o1);
  off2.StoreBits(o2);
  // The true sums lie far inside the int64 range, so their residues modulo 2^64 are them.
  const std::uint64_t m64 = static_cast<std::uint64_t>(m);
  const std::uint64_t q1 = u1[0] + u1[1] - m64 * BitsOf(Power(S, true));
  const std::uint64_t q2 = u2[0] + u2[1] - m64 * BitsOf(Power(S - kLevel2, true));
  return {static_cast<std::int64_t>(q1), static_cast<std::int64_t>(q2),
          ((o1[0] | o1[1]) >> 52) == 0, (o2[0] | o2[1]) != 0};
}

#if DV_SPLIT_AVX2
// SplitPass with four lanes (AVX2, compiled for this function only and taken only where
// the processor has it): the same operations on each lane, so the same sums, over the
// first n - n % 8 terms; the caller adds the rest's SplitPass.
#define DV_SPLIT_STEP(T)                                                                 \
  {                                                                                      \
    const __m256d t = (T), s1 = _mm256_add_pd(sigma1, t);                                \
    const __m256d r1 = _mm256_sub_pd(t, _mm256_sub_pd(s1, sigma1));                     \
    const __m256d s2 = _mm256_add_pd(sigma2, r1);                                        \
    sum1 = _mm256_add_epi64(sum1, _mm256_castpd_si256(s1));                              \
    sum2 = _mm256_add_epi64(sum2, _mm256_castpd_si256(s2));                              \
    off1 = _mm256_or_pd(off1, _mm256_xor_pd(s1, sigma1));                                \
    off2 = _mm256_or_pd(off2, _mm256_xor_pd(_mm256_sub_pd(s2, sigma2), r1));             \
  }
__attribute__((target("avx2"))) Split SplitPass4(const double* a, const double* b, long n,
                                                 int S) {
  const __m256d sigma1 = _mm256_set1_pd(Power(S, true));
  const __m256d sigma2 = _mm256_set1_pd(Power(S - kLevel2, true));
  __m256i sum1 = _mm256_setzero_si256(), sum2 = sum1;
  __m256d off1 = _mm256_setzero_pd(), off2 = off1;
  long i = 0;
  for (; i + 8 <= n; i += 8) {
    DV_SPLIT_STEP(_mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)))
    DV_SPLIT_STEP(_mm256_mul_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4)))
  }
  std::uint64_t u1[4], u2[4], o1[4], o2[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u1), sum1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u2), sum2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o1), _mm256_castpd_si256(off1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o2), _mm256_castpd_si256(off2));
  _mm256_zeroupper();
  const std::uint64_t m64 = static_cast<std::uint64_t>(i);
  const std::uint64_t q1 = u1[0] + u1[1] + u1[2] + u1[3] - m64 * BitsOf(Power(S, true));
  const std::uint64_t q2 =
      u2[0] + u2[1] + u2[2] + u2[3] - m64 * BitsOf(Power(S - kLevel2, true));
  return {static_cast<std::int64_t>(q1), static_cast<std::int64_t>(q2),
          ((o1[0] | o1[1] | o1[2] | o1[3]) >> 52) == 0, (o2[0] | o2[1] | o2[2] | o2[3]) != 0};
}
#undef DV_SPLIT_STEP

int InitialLanes() { return __builtin_cpu_supports("avx2") ? 4 : 2; }
#else
int InitialLanes() { return 2; }
#endif

int g_SplitLanes = InitialLanes();

// SplitPass with the widest lanes chosen.
Split SplitAt(const double* a, const double* b, long n, int S) {
#if DV_SPLIT_AVX2
  if (g_SplitLanes == 4) {
    const long n4 = n - n % 8;
    const Split w = SplitPass4(a, b, n4, S);
    if (n4 == n) return w;
    const Split t = SplitPass(a + n4, b + n4, n - n4, S);
    return {w.q1 + t.q1, w.q2 + t.q2, w.fits && t.fits, w.rest || t.rest};
  }
#endif
  return SplitPass(a, b, n, S);
}

}  // namespace

namespace Internal {
int SplitLanes() { return g_SplitLanes; }
void SetSplitLanes(int lanes) { g_SplitLanes = lanes == 4 ? InitialLanes() : 2; }
}  // namespace Internal

void ExactSum::AddProductsEach(const double* a, const double* b, long n) {
  long i = 0;
  for (; i + 4 <= n; i += 4) {
    AddTo<0>(a[i] * b[i]);
    AddTo<1>(a[i + 1] * b[i + 1]);
    AddTo<2>(a[i + 2] * b[i + 2]);
    AddTo<3>(a[i + 3] * b[i + 3]);
  }
  for (; i < n; ++i) AddTo<0>(a[i] * b[i]);
}

void ExactSum::AddProducts(const double* a, const double* b, long n) {
  if (n < kMinSplit) {
    AddProductsEach(a, b, n);
    return;
  }

  for (long i = 0; i < n; i += kChunk)
    AddProductsChunk(a + i, b + i, n - i < kChunk ? n - i : kChunk);
}

void ExactSum::AddProductsChunk(const double* a, const double* b, long n) {
  // The guess first; when it fails (a term too large) or leaves remainders while the
  // chunk's own scale is smaller, the chunk's own scale.
  int S = m_Scale;
  Split sp{0, 0, false, true};
  if (S >= kMinScale && S <= kMaxScale) sp = SplitAt(a, b, n, S);
  if (!sp.fits || sp.rest) {
    const double mx = MaxProduct(a, b, n);
    const int tight = mx > 0 && std::isfinite(mx) ? TightScale(mx) : kNoScale;
    if ((!sp.fits || tight < S) && tight >= kMinScale && tight <= kMaxScale) {
      S = tight;
      sp = SplitAt(a, b, n, S);
    }
    m_Scale = tight == kNoScale ? kNoScale : tight + 1;
    if (mx == 0) sp.fits = false;  // only zeros, one of them -0 (a -0 term sets rest)
  }
  if (!sp.fits) {
    // Infinite or NaN terms, the largest term at the ends of the range, or only zeros
    // with a -0 among them (the counts of the zeros decide the sign of a zero result).
    AddProductsEach(a, b, n);
    return;
  }

  // q1 * 2^(S-52) + q2 * 2^(S-103): positions S - 52 + 1074 and S - 103 + 1074.
  const std::int64_t q[2] = {sp.q1, sp.q2};
  const int pos[2] = {S - 52 + 1074, S - 52 - kLevel2 + 1074};
  for (int k = 0; k < 2; ++k)
    if (q[k] != 0)
      m_Fixed.AddMagnitude(q[k] < 0 ? 0 - static_cast<std::uint64_t>(q[k])
                                    : static_cast<std::uint64_t>(q[k]),
                           pos[k], q[k] < 0);
  m_Fixed.NoteNonZero();
  if (!sp.rest) return;
  // The terms below the second level's reach: their remainders r2, exactly.
  const Pair sigma1 = Pair::Both(Power(S, true)), sigma2 = Pair::Both(Power(S - kLevel2, true));
  ForPairs(a, b, n, [&](Pair t) {
    const Pair r1 = t - ((sigma1 + t) - sigma1);
    double r2[2];
    (r1 - ((sigma2 + r1) - sigma2)).Store(r2);
    if (r2[0] != 0) Add(r2[0]);
    if (r2[1] != 0) Add(r2[1]);
  });
}

void ExactSum::AddProducts(const float* a, const float* b, long n) {
  for (long i = 0; i < n; ++i) Add(a[i] * b[i]);
}

void ExactSum::Add(const ExactSum& other) { m_Fixed.Add(other.Total()); }

FixedPointSum ExactSum::Total() const {
  FixedPointSum t = m_Fixed;
  for (unsigned b = 0; b < static_cast<unsigned>(kCopies * kBins); ++b)
    if (m_Bin[b] != 0)
      t.AddMagnitude(m_Bin[b], static_cast<int>(b & 0x7ffu) - 1, ((b >> 11) & 1u) != 0);
  return t;
}

}  // namespace Dorvak
