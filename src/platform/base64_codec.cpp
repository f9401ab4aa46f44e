#include "platform/base64_codec.h"

#include <array>
#include <bit>
#include <cstring>

namespace veltvpn::platform {
namespace {

constexpr int kWhite = -1;
constexpr int kPad = -2;
constexpr int kInvalid = -3;

// Key texts pass through here, so neither direction indexes a table with a
// secret value: characters are computed and classified with masks. Arithmetic
// right shifts of negative ints give all-ones masks.
// Sixteen characters or symbol values at once. Byte lane 0 is the lowest byte of
// the first word, as on every target we build for.
static_assert(std::endian::native == std::endian::little);
using ULanes __attribute__((vector_size(16))) = std::uint8_t;
using Lanes __attribute__((vector_size(16))) = std::int8_t;
using U16Lanes __attribute__((vector_size(16))) = std::uint16_t;
using U32Lanes __attribute__((vector_size(16))) = std::uint32_t;
using U64Lanes __attribute__((vector_size(16))) = std::uint64_t;
constexpr std::size_t kLanes = 16;

// Characters of sixteen symbol values (each below 64).
ULanes EncodeSymbols(ULanes values) {
  const Lanes v = std::bit_cast<Lanes>(values);
  // 'A' for 0..25, then the distance to 'a', '0', '+' and '/' in turn.
  const Lanes offset = 'A' + ((v > 25) & 6) - ((v > 51) & 75) - ((v > 61) & 15) + ((v > 62) & 3);
  return values + std::bit_cast<ULanes>(offset);
}

// Two 48-bit words (six bytes each, the first byte highest) split into their
// sixteen 6-bit symbol values, in order, one per byte lane: the groups of three
// bytes go to 32-bit lanes, their halves to 16-bit lanes, their quarters to bytes.
ULanes SymbolValuesOf(U64Lanes words) {
  const U64Lanes groups = ((words >> 24) & 0xFFFFFFU) | ((words & 0xFFFFFFU) << 32);
  const U64Lanes halves =
      ((groups >> 12) & 0x00000FFF00000FFFU) | ((groups & 0x00000FFF00000FFFU) << 16);
  const U64Lanes values =
      ((halves >> 6) & 0x003F003F003F003FU) | ((halves & 0x003F003F003F003FU) << 8);
  return std::bit_cast<ULanes>(values);
}

// The reverse of SymbolValuesOf: sixteen symbol values packed into two 48-bit
// words. Lanes holding more than six bits spoil their neighbours.
U64Lanes WordsOfSymbolValues(ULanes values) {
  const U16Lanes pairs = std::bit_cast<U16Lanes>(values);
  const U16Lanes halves = ((pairs & 0xFFU) << 6) | (pairs >> 8);
  const U32Lanes quads = std::bit_cast<U32Lanes>(halves);
  const U32Lanes groups = ((quads & 0xFFFFU) << 12) | (quads >> 16);
  const U64Lanes words = std::bit_cast<U64Lanes>(groups);
  return ((words & 0xFFFFFFU) << 24) | (words >> 32);
}

struct SymbolLanes {
  ULanes values;
  Lanes valid;  // all ones where the character is a symbol
};

SymbolLanes SymbolValues(Lanes c) {
  const Lanes upper = (c >= 'A') & (c <= 'Z');
  const Lanes lower = (c >= 'a') & (c <= 'z');
  const Lanes digit = (c >= '0') & (c <= '9');
  const Lanes plus = c == '+';
  const Lanes slash = c == '/';
  // 'A' -> 0, 'a' -> 26, '0' -> 52, '+' -> 62, '/' -> 63, all in 8-bit lanes.
  const Lanes shift = (upper & -65) | (lower & -71) | (digit & 4) | (plus & 19) | (slash & 16);
  return {std::bit_cast<ULanes>(c) + std::bit_cast<ULanes>(shift),
          upper | lower | digit | plus | slash};
}

std::uint64_t LoadBigEndian64(const void* p) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap64(word);
}

void StoreBigEndian64(void* p, std::uint64_t word) {
  const std::uint64_t swapped = __builtin_bswap64(word);
  std::memcpy(p, &swapped, sizeof swapped);
}

// All ones when lo <= c <= hi, else zero.
int InRange(int c, int lo, int hi) { return ((lo - 1 - c) & (c - hi - 1)) >> 8; }

int Classify(char ch) {
  const int c = static_cast<unsigned char>(ch);
  int v = -1;
  v += InRange(c, 'A', 'Z') & (c - 'A' + 1);
  v += InRange(c, 'a', 'z') & (c - 'a' + 27);
  v += InRange(c, '0', '9') & (c - '0' + 53);
  v += InRange(c, '+', '+') & 63;
  v += InRange(c, '/', '/') & 64;
  if (v >= 0) {
    return v;
  }
  // Only characters outside the alphabet reach this point.
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
    return kWhite;
  }
  return c == '=' ? kPad : kInvalid;
}

// Symbol values of the first n (at most 16) characters into values; returns how
// many characters at the start are alphabet symbols. The same masks as Classify,
// lane by lane, so no table is indexed and no branch taken per character.
std::size_t SymbolRun(const char* text, std::size_t n, std::uint8_t* values) {
  Lanes c;
  if (n == kLanes) {
    std::memcpy(&c, text, kLanes);
  } else {
    std::array<char, kLanes> block{};
    std::memcpy(block.data(), text, n);
    std::memcpy(&c, block.data(), kLanes);
  }
  const SymbolLanes symbols = SymbolValues(c);
  std::memcpy(values, &symbols.values, kLanes);
  std::array<std::uint64_t, 2> halves{};
  std::memcpy(halves.data(), &symbols.valid, kLanes);
  // Lane 0 is the lowest byte; a symbol lane is all ones. Lanes past n are zero.
  const auto low = static_cast<std::size_t>(std::countr_one(halves[0])) / 8;
  const std::size_t run =
      low < 8 ? low : 8 + static_cast<std::size_t>(std::countr_one(halves[1])) / 8;
  return run < n ? run : n;
}

// Reads the text once: symbol values go to sink in order, and the layout of
// white space and padding is checked on the way. False when the text is not
// well formed; decoded is then left alone.
template <class Sink>
bool Walk(const char* text, std::size_t length, Sink& sink, std::size_t& decoded) {
  std::array<std::uint8_t, kLanes> values{};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t i = 0;
  while (i < length) {
    if (pads == 0) {
      const std::size_t n = length - i < kLanes ? length - i : kLanes;
      const std::size_t run = SymbolRun(text + i, n, values.data());
      sink(values.data(), run);
      symbols += run;
      i += run;
      if (run == n) {
        continue;
      }
    }
    // A character outside the alphabet, or any character after padding.
    const int v = Classify(text[i++]);
    if (v == kWhite) {
      continue;
    }
    if (v != kPad) {
      return false;  // not in the alphabet, or a symbol after padding
    }
    // "xx==" or "xxx=" only: padding can start after two or three symbols of a group.
    const std::size_t inGroup = symbols % 4;
    if (pads == 0 && inGroup < 2) {
      return false;
    }
    ++pads;
    if ((inGroup + pads) > 4) {
      return false;
    }
  }
  const std::size_t tail = symbols % 4;
  if (tail == 1) {
    return false;
  }
  if (pads != 0 && tail + pads != 4) {
    return false;
  }
  decoded = (symbols / 4) * 3 + (tail == 0 ? 0 : tail - 1);
  return true;
}

struct CountOnly {
  void operator()(const std::uint8_t* /*values*/, std::size_t /*count*/) const {}
};

// Packs symbol values into bytes; writes exactly the decoded size. The state is
// worked on in locals: a store through a byte pointer could alias the members.
struct Writer {
  std::uint8_t* out = nullptr;
  std::size_t written = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  void operator()(const std::uint8_t* values, std::size_t count) {
    std::uint8_t* const o = out;
    std::size_t w = written;
    std::uint32_t a = acc;
    int b = bits;
    std::size_t k = 0;
    // Whole groups of four symbols while the output is on a group boundary.
    if (b == 0) {
      for (; k + 4 <= count; k += 4) {
        const std::uint32_t group = (std::uint32_t{values[k]} << 18) |
                                    (std::uint32_t{values[k + 1]} << 12) |
                                    (std::uint32_t{values[k + 2]} << 6) | values[k + 3];
        o[w] = static_cast<std::uint8_t>(group >> 16);
        o[w + 1] = static_cast<std::uint8_t>(group >> 8);
        o[w + 2] = static_cast<std::uint8_t>(group);
        w += 3;
      }
    }
    for (; k < count; ++k) {
      a = ((a << 6) | values[k]) & 0xFFFFFFU;
      b += 6;
      if (b >= 8) {
        b -= 8;
        o[w++] = static_cast<std::uint8_t>(a >> b);
      }
    }
    written = w;
    acc = a;
    bits = b;
  }
};

// The barrier keeps the compiler from dropping a store to memory it sees unused.
void Wipe(std::uint8_t* data, std::size_t size) {
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

// Twelve bytes make sixteen symbols.
constexpr std::size_t kBlockBytes = 12;

std::uint64_t Load48(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < 6; ++k) {
    word = (word << 8) | bytes[k];
  }
  return word;
}

void EncodeBlock(const std::uint8_t* bytes, char* out) {
  const ULanes symbols = EncodeSymbols(SymbolValuesOf(U64Lanes{Load48(bytes), Load48(bytes + 6)}));
  std::memcpy(out, &symbols, kLanes);
}

// A text this short decodes to at most kSmallBytes: it is read once, into a
// buffer on the stack, and copied out only when the whole result fits.
constexpr std::size_t kSmallBytes = 64;
constexpr std::size_t kSmallText = (kSmallBytes * 4) / 3;

// Whole groups of symbols, then at most two '=' closing the last one: the form
// of every key text. Its symbol values go to values (which has kLanes to spare);
// any other text is left to the general walk.
bool CanonicalValues(const char* text, std::size_t length, std::uint8_t* values,
                     std::size_t& symbols) {
  if (length == 0 || length % 4 != 0) {
    return false;
  }
  std::size_t pads = 0;
  if (text[length - 1] == '=') {
    pads = text[length - 2] == '=' ? 2 : 1;
  }
  const std::size_t n = length - pads;
  for (std::size_t i = 0; i < n; i += kLanes) {
    const std::size_t take = n - i < kLanes ? n - i : kLanes;
    if (SymbolRun(text + i, take, values + i) != take) {
      return false;
    }
  }
  symbols = n;
  return true;
}

std::size_t DecodedBytes(std::size_t symbols) {
  const std::size_t tail = symbols % 4;
  return (symbols / 4) * 3 + (tail == 0 ? 0 : tail - 1);
}

}  // namespace

std::size_t Base64TextLength(std::size_t count) { return ((count + 2) / 3) * 4; }

void Base64EncodeInto(const std::uint8_t* data, std::size_t count, char* out) {
  if (count == kBase64KeyBytes) {
    Base64EncodeKey(data, out);
    return;
  }
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + kBlockBytes <= count; i += kBlockBytes) {
    EncodeBlock(data + i, out + o);
    o += kLanes;
  }
  const std::size_t rest = count - i;
  if (rest == 0) {
    return;
  }
  // The last bytes go through the same block, zero-filled: the symbols of a
  // partial group come out right, the padding replaces those of missing bytes.
  std::array<std::uint8_t, kBlockBytes> last{};
  std::memcpy(last.data(), data + i, rest);
  std::array<char, kLanes> symbols{};
  EncodeBlock(last.data(), symbols.data());
  const std::size_t partial = rest % 3;
  const std::size_t used = (rest / 3) * 4 + (partial == 0 ? 0 : partial + 1);
  std::memcpy(out + o, symbols.data(), used);
  o += used;
  for (std::size_t k = partial == 0 ? 3 : partial; k < 3; ++k) {
    out[o++] = '=';
  }
  Wipe(last.data(), last.size());
  Wipe(reinterpret_cast<std::uint8_t*>(symbols.data()), symbols.size());
}

// Three blocks of sixteen characters: bytes 0-11, 12-23 and 21-31. The last
// block starts four characters early, so that every load stays inside the key and
// every store inside the text; its overlap rewrites the same four characters.
// Its final lane is the padding.
constexpr ULanes kAllButLastLane = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
constexpr std::size_t kLastBlockText = kBase64KeyTextLength - kLanes;

void Base64EncodeKey(const std::uint8_t* key, char* text) {
  const U64Lanes first{LoadBigEndian64(key) >> 16, LoadBigEndian64(key + 6) >> 16};
  const U64Lanes second{LoadBigEndian64(key + 12) >> 16, LoadBigEndian64(key + 18) >> 16};
  // Bytes 27-31 and a zero: the zero's symbols are replaced by the padding.
  const U64Lanes third{LoadBigEndian64(key + 21) >> 16, (LoadBigEndian64(key + 24) << 24) >> 16};
  const ULanes a = EncodeSymbols(SymbolValuesOf(first));
  const ULanes b = EncodeSymbols(SymbolValuesOf(second));
  const ULanes c = (EncodeSymbols(SymbolValuesOf(third)) & kAllButLastLane) |
                   (~kAllButLastLane & static_cast<std::uint8_t>('='));
  std::memcpy(text, &a, kLanes);
  std::memcpy(text + kLanes, &b, kLanes);
  std::memcpy(text + kLastBlockText, &c, kLanes);
}

bool Base64DecodeKey(const char* text, std::uint8_t* key) {
  Lanes chars[3];
  std::memcpy(&chars[0], text, kLanes);
  std::memcpy(&chars[1], text + kLanes, kLanes);
  std::memcpy(&chars[2], text + kLastBlockText, kLanes);
  const SymbolLanes a = SymbolValues(chars[0]);
  const SymbolLanes b = SymbolValues(chars[1]);
  const SymbolLanes c = SymbolValues(chars[2]);
  const Lanes last = std::bit_cast<Lanes>(~kAllButLastLane);
  const Lanes lastValid = (c.valid & ~last) | ((chars[2] == '=') & last);
  const U64Lanes valid = std::bit_cast<U64Lanes>(a.valid & b.valid & lastValid);

  const U64Lanes wa = WordsOfSymbolValues(a.values);
  const U64Lanes wb = WordsOfSymbolValues(b.values);
  const U64Lanes wc = WordsOfSymbolValues(c.values & kAllButLastLane);
  // The six 48-bit words hold bytes 0-5, 6-11, 12-17, 18-23, 21-26 and 27-32
  // (byte 32 is made of the last symbol's spare bits, which are dropped).
  const std::uint64_t words[4] = {
      (wa[0] << 16) | (wa[1] >> 32),
      (wa[1] << 32) | (wb[0] >> 16),
      (wb[0] << 48) | wb[1],
      (wc[0] << 40) | (wc[1] >> 8),
  };
  // All ones when every lane is right, else zero, without a comparison.
  const std::uint64_t bad = ~(valid[0] & valid[1]);
  const std::uint64_t keep = ((bad | (0 - bad)) >> 63) - 1;
  for (std::size_t k = 0; k < 4; ++k) {
    std::uint8_t* const at = key + k * sizeof(std::uint64_t);
    StoreBigEndian64(at, (words[k] & keep) | (LoadBigEndian64(at) & ~keep));
  }
  return (keep & 1U) != 0;
}

Base64DecodeResult Base64DecodeInto(const char* text, std::size_t length, std::uint8_t* out,
                                    std::size_t capacity, std::size_t& decoded) {
  std::size_t size = 0;
  if (out == nullptr && length <= kSmallText) {
    std::array<std::uint8_t, kSmallText + kLanes> values{};
    std::size_t symbols = 0;
    const bool canonical = CanonicalValues(text, length, values.data(), symbols);
    Wipe(values.data(), values.size());
    if (canonical) {
      decoded = DecodedBytes(symbols);
      return Base64DecodeResult::kOk;
    }
  }
  if (out == nullptr) {
    CountOnly count;
    if (!Walk(text, length, count, size)) {
      return Base64DecodeResult::kMalformed;
    }
    decoded = size;
    return Base64DecodeResult::kOk;
  }
  if (length <= kSmallText) {
    std::array<std::uint8_t, kSmallText + kLanes> values{};
    std::size_t symbols = 0;
    if (CanonicalValues(text, length, values.data(), symbols)) {
      decoded = DecodedBytes(symbols);
      Base64DecodeResult result = Base64DecodeResult::kBufferTooSmall;
      if (decoded <= capacity) {
        Writer writer;
        writer.out = out;
        writer(values.data(), symbols);
        result = Base64DecodeResult::kOk;
      }
      Wipe(values.data(), values.size());
      return result;
    }
    std::array<std::uint8_t, kSmallBytes> small{};
    Writer writer;
    writer.out = small.data();
    const bool wellFormed = Walk(text, length, writer, size);
    Base64DecodeResult result = Base64DecodeResult::kMalformed;
    if (wellFormed) {
      decoded = size;
      result = Base64DecodeResult::kBufferTooSmall;
      if (size <= capacity) {
        std::memcpy(out, small.data(), size);
        result = Base64DecodeResult::kOk;
      }
    }
    Wipe(small.data(), writer.written);
    return result;
  }
  CountOnly count;
  if (!Walk(text, length, count, size)) {
    return Base64DecodeResult::kMalformed;
  }
  decoded = size;
  if (size > capacity) {
    return Base64DecodeResult::kBufferTooSmall;
  }
  Writer writer;
  writer.out = out;
  Walk(text, length, writer, size);
  return Base64DecodeResult::kOk;
}

}  // namespace veltvpn::platform
