#include "DV_ReproSum.h"

#include <cmath>
#include <limits>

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

void ExactSum::AddProducts(const double* a, const double* b, long n) {
  long i = 0;
  for (; i + 4 <= n; i += 4) {
    AddTo<0>(a[i] * b[i]);
    AddTo<1>(a[i + 1] * b[i + 1]);
    AddTo<2>(a[i + 2] * b[i + 2]);
    AddTo<3>(a[i + 3] * b[i + 3]);
  }
  for (; i < n; ++i) AddTo<0>(a[i] * b[i]);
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
