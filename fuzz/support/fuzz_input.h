#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltvpn::fuzz {

// Splits one fuzz input into fields: single bytes and length-prefixed pieces
// from the front, the rest as the last field. Reading past the end gives zeros
// and empty pieces, so every input is usable.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : std::uint8_t{0}; }

  // A piece whose length is the next byte, capped at what is left.
  std::string Piece() {
    std::size_t length = Byte();
    if (length > size_ - pos_) {
      length = size_ - pos_;
    }
    std::string piece(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return piece;
  }

  std::string Rest() {
    std::string rest(reinterpret_cast<const char*>(data_ + pos_), size_ - pos_);
    pos_ = size_;
    return rest;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

inline std::string AsBytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// Pairs of bytes as little-endian UTF-16 code units; an odd last byte is dropped.
inline std::u16string AsUtf16(const std::string& bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return text;
}

}  // namespace veltvpn::fuzz
