/*
 * Reads the end of the service log and returns its last lines as a JSON array. The file is read in
 * blocks from the back until enough line feeds are counted, then the kept bytes are put in order,
 * split into lines and converted to UTF-8 one by one. An unreadable or empty log gives an empty
 * array.
 */
#include "ipc/log_tail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "platform/file_range.h"

namespace veltvpn {
namespace {

constexpr std::int32_t kMinLines = 1;
constexpr std::int32_t kMaxLines = 2000;
constexpr std::uint32_t kBlockBytes = 65536;

// Length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t ValidSequenceLength(const std::string& text, std::size_t i) {
  // The lead byte sets the length and the first payload bits. E2 82 AC starts with 2, then becomes
  // 0x82 and finally 0x20AC. C0 and C1 are left out because they could only begin overlong forms.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead >= 0xC2U && lead <= 0xDFU) {
    length = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0U && lead <= 0xEFU) {
    length = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xF0U && lead <= 0xF4U) {
    length = 4;
    cp = lead & 0x07U;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0U) != 0x80U) {
      return 0;
    }
    cp = (cp << 6U) | (next & 0x3FU);
  }
  // Two-byte forms need no check here, since a lead of C2 or more already gives at least 0x80.
  const bool overlong = (length == 3 && cp < 0x800U) || (length == 4 && cp < 0x10000U);
  const bool surrogate = cp >= 0xD800U && cp <= 0xDFFFU;
  if (overlong || surrogate || cp > 0x10FFFFU) {
    return 0;
  }
  return length;
}

// The bytes from the start of the first kept line to the end of the file, or
// false when the file cannot be read.
bool ReadTailLines(const std::u16string& path, std::int32_t limit, std::string& tail) {
  tail.clear();
  std::uint64_t size = 0;
  if (!platform::FileRange().FileSize(path, size)) {
    return false;
  }
  std::vector<std::string> blocks;  // last block first
  std::uint64_t pos = size;
  std::int32_t lineFeeds = 0;
  std::size_t keepFrom = 0;  // offset into the first block read last
  bool found = false;
  while (pos > 0 && !found) {
    // The block nearest the start of the file may be shorter: 150000 bytes are read as 65536,
    // 65536 and 18928.
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockBytes, pos));
    pos -= length;
    std::string block;
    // A short read means the file no longer matches the size taken above, so the offsets cannot be
    // relied on and the whole attempt ends.
    if (!platform::FileRange().ReadRange(path, pos, length, block) || block.size() != length) {
      return false;
    }
    for (std::size_t i = block.size(); i-- > 0;) {
      // The line feed that ends the file closes the last line; it starts none.
      if (block[i] != '\n' || pos + i == size - 1) {
        continue;
      }
      // With limit 2 and "a\nb\nc\n", the feed at 5 is skipped, the one at 3 counts 1 and the one
      // at 1 counts 2, so the text is kept from offset 2: "b\nc\n".
      if (++lineFeeds == limit) {
        keepFrom = i + 1;
        found = true;
        break;
      }
    }
    blocks.push_back(std::move(block));
  }
  // Blocks were collected from the back, so they are joined in reverse. Only the block read last
  // can hold the cut.
  for (std::size_t b = blocks.size(); b-- > 0;) {
    if (b == blocks.size() - 1 && found) {
      tail.append(blocks[b], keepFrom, std::string::npos);
    } else {
      tail += blocks[b];
    }
  }
  return true;
}

void AppendEntry(std::string& out, const std::string& line) {
  out += "{\"ts\":\"\",\"level\":\"INFO\",\"msg\":";
  out += JsonQuote(LogLineToUtf8(line));
  out += '}';
}

}  // namespace

std::string LogLineToUtf8(const std::string& line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x80U) {
      out.push_back(line[i]);
      ++i;
      continue;
    }
    const std::size_t length = ValidSequenceLength(line, i);
    if (length > 0) {
      out.append(line, i, length);
      i += length;
      continue;
    }
    // Just one byte is consumed, so a valid sequence right after a stray byte is still recognized.
    AppendUtf8(out, byte);
    ++i;
  }
  return out;
}

std::string BuildRecentLogsJson(std::int32_t limit) {
  // The lower bound matters: with a limit of 0 the line feed count would never match and the whole
  // file would be read.
  limit = std::clamp(limit, kMinLines, kMaxLines);
  std::string tail;
  if (!ReadTailLines(GetServiceLogPath(), limit, tail) || tail.empty()) {
    return "[]";
  }
  // Otherwise the split below would add an empty entry after the last line. Empty lines inside the
  // log do become entries.
  if (tail.back() == '\n') {
    tail.pop_back();
  }
  std::string out = "[";
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t end = tail.find('\n', start);
    std::string line =
        tail.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!first) {
      out += ',';
    }
    first = false;
    AppendEntry(out, line);
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  out += ']';
  return out;
}

}  // namespace veltvpn
