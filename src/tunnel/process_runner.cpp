/*
 * Runs a child process through the platform layer and turns its captured output from UTF-8 into
 * UTF-16. The decoder walks the bytes once, checking each sequence against the limits its lead
 * byte sets, and puts a replacement character where a sequence is broken or cut off, so bad output
 * never makes the run itself fail.
 */
#include "tunnel/process_runner.h"

#include "platform/process.h"

namespace veltvpn {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The number of bytes a well-formed sequence led by `lead` takes, and the range
// its second byte must fall in (Unicode table 3-7); 0 for a byte that leads nothing.
int SequenceLength(unsigned char lead, unsigned char& low, unsigned char& high) {
  // The default range is that of an ordinary continuation byte. E0 and F0 raise the lower bound to
  // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
  // stay within U+10FFFF.
  low = 0x80;
  high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead == 0xE0) {
    low = 0xA0;
    return 3;
  }
  if (lead == 0xED) {
    high = 0x9F;
    return 3;
  }
  if (lead >= 0xE1 && lead <= 0xEF) return 3;
  if (lead == 0xF0) {
    low = 0x90;
    return 4;
  }
  if (lead == 0xF4) {
    high = 0x8F;
    return 4;
  }
  if (lead >= 0xF1 && lead <= 0xF3) return 4;
  return 0;
}

void AppendCodePoint(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  // U+1F600 leaves F600 here: its top ten bits, 3D, give D83D and its low ten bits, 200, give
  // DE00.
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

}  // namespace

// Each maximal ill-formed subpart becomes one U+FFFD, as the platform decoder does.
std::u16string ReadPipeToText(const std::string& pipeBytes) {
  std::u16string out;
  out.reserve(pipeBytes.size());
  std::size_t i = 0;
  while (i < pipeBytes.size()) {
    const auto lead = static_cast<unsigned char>(pipeBytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    unsigned char low = 0;
    unsigned char high = 0;
    const int length = SequenceLength(lead, low, high);
    if (length == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead. For length 3 it is 0F, so E2 82 AC starts from
    // 2 and grows to 82 and then 20AC.
    char32_t cp = lead & (0xFF >> (length + 1));
    std::size_t taken = 1;
    bool complete = true;
    for (int k = 1; k < length; ++k) {
      if (i + taken >= pipeBytes.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(pipeBytes[i + taken]);
      const bool inRange = k == 1 ? (b >= low && b <= high) : IsContinuation(b);
      if (!inRange) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      ++taken;
    }
    if (complete) {
      AppendCodePoint(out, cp);
    } else {
      out.push_back(kReplacement);
    }
    // A byte that broke the sequence is not in the count, so it is read again as a possible lead:
    // E2 82 41 gives U+FFFD and then the letter A.
    i += taken;
  }
  return out;
}

bool RunProcessCaptured(const std::u16string& programPath, const std::u16string& arguments,
                        std::uint32_t& exitCode, std::u16string& stdoutText,
                        std::u16string& stderrText) {
  exitCode = 0;
  stdoutText.clear();
  stderrText.clear();
  const std::u16string commandLine = u"\"" + programPath + u"\" " + arguments;
  std::uint32_t code = 0;
  std::string outBytes;
  std::string errBytes;
  // False only means that the child was not run; one that ran and failed gives true with its own
  // exit code.
  if (!platform::Process().RunCaptured(commandLine, code, outBytes, errBytes)) {
    return false;
  }
  exitCode = code;
  stdoutText = ReadPipeToText(outBytes);
  stderrText = ReadPipeToText(errBytes);
  return true;
}

}  // namespace veltvpn
