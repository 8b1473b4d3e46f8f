// The reference of the reproducible-sum tests: the exact sum of finite doubles as a
// sign-magnitude big integer in units of 2^-1075 (half the smallest subnormal, so that
// midpoints between neighbouring doubles are integers too), rounded by comparison with
// the midpoint between the two neighbouring candidates. Deliberately another method than
// the library's (no fixed limbs, no carries saved up, no bit extraction for rounding):
// frexp splits a term, nextafter finds the neighbours, and a tie goes to the candidate
// whose last significand bit is 0.
#ifndef DV_REPROSUM_REFERENCE_H
#define DV_REPROSUM_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace dvtest {

class BigSum {
 public:
  // Adds a finite double exactly.
  void Add(double x) {
    if (x == 0) {
      (std::signbit(x) ? m_MinusZeros : m_PlusZeros) = true;
      return;
    }
    int ex = 0;
    const double f = std::frexp(std::fabs(x), &ex);                // x = f 2^ex, f in [0.5, 1)
    std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));  // x = m 2^(ex-53)
    int shift = ex - 53 + 1075;
    while (shift < 0) {  // subnormals: the low bits are zero
      m >>= 1;
      ++shift;
    }
    std::vector<std::uint32_t> t;
    t.push_back(static_cast<std::uint32_t>(m));
    t.push_back(static_cast<std::uint32_t>(m >> 32));
    ShiftLeft(t, shift);
    AddSigned(t, std::signbit(x));
    m_NonZero = true;
  }

  // The exact sum rounded to nearest F, ties to even.
  template <class F>
  F Rounded() const {
    if (IsZero(m_Mag)) return (m_MinusZeros && !m_PlusZeros && !m_NonZero) ? -F(0) : F(0);
    const int L = BitLength(m_Mag);
    const int digits = std::numeric_limits<F>::digits;
    // The grid of F's subnormals, in our units: 2^(min_exponent - digits) = 2^(pos - 1075).
    const int posMin = std::numeric_limits<F>::min_exponent - digits + 1075;
    int pos = L - digits > posMin ? L - digits : posMin;
    // Below: the largest F not above |sum| (truncation), above: its successor.
    std::vector<std::uint32_t> t = m_Mag;
    ShiftRight(t, pos);
    std::uint64_t top = 0;
    for (int i = static_cast<int>(t.size()) - 1; i >= 0; --i) top = (top << 32) | t[i];
    const F below = std::ldexp(static_cast<F>(top), pos - 1075);
    F result;
    if (std::isinf(below)) {
      result = below;
    } else {
      const F above = std::nextafter(below, std::numeric_limits<F>::infinity());
      // Compare 2|sum| with below + above (both in units of 2^-1075).
      std::vector<std::uint32_t> twice = m_Mag;
      ShiftLeft(twice, 1);
      std::vector<std::uint32_t> mid = Units(below);
      std::vector<std::uint32_t> a = std::isinf(above) ? PowerOfTwo(std::numeric_limits<F>::max_exponent + 1075)
                                                       : Units(above);
      AddMag(mid, a);
      const int c = Compare(twice, mid);
      bool up = c > 0;
      if (c == 0) up = !EvenSignificand(below, above);
      result = up ? above : below;
    }
    return m_Negative ? -result : result;
  }

 private:
  static bool IsZero(const std::vector<std::uint32_t>& a) {
    for (std::uint32_t d : a)
      if (d) return false;
    return true;
  }
  static int BitLength(const std::vector<std::uint32_t>& a) {
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i)
      if (a[i]) {
        int b = 0;
        while ((a[i] >> b) > 1) ++b;
        return 32 * i + b + 1;
      }
    return 0;
  }
  static void Trim(std::vector<std::uint32_t>& a) {
    while (!a.empty() && a.back() == 0) a.pop_back();
  }
  static void ShiftLeft(std::vector<std::uint32_t>& a, int n) {
    a.insert(a.begin(), n / 32, 0u);
    for (n %= 32; n > 0; --n) {  // then one bit at a time: slow and obvious
      std::uint32_t carry = 0;
      for (auto& d : a) {
        const std::uint32_t next = d >> 31;
        d = (d << 1) | carry;
        carry = next;
      }
      if (carry) a.push_back(carry);
    }
  }
  static void ShiftRight(std::vector<std::uint32_t>& a, int n) {
    a.erase(a.begin(), a.begin() + std::min<size_t>(a.size(), n / 32));
    for (n %= 32; n > 0; --n) {
      for (size_t i = 0; i < a.size(); ++i)
        a[i] = (a[i] >> 1) | (i + 1 < a.size() ? (a[i + 1] & 1u) << 31 : 0u);
    }
    Trim(a);
  }
  static std::vector<std::uint32_t> PowerOfTwo(int n) {
    std::vector<std::uint32_t> a(n / 32 + 1, 0);
    a[n / 32] = 1u << (n % 32);
    return a;
  }
  template <class F>
  static std::vector<std::uint32_t> Units(F x) {
    BigSum b;
    b.Add(static_cast<double>(x));
    return b.m_Mag;
  }
  template <class F>
  static bool EvenSignificand(F x, F above) {
    // The last significand bit: x divided by its ulp is even (the largest finite value
    // has no finite successor: its ulp is the step below it).
    const F u = std::isinf(above) ? x - std::nextafter(x, F(0)) : above - x;
    const F k = x / u;
    return std::fmod(k, F(2)) == 0;
  }
  static int Compare(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
    Trim(a);
    Trim(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (int i = static_cast<int>(a.size()) - 1; i >= 0; --i)
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
  }
  static void AddMag(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() < b.size()) a.resize(b.size(), 0);
    std::uint64_t carry = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const std::uint64_t s = std::uint64_t(a[i]) + (i < b.size() ? b[i] : 0) + carry;
      a[i] = static_cast<std::uint32_t>(s);
      carry = s >> 32;
    }
    if (carry) a.push_back(static_cast<std::uint32_t>(carry));
  }
  // a -= b, a >= b.
  static void SubMag(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    std::int64_t borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      std::int64_t s = std::int64_t(a[i]) - (i < b.size() ? b[i] : 0) - borrow;
      borrow = s < 0;
      if (s < 0) s += std::int64_t(1) << 32;
      a[i] = static_cast<std::uint32_t>(s);
    }
    Trim(a);
  }
  void AddSigned(const std::vector<std::uint32_t>& t, bool negative) {
    if (negative == m_Negative || IsZero(m_Mag)) {
      if (IsZero(m_Mag)) m_Negative = negative;
      AddMag(m_Mag, t);
      return;
    }
    if (Compare(m_Mag, t) >= 0) {
      SubMag(m_Mag, t);
    } else {
      std::vector<std::uint32_t> r = t;
      SubMag(r, m_Mag);
      m_Mag = r;
      m_Negative = negative;
    }
  }

  std::vector<std::uint32_t> m_Mag;
  bool m_Negative = false;
  bool m_PlusZeros = false, m_MinusZeros = false, m_NonZero = false;
};

// The exact sum of finite terms, rounded to nearest double (the reference).
inline double ReferenceSum(const std::vector<double>& terms) {
  BigSum s;
  for (double x : terms) s.Add(x);
  return s.Rounded<double>();
}

}  // namespace dvtest

#endif  // DV_REPROSUM_REFERENCE_H
