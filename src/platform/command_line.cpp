/*
 * Splits a command line in one left-to-right pass over a shared index. The program name is taken
 * first under simpler rules, then each round of the loop builds one argument. Empty input gives no
 * arguments; any other input gives at least the program name, which may be empty.
 */
#include "platform/command_line.h"

#include <cstddef>

namespace veltvpn::platform {
namespace {

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::u16string> SplitCommandLine(const std::u16string& commandLine) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = commandLine.size();
  if (n == 0) {
    return args;
  }
  std::u16string program;
  if (commandLine[0] == u'"') {
    i = 1;
    while (i < n && commandLine[i] != u'"') {
      program.push_back(commandLine[i++]);
    }
    // Text right after the closing quote starts the next argument, even without a separator.
    if (i < n) {
      ++i;
    }
  } else {
    while (i < n && !IsSeparator(commandLine[i])) {
      program.push_back(commandLine[i++]);
    }
  }
  args.push_back(program);

  for (;;) {
    while (i < n && IsSeparator(commandLine[i])) {
      ++i;
    }
    if (i >= n) {
      break;
    }
    std::u16string arg;
    bool quoted = false;
    while (i < n && (quoted || !IsSeparator(commandLine[i]))) {
      if (commandLine[i] == u'\\') {
        std::size_t slashes = 0;
        while (i < n && commandLine[i] == u'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && commandLine[i] == u'"') {
          arg.append(slashes / 2, u'\\');
          // Three backslashes and a quote give one backslash and a literal quote; after two, the
          // quote stays for the next round to toggle grouping.
          if (slashes % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          arg.append(slashes, u'\\');
        }
        continue;
      }
      if (commandLine[i] == u'"') {
        if (quoted && i + 1 < n && commandLine[i + 1] == u'"') {
          arg.push_back(u'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(commandLine[i++]);
    }
    // Pushed even when empty, so a bare "" survives as an argument.
    args.push_back(arg);
  }
  return args;
}

}  // namespace veltvpn::platform
