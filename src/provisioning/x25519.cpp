#include "provisioning/x25519.h"

#include <cstddef>

#include "provisioning/secure_wipe.h"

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

Fe Add(const Fe& a, const Fe& b) {
  Fe h{};
  for (std::size_t i = 0; i < 5; ++i) {
    h[i] = a[i] + b[i];
  }
  Carry(h);
  return h;
}

// a - b + 4p keeps every limb non-negative for carried inputs (limbs < 2^52).
Fe Sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t k4p0 = 4 * ((std::uint64_t{1} << 51) - 19);
  constexpr std::uint64_t k4pi = 4 * ((std::uint64_t{1} << 51) - 1);
  Fe h{};
  h[0] = a[0] + k4p0 - b[0];
  for (std::size_t i = 1; i < 5; ++i) {
    h[i] = a[i] + k4pi - b[i];
  }
  Carry(h);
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
  Fe h{};
  U128 c = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    t[i] += c;
    h[i] = static_cast<std::uint64_t>(t[i]) & kMask51;
    c = t[i] >> 51;
  }
  // The carry out of limb 4 is below 2^62; folding it in 128 bits leaves limb 1
  // at most 2^15 above 51 bits, which every caller tolerates.
  const U128 folded = U128{h[0]} + c * 19;
  h[0] = static_cast<std::uint64_t>(folded) & kMask51;
  h[1] += static_cast<std::uint64_t>(folded >> 51);
  return h;
}

Fe Square(const Fe& a) { return Mul(a, a); }

Fe MulSmall(const Fe& a, std::uint32_t k) {
  Fe h{};
  U128 c = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const U128 t = U128{a[i]} * k + c;
    h[i] = static_cast<std::uint64_t>(t) & kMask51;
    c = t >> 51;
  }
  h[0] += static_cast<std::uint64_t>(c) * 19;
  Carry(h);
  return h;
}

// a^(p-2) by square-and-multiply over the public exponent 2^255 - 21.
Fe Invert(const Fe& a) {
  Fe r{1, 0, 0, 0, 0};
  for (int bit = 254; bit >= 0; --bit) {
    r = Square(r);
    if (bit != 2 && bit != 4) {
      r = Mul(r, a);
    }
  }
  return r;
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
