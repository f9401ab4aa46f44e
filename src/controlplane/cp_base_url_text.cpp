#include "controlplane/cp_base_url_text.h"

#include "controlplane/text.h"

namespace veltvpn {

std::u16string DecimalText(std::int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string BodyHead(const std::string& body, std::size_t maxBytes) {
  return Utf8ToWide(body.substr(0, maxBytes));
}

std::u16string TrimWide(const std::u16string& text) {
  const auto isBlank = [](char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) {
    ++begin;
  }
  while (end > begin && isBlank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

}  // namespace veltvpn
