/*
 * Hands text to the platform's diagnostic-file port as UTF-16LE bytes, under a name in the stage
 * directory or at a full path.
 */
#include "base/breadcrumbs.h"

#include <cstddef>

#include "config/paths.h"
#include "platform/service_host.h"

namespace veltvpn {
namespace {

// The stage path is built in a buffer of this many characters, terminator included.
constexpr std::size_t kStagePathBufferChars = 260;

}  // namespace

std::string Utf16LeBytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    // Shifts fix the order whatever the host's own: U+20AC becomes AC, then 20.
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>((unit >> 8) & 0xFF);
  }
  return bytes;
}

void WriteStageBreadcrumb(const std::u16string& fileName, const std::u16string& text) {
  const std::u16string& dir = config::ActivePaths().stageDir;
  // Reaching the limit would leave no room for the terminator: 200 + 59 characters pass, 200 + 60
  // do not.
  if (dir.size() + fileName.size() >= kStagePathBufferChars) {
    return;
  }
  (void)platform::DiagnosticFile().WriteInTrustedDirectory(dir, fileName, Utf16LeBytes(text));
}

bool WriteDebugMarkerFile(const std::u16string& path, const std::u16string& text) {
  return platform::DiagnosticFile().WriteMarker(path, Utf16LeBytes(text));
}

}  // namespace veltvpn
