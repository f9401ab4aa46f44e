#pragma once

#include <cstddef>
#include <string>

namespace veltvpn {

// Zeroes memory through a volatile pointer so the stores survive even when the
// buffer is dead afterwards (a plain memset there may be removed as a dead store).
inline void SecureWipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    p[i] = 0;
  }
}

// Wipes the characters, then empties the string.
inline void SecureWipe(std::string& text) {
  if (!text.empty()) {
    SecureWipe(text.data(), text.size());
  }
  text.clear();
}

}  // namespace veltvpn
