// WireGuard configurations handed to the install tool, which runs wg-quick as
// root. What PrepareConfig lets through is read back here the way wg-quick
// reads it (bash `read -r`, which drops NUL bytes; comments cut at "#"; keys
// trimmed of every [[:space:]] character and matched without case): no script
// hook and no DNS line may survive in the [Interface] section.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/linux/wg_quick_linux.h"

namespace veltvpn::fuzz {
namespace {

bool IsShellSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string TrimShellSpace(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsShellSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsShellSpace(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The keys wg-quick acts on in the [Interface] section, as it reads the text.
std::vector<std::string> InterfaceKeys(const std::string& text) {
  std::string bytes = text;
  bytes.erase(std::remove(bytes.begin(), bytes.end(), '\0'), bytes.end());
  std::vector<std::string> keys;
  bool inInterface = false;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      end = bytes.size();
    }
    const std::string line = bytes.substr(start, end - start);
    start = end + 1;
    const std::string stripped = line.substr(0, line.find('#'));
    const std::string key = Lower(TrimShellSpace(stripped.substr(0, stripped.find('='))));
    if (!key.empty() && key.front() == '[') {
      inInterface = key == "[interface]";
    }
    if (inInterface) {
      keys.push_back(key);
    }
  }
  return keys;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = AsBytes(data, size);
  std::string wgQuickText;
  std::vector<std::string> dns;
  std::string error;
  if (!platform::wgquick::PrepareConfig(text, wgQuickText, dns, error)) {
    Require(!error.empty(), "a refused configuration says why");
    return 0;
  }
  for (const std::string& key : InterfaceKeys(wgQuickText)) {
    Require(key != "preup" && key != "postup" && key != "predown" && key != "postdown",
            "no script hook reaches wg-quick");
    Require(key != "dns", "no DNS line reaches wg-quick");
  }
  return 0;
}

const bool kRegistered = RegisterTarget("wg_quick_config", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
