#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace veltvpn {

// Zeroes memory so the stores survive even when the buffer is dead afterwards:
// the empty asm that may read the memory keeps the memset from being removed as
// a dead store, and costs nothing like a byte-by-byte volatile loop.
inline void SecureWipe(void* data, std::size_t size) {
  if (size == 0) {
    return;
  }
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Wipes the characters, then empties the string.
inline void SecureWipe(std::string& text) {
  if (!text.empty()) {
    SecureWipe(text.data(), text.size());
  }
  text.clear();
}

}  // namespace veltvpn
