/*
 * Converts paths between the core's UTF-16 and the raw bytes Linux uses for file names, and turns
 * errno values into Win32 codes. ToNativePath encodes unit by unit and gives up on input with no
 * byte form, while FromNativeName cannot fail, because a byte that starts no well-formed sequence
 * is escaped by itself. The strictness of DecodeOne is what makes the trip from kernel bytes and
 * back exact.
 */
#include <cerrno>
#include <cstdint>

#include "platform/linux/native_path.h"

namespace veltvpn::platform {
namespace {

// Added to a raw byte of 0x80 or more, this gives its escape unit: 0xFF becomes 0xDCFF. Bytes
// below 0x80 decode as ASCII and are not escaped.
constexpr char32_t kEscapeBase = 0xDC00;

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendUtf16(char32_t cp, std::u16string& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // Code points from 0x10000 up need a surrogate pair: U+1F600 leaves v = 0xF600, which splits
    // into 0xD83D and 0xDE00.
    const char32_t v = cp - 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  }
}

// Length of the well-formed UTF-8 sequence at `pos`, 0 when it is not one.
std::size_t DecodeOne(const std::string& s, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1FU;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0FU;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07U;
    min = 0x10000;
  } else {
    return 0;
  }
  if (pos + len > s.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  // Overlong forms, values past U+10FFFF and encoded surrogates are refused. C0 AF yields 0x2F,
  // below the minimum of 0x80; accepting it would turn two bytes into the single byte 2F on the
  // way back.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

bool ToNativePath(const std::u16string& path, std::string& out) {
  out.clear();
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char32_t c = path[i];
    if (c == 0) {
      return false;  // the kernel would cut the name short here
    }
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it; the extra ++i below consumes
      // the pair together.
      if (i + 1 >= path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) {
        return false;
      }
      AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (path[i + 1] - 0xDC00U), out);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      // A low surrogate gets here only when it is not the second half of a pair, so it is an
      // escape and goes out as one raw byte: 0xDC80 becomes 0x80.
      out.push_back(static_cast<char>(c - kEscapeBase));
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    } else {
      AppendUtf8(c, out);
    }
  }
  return true;
}

std::u16string FromNativeName(const std::string& name) {
  std::u16string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    char32_t cp = 0;
    const std::size_t len = DecodeOne(name, pos, cp);
    if (len == 0) {
      // Just one byte is escaped before decoding resumes, so valid characters after a stray byte
      // are still found.
      out.push_back(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(name[pos])));
      ++pos;
    } else {
      AppendUtf16(cp, out);
      pos += len;
    }
  }
  return out;
}

std::uint32_t Win32CodeFromErrno(int err) {
  switch (err) {
    case 0:
      return 0;
    case EEXIST:
      return 183;  // ERROR_ALREADY_EXISTS
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;  // ERROR_ACCESS_DENIED
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ELOOP:
      return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

}  // namespace veltvpn::platform
