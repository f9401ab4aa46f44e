#pragma once

#include <cstdint>
#include <string>

namespace veltvpn::platform {

// UTF-16 paths to the kernel's byte names and back. Bytes that are not valid
// UTF-8 travel as the lone surrogates U+DC80..U+DCFF, so every name read from a
// directory can be handed back to the kernel unchanged. Any other unpaired
// surrogate has no byte form and fails the conversion.
bool ToNativePath(const std::u16string& path, std::string& out);
std::u16string FromNativeName(const std::string& name);

// errno as the Win32 code the core branches on.
std::uint32_t Win32CodeFromErrno(int err);

}  // namespace veltvpn::platform
