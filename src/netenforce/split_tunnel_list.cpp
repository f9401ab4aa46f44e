/*
 * Loads the split-tunnel list of domains and addresses. The protected file comes first; failing
 * that, a plain seed beside the executable is parsed and also written to the protected file, so
 * later loads find it there. Both sources go through ParseSplitTunnelList, and source tells the
 * caller which one was used.
 */
#include "netenforce/split_tunnel_list.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/file_helpers.h"
#include "base/protected_file.h"
#include "base/text.h"
#include "config/paths.h"
#include "platform/fs.h"
#include "platform/process_info.h"

namespace veltvpn {
namespace {

constexpr char16_t kProtectedListDescription[] = u"VELTVPN runtime";

enum class Section { kNone, kDomains, kIps };

// std::unique drops only neighbours that are equal, hence the sort before it. The comparison is
// exact, so spellings that differ in case both stay.
void SortUnique(std::vector<std::u16string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// The protected content is the list text as UTF-16LE, with no mark or terminator,
// so files written by the Windows build read the same everywhere.
std::string ToUtf16LeBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t c : text) {
    // Low byte first, whatever the machine's own order: 0x0041 is written as 41 00.
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
  }
  return bytes;
}

std::u16string FromUtf16LeBytes(const std::string& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // An odd byte at the end is ignored, so 5 bytes give 2 characters.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // Goes through an unsigned type because a plain char may be signed, and a byte such as 0xE9
    // would then spread ones into the high half.
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    text.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return text;
}

}  // namespace

std::u16string TrimBlanksW(const std::u16string& text) { return TrimAsciiWhitespace(text); }

// Section headers may come in any order and repeat; lines before the first header are dropped.
// Entries are taken as written, without a check that they are valid names or addresses.
SplitTunnelRuntimeConfig ParseSplitTunnelList(const std::u16string& text) {
  SplitTunnelRuntimeConfig config;
  Section section = Section::kNone;
  std::size_t start = 0;
  // The equal case lets the text end with or without a newline. For a text of 3 characters with
  // its newline at 1, the lines are 0 to 1 and 2 to 3, then start is 4 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(u'\n', start);
    if (end == std::u16string::npos) {
      end = text.size();
    }
    const std::u16string line = TrimBlanksW(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == u'#') {
      continue;
    }
    if (EqualsIgnoreAsciiCase(line, u"[domains]")) {
      section = Section::kDomains;
    } else if (EqualsIgnoreAsciiCase(line, u"[ips]")) {
      section = Section::kIps;
    } else if (section == Section::kDomains) {
      config.domains.push_back(line);
    } else if (section == Section::kIps) {
      config.ips.push_back(line);
    }
  }
  SortUnique(config.domains);
  SortUnique(config.ips);
  return config;
}

std::u16string SplitTunnelSeedPath() {
  std::u16string module;
  if (!platform::ProcessInfo().ExecutablePath(module)) {
    return {};
  }
  // Accepts both separators, so the same code handles either path style. An empty result means the
  // load skips the seed.
  const std::size_t cut = module.find_last_of(u"\\/");
  if (cut == std::u16string::npos) {
    return {};
  }
  return config::JoinPath(config::JoinPath(module.substr(0, cut), u"data"), u"runtime.seed");
}

bool LoadSplitTunnelRuntimeConfig(SplitTunnelRuntimeConfig& config, std::u16string& source) {
  config = SplitTunnelRuntimeConfig{};
  source.clear();
  const config::Paths& paths = config::ActivePaths();

  // A limit of 0 bytes reads only an empty file: an empty list stored on purpose.
  std::string probe;
  if (platform::FileSystem().ReadWholeFile(paths.splitTunnelListFile, 0, probe)) {
    // Returning here keeps the seed from refilling a list that was emptied on purpose.
    source = u"encrypted";
    return true;
  }
  std::string plain;
  if (UnprotectFromFile(paths.splitTunnelListFile, plain, kProtectedListDescription)) {
    config = ParseSplitTunnelList(FromUtf16LeBytes(plain));
    source = u"encrypted";
    return true;
  }

  const std::u16string seedPath = SplitTunnelSeedPath();
  std::u16string seedText;
  if (!seedPath.empty() && ReadTextFileTrimmed(seedPath, seedText)) {
    config = ParseSplitTunnelList(seedText);
    // A failed import is retried by the next load; the seed stays authoritative.
    EnsureDataDir(paths.dataRoot);
    // Stores the seed's text rather than the parsed result, so its comments and order survive and
    // the next load parses it again.
    ProtectToFile(paths.splitTunnelListFile, ToUtf16LeBytes(seedText), kProtectedListDescription);
    source = u"seed";
    return true;
  }

  // Having neither source is not an error: the lists stay empty and the result is true, as on
  // every path, so callers must look at source to tell the cases apart.
  source = u"empty";
  return true;
}

}  // namespace veltvpn
