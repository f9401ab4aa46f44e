// What nftables prints back about the kill switch's table (JSON listings) and
// the rule comments and escaped names inside it. First byte: which reader;
// for the key listing, a piece of chain listing comes before the set listing.
#include <string>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "platform/linux/filter_nftables_text.h"

namespace veltvpn::fuzz {
namespace {

namespace p = platform;

bool InNarrowSet(const std::string& escaped) {
  for (const char c : escaped) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E || c == '"' || c == '\\') {
      return false;
    }
  }
  return true;
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  switch (mode % 4) {
    case 0: {
      p::NftTableState state;
      if (p::ParseNftJsonListing(input.Rest(), state)) {
        p::NftNamesFromElements(state.elements);
      }
      break;
    }
    case 1: {
      const std::string chains = input.Piece();
      p::NftTableState state;
      p::ParseNftKeyListing(chains, input.Rest(), state);
      break;
    }
    case 2: {
      bool hasOurTable = false;
      p::ParseNftTableList(input.Rest(), hasOurTable);
      break;
    }
    default: {
      const std::string text = input.Rest();
      p::NftRule rule;
      p::ParseNftRuleComment(text, rule);
      std::u16string name;
      p::NftUnescapeName(text, name);
      // Any name escapes into the narrow set (blanks kept) and decodes back to itself.
      const std::u16string original = AsUtf16(text);
      const std::string escaped = p::NftEscapeName(original);
      Require(InNarrowSet(escaped), "an escaped name holds no quote, backslash or control byte");
      Require(escaped.empty() || (escaped.front() != ' ' && escaped.back() != ' '),
              "an escaped name has no blank at either end");
      std::u16string back;
      Require(p::NftUnescapeName(escaped, back) && back == original,
              "an escaped name decodes back to itself");
      p::FilterGuid guid;
      if (p::ParseGuid(text, guid)) {
        p::ParseGuid(p::FormatGuid(guid), guid);
      }
      break;
    }
  }
  return 0;
}

const bool kRegistered = RegisterTarget("nft_listing", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
