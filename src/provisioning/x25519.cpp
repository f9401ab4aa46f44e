#include "provisioning/x25519.h"

#include <cstddef>

#include "base/secure_wipe.h"

namespace veltvpn {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs. Products need 128-bit
// accumulators; __extension__ keeps -Wpedantic quiet about the GNU type.
__extension__ typedef unsigned __int128 U128;

using Fe = std::array<std::uint64_t, 5>;

constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// One pass of carries; leaves every limb below 2^51 except limb 0, which may
// exceed it by 19 times the carry out of limb 4.
void Carry(Fe& h) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    h[i] += c;
    c = h[i] >> 51;
    h[i] &= kMask51;
  }
  h[0] += 19 * c;
}

// Bounds, per limb: Mul and Square take inputs below 2^54 and return limbs
// below 2^51 + 2^15; Add and Sub of such outputs stay below 2^53, so the
// ladder carries only inside Mul and Square.
Fe Add(const Fe& a, const Fe& b) {
  Fe h{};
  for (std::size_t i = 0; i < 5; ++i) {
    h[i] = a[i] + b[i];
  }
  return h;
}

// a - b + 2p: no limb goes negative while b's limbs stay below 2^52 - 38.
Fe Sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k2p0 = 2 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t k2pi = 2 * ((std::uint64_t{1} << 51) - 1);
  Fe h{};
  h[0] = a[0] + k2p0 - b[0];
  for (std::size_t i = 1; i < 5; ++i) {
    h[i] = a[i] + k2pi - b[i];
  }
  return h;
}

// Carries five 128-bit column sums into limbs. The carry out of limb 4 stays
// below 2^63 / 19 for inputs below 2^54, so folding it back fits in 64 bits.
Fe Reduce(std::array<U128, 5>& t) {
  Fe h{};
  t[1] += static_cast<std::uint64_t>(t[0] >> 51);
  h[0] = static_cast<std::uint64_t>(t[0]) & kMask51;
  t[2] += static_cast<std::uint64_t>(t[1] >> 51);
  h[1] = static_cast<std::uint64_t>(t[1]) & kMask51;
  t[3] += static_cast<std::uint64_t>(t[2] >> 51);
  h[2] = static_cast<std::uint64_t>(t[2]) & kMask51;
  t[4] += static_cast<std::uint64_t>(t[3] >> 51);
  h[3] = static_cast<std::uint64_t>(t[3]) & kMask51;
  const auto c = static_cast<std::uint64_t>(t[4] >> 51);
  h[4] = static_cast<std::uint64_t>(t[4]) & kMask51;
  h[0] += c * 19;
  h[1] += h[0] >> 51;
  h[0] &= kMask51;
  return h;
}

Fe Mul(const Fe& a, const Fe& b) {
  const std::uint64_t b1 = 19 * b[1];
  const std::uint64_t b2 = 19 * b[2];
  const std::uint64_t b3 = 19 * b[3];
  const std::uint64_t b4 = 19 * b[4];
  std::array<U128, 5> t{};
  t[0] = U128{a[0]} * b[0] + U128{a[1]} * b4 + U128{a[2]} * b3 + U128{a[3]} * b2 + U128{a[4]} * b1;
  t[1] =
      U128{a[0]} * b[1] + U128{a[1]} * b[0] + U128{a[2]} * b4 + U128{a[3]} * b3 + U128{a[4]} * b2;
  t[2] =
      U128{a[0]} * b[2] + U128{a[1]} * b[1] + U128{a[2]} * b[0] + U128{a[3]} * b4 + U128{a[4]} * b3;
  t[3] = U128{a[0]} * b[3] + U128{a[1]} * b[2] + U128{a[2]} * b[1] + U128{a[3]} * b[0] +
         U128{a[4]} * b4;
  t[4] = U128{a[0]} * b[4] + U128{a[1]} * b[3] + U128{a[2]} * b[2] + U128{a[3]} * b[1] +
         U128{a[4]} * b[0];
  return Reduce(t);
}

// The cross products of a square appear twice: 15 multiplications instead of 25.
Fe Square(const Fe& a) {
  const std::uint64_t d0 = 2 * a[0];
  const std::uint64_t d1 = 2 * a[1];
  const std::uint64_t d3 = 38 * a[3];
  const std::uint64_t a3 = 19 * a[3];
  const std::uint64_t a4 = 19 * a[4];
  const std::uint64_t d4 = 38 * a[4];
  std::array<U128, 5> t{};
  t[0] = U128{a[0]} * a[0] + U128{d1} * a4 + U128{a[2]} * d3;
  t[1] = U128{d0} * a[1] + U128{a[2]} * d4 + U128{a[3]} * a3;
  t[2] = U128{d0} * a[2] + U128{a[1]} * a[1] + U128{a[4]} * d3;
  t[3] = U128{d0} * a[3] + U128{d1} * a[2] + U128{a[4]} * a4;
  t[4] = U128{d0} * a[4] + U128{d1} * a[3] + U128{a[2]} * a[2];
  return Reduce(t);
}

// Squares n times.
Fe SquareTimes(Fe a, int n) {
  for (int i = 0; i < n; ++i) {
    a = Square(a);
  }
  return a;
}

Fe MulSmall(const Fe& a, std::uint32_t k) {
  std::array<U128, 5> t{};
  for (std::size_t i = 0; i < 5; ++i) {
    t[i] = U128{a[i]} * k;
  }
  return Reduce(t);
}

// a^(p-2) = a^(2^255 - 21) by the usual addition chain: 254 squarings and 11
// multiplications, the same sequence for every input.
Fe Invert(const Fe& a) {
  const Fe a2 = Square(a);
  const Fe a9 = Mul(SquareTimes(a2, 2), a);
  const Fe a11 = Mul(a9, a2);
  const Fe e5 = Mul(Square(a11), a9);              // a^(2^5 - 1)
  const Fe e10 = Mul(SquareTimes(e5, 5), e5);      // a^(2^10 - 1)
  const Fe e20 = Mul(SquareTimes(e10, 10), e10);   // a^(2^20 - 1)
  const Fe e40 = Mul(SquareTimes(e20, 20), e20);   // a^(2^40 - 1)
  const Fe e50 = Mul(SquareTimes(e40, 10), e10);   // a^(2^50 - 1)
  const Fe e100 = Mul(SquareTimes(e50, 50), e50);  // a^(2^100 - 1)
  const Fe e200 = Mul(SquareTimes(e100, 100), e100);
  const Fe e250 = Mul(SquareTimes(e200, 50), e50);
  return Mul(SquareTimes(e250, 5), a11);  // a^(2^255 - 32 + 11)
}

// Top bit ignored; values from p to 2^255 - 1 are accepted and reduce on their own.
Fe FromBytes(const X25519Key& s) {
  auto load64 = [&s](std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      v |= std::uint64_t{s[at + i]} << (8 * i);
    }
    return v;
  };
  const std::uint64_t w0 = load64(0);
  const std::uint64_t w1 = load64(8);
  const std::uint64_t w2 = load64(16);
  const std::uint64_t w3 = load64(24) & 0x7fffffffffffffffULL;
  Fe h{};
  h[0] = w0 & kMask51;
  h[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  h[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  h[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  h[4] = (w3 >> 12) & kMask51;
  return h;
}

X25519Key ToBytes(Fe h) {
  Carry(h);
  Carry(h);
  // q = 1 exactly when h >= p; then h - p = h + 19 - 2^255.
  std::uint64_t q = (h[0] + 19) >> 51;
  for (std::size_t i = 1; i < 5; ++i) {
    q = (h[i] + q) >> 51;
  }
  h[0] += 19 * q;
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    h[i] += c;
    c = h[i] >> 51;
    h[i] &= kMask51;
  }
  const std::uint64_t w0 = h[0] | (h[1] << 51);
  const std::uint64_t w1 = (h[1] >> 13) | (h[2] << 38);
  const std::uint64_t w2 = (h[2] >> 26) | (h[3] << 25);
  const std::uint64_t w3 = (h[3] >> 39) | (h[4] << 12);
  X25519Key out{};
  const std::array<std::uint64_t, 4> words{w0, w1, w2, w3};
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t i = 0; i < 8; ++i) {
      out[8 * w + i] = static_cast<std::uint8_t>(words[w] >> (8 * i));
    }
  }
  return out;
}

// Swaps a and b when swap is 1, by mask, with no branch on the bit.
void ConditionalSwap(Fe& a, Fe& b, std::uint64_t swap) {
  const std::uint64_t mask = 0 - swap;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::uint64_t t = mask & (a[i] ^ b[i]);
    a[i] ^= t;
    b[i] ^= t;
  }
}

}  // namespace

void ClampX25519Scalar(X25519Key& scalar) {
  scalar[0] &= 248;
  scalar[31] &= 127;
  scalar[31] |= 64;
}

X25519Key X25519(const X25519Key& scalar, const X25519Key& u) {
  X25519Key k = scalar;
  ClampX25519Scalar(k);
  const Fe x1 = FromBytes(u);
  Fe x2{1, 0, 0, 0, 0};
  Fe z2{};
  Fe x3 = x1;
  Fe z3{1, 0, 0, 0, 0};
  std::uint64_t swap = 0;
  for (std::size_t t = 255; t-- > 0;) {
    const std::uint64_t kt = (std::uint64_t{k[t >> 3]} >> (t & 7U)) & 1U;
    swap ^= kt;
    ConditionalSwap(x2, x3, swap);
    ConditionalSwap(z2, z3, swap);
    swap = kt;

    const Fe a = Add(x2, z2);
    const Fe aa = Square(a);
    const Fe b = Sub(x2, z2);
    const Fe bb = Square(b);
    const Fe e = Sub(aa, bb);
    const Fe c = Add(x3, z3);
    const Fe d = Sub(x3, z3);
    const Fe da = Mul(d, a);
    const Fe cb = Mul(c, b);
    x3 = Square(Add(da, cb));
    z3 = Mul(x1, Square(Sub(da, cb)));
    x2 = Mul(aa, bb);
    z2 = Mul(e, Add(aa, MulSmall(e, 121665)));
  }
  ConditionalSwap(x2, x3, swap);
  ConditionalSwap(z2, z3, swap);
  const X25519Key out = ToBytes(Mul(x2, Invert(z2)));

  SecureWipe(k.data(), k.size());
  SecureWipe(x2.data(), sizeof(x2));
  SecureWipe(z2.data(), sizeof(z2));
  SecureWipe(x3.data(), sizeof(x3));
  SecureWipe(z3.data(), sizeof(z3));
  return out;
}

X25519Key X25519Base(const X25519Key& scalar) {
  X25519Key base{};
  base[0] = 9;
  return X25519(scalar, base);
}

}  // namespace veltvpn
