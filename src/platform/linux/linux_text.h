#pragma once

#include <string>

// UTF-16 from the core <-> the byte strings the kernel and libc take. The
// functions differ only in what they do with text that has no clean form on the
// other side; each caller picks the one whose failure mode it needs.
namespace veltvpn::platform::linux_text {

// Unpaired surrogates become U+FFFD.
std::string ToUtf8Lenient(const std::u16string& text);

// Unpaired surrogates are encoded as they stand (three bytes each), so two
// different inputs never meet on one byte string.
std::string ToUtf8KeepingSurrogates(const std::u16string& text);

// False at the first invalid sequence; `out` then holds what came before it.
bool FromUtf8Strict(const std::string& bytes, std::u16string& out);

// A byte that starts no valid sequence becomes U+FFFD.
std::u16string FromUtf8Lenient(const std::string& bytes);

// Paths to the kernel's byte names and back. Bytes that are not valid UTF-8
// travel as the lone surrogates U+DC80..U+DCFF, so every name read from a
// directory can be handed back to the kernel unchanged. Any other unpaired
// surrogate has no byte form and fails the conversion, as does a NUL.
bool ToNativePath(const std::u16string& path, std::string& out);
std::u16string FromNativeName(const std::string& name);

}  // namespace veltvpn::platform::linux_text
