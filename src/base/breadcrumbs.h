#pragma once

#include <string>

namespace veltvpn {

// One start-up file in the stage directory, the text as UTF-16LE without a
// byte-order mark. Skipped silently when the directory is missing or not owned
// by the administrators (root), or a link stands in the way.
void WriteStageBreadcrumb(const std::u16string& fileName, const std::u16string& text);

// The text as UTF-16LE without a byte-order mark, flushed; true when written.
bool WriteDebugMarkerFile(const std::u16string& path, const std::u16string& text);

// The little-endian bytes of the text, two per code unit.
std::string Utf16LeBytes(const std::u16string& text);

}  // namespace veltvpn
