// The JSON key readers over control-plane answers and stored sessions. First
// piece: a key; the rest: the text.
#include "base/json.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_input.h"
#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

void ReadEveryWay(const std::string& text, const std::string& key) {
  std::string s;
  JsonFindString(text, key, s);
  JsonGetString(text, key, s);
  bool b = false;
  JsonFindBool(text, key, b);
  std::vector<std::string> items;
  JsonFindStringArray(text, key, items);
  std::int64_t i64 = 0;
  JsonFindInt64(text, key, i64);
  std::int32_t i32 = 0;
  JsonGetInt(text, key, i32);
  double d = 0;
  JsonGetDouble(text, key, d);
}

int OneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::string key = input.Piece();
  const std::string text = input.Rest();
  for (const std::string& k : {key, std::string("access_token"), std::string("expires_at")}) {
    ReadEveryWay(text, k);
  }
  int keepalive = 0;
  JsonFindKeepalive(text, keepalive);
  std::vector<std::string> objects;
  JsonGetServerObjects(text, objects);

  // What the writer quotes, the reader gives back unchanged.
  if (text.empty() || !Utf8ToWide(text).empty()) {
    const std::string document = "{\"k\":" + JsonQuote(text) + "}";
    std::string back;
    Require(JsonGetString(document, "k", back) && back == text, "quoted text reads back");
    // The finders take the raw text between the quotes, unescaped.
    if (JsonEscape(text) == text) {
      back.clear();
      Require(JsonFindString(document, "k", back) && back == text, "plain text is found");
    }
  }
  return 0;
}

const bool kRegistered = RegisterTarget("json", &OneInput);

}  // namespace
}  // namespace veltvpn::fuzz
