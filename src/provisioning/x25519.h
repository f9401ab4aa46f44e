#pragma once

#include <array>
#include <cstdint>

namespace veltvpn {

using X25519Key = std::array<std::uint8_t, 32>;

// The X25519 function of RFC 7748: the scalar is clamped here, the u-coordinate
// has its top bit ignored and may be non-canonical. Runs in constant time with
// respect to the scalar and the point.
X25519Key X25519(const X25519Key& scalar, const X25519Key& u);

// X25519 with the base point u = 9.
X25519Key X25519Base(const X25519Key& scalar);

// Clears bits 0-2 and 255, sets bit 254.
void ClampX25519Scalar(X25519Key& scalar);

}  // namespace veltvpn
