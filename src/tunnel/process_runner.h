#pragma once

#include <cstdint>
#include <string>

namespace veltvpn {

// Runs programPath with the argument text as a hidden child: the command line is
// a double quote, the path, a double quote, a blank and the arguments unchanged.
// Returns the launched flag; exit code and both texts are 0 and empty first.
bool RunProcessCaptured(const std::u16string& programPath, const std::u16string& arguments,
                        std::uint32_t& exitCode, std::u16string& stdoutText,
                        std::u16string& stderrText);

// The whole content read from a pipe, decoded from UTF-8: invalid bytes become
// U+FFFD; no bytes give empty text.
std::u16string ReadPipeToText(const std::string& pipeBytes);

}  // namespace veltvpn
