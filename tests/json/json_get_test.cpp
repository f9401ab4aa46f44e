#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"

namespace veltvpn {
namespace {

// Differs from every value a successful row expects, so an output that was wrongly written shows
// up.
constexpr const char* kUntouched = "untouched";

struct GetStringCase {
  std::string text;
  bool found;
  std::string value;  // kUntouched when the output must keep its old value
};

TEST(JsonGetString, UnescapesAndKeepsOutputOnFailure) {
  const GetStringCase cases[] = {
      {R"({"method": "x"})", true, "x"},
      {R"({"method" : "x"})", false, kUntouched},
      {"{\"method\":\t \"x\"}", true, "x"},
      {"{\"method\":\n\"x\"}", false, kUntouched},
      {R"({"method":"\u00e9"})", true, "\xC3\xA9"},
      {R"({"method":"\u00E9\u0041"})", true,
       "\xC3\xA9"
       "A"},
      {R"({"method":"\u20ac"})", true, "\xE2\x82\xAC"},
      {R"({"method":"\u0000"})", true, std::string(1, '\0')},
      {R"({"method":"\u00g9"})", false, kUntouched},
      {R"({"method":"\u00e"})", false, kUntouched},
      {R"({"method":"\u00)", false, kUntouched},
      {R"({"method":"\q"})", true, "q"},
      {R"({"method":"a\"b\\c\/d"})", true, "a\"b\\c/d"},
      {R"({"method":"\b\f\n\r\t"})", true, "\b\f\n\r\t"},
      {R"({"method":""})", true, ""},
      {R"({"method":"open)", false, kUntouched},
      {R"({"method":"ends in backslash\)", false, kUntouched},
      {R"({"method":)", false, kUntouched},
      {R"({"method":   )", false, kUntouched},
      {R"({"method":42})", false, kUntouched},
      {R"({"Method":"x"})", false, kUntouched},
      // Rule G is first match of key-quote-colon, wherever it is.
      {R"({"params":{"method":"inner"},"method":"outer"})", true, "inner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = kUntouched;
    EXPECT_EQ(JsonGetString(c.text, "method", out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

TEST(JsonGetString, SurrogateEscapes) {
  const GetStringCase cases[] = {
      // A well-formed pair is one code point (U+1F600), so the result is valid UTF-8.
      {R"({"method":"\ud83d\ude00"})", true, "\xF0\x9F\x98\x80"},
      {R"({"method":"\uD834\uDD1E!"})", true, "\xF0\x9D\x84\x9E!"},
      // Unpaired halves are kept one by one as three-byte sequences.
      {R"({"method":"\ud83d"})", true, "\xED\xA0\xBD"},
      {R"({"method":"\ude00\ud83d"})", true, "\xED\xB8\x80\xED\xA0\xBD"},
      {R"({"method":"\ud83dx"})", true, "\xED\xA0\xBDx"},
      {R"({"method":"\ud83d\u0041"})", true,
       "\xED\xA0\xBD"
       "A"},
      {R"({"method":"\ud83d\ud83d"})", true, "\xED\xA0\xBD\xED\xA0\xBD"},
      {R"({"method":"\ud83d\uzzzz"})", false, kUntouched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = kUntouched;
    EXPECT_EQ(JsonGetString(c.text, "method", out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

// For 21474836470000 the value first passes 2147483647 at 21474836470, where reading stops. That
// is 5 * 2^32 - 10, so its low 32 bits read as -10. The remaining zeros have no effect.
TEST(JsonGetInt, StopsPastInt32AndKeepsOutputOnFailure) {
  struct Case {
    const char* text;
    bool found;
    std::int32_t value;
  } const cases[] = {
      {R"({"limit":-5})", true, -5},
      {"{\"limit\": \t120,", true, 120},
      {R"({"limit":7.9})", true, 7},
      {R"({"limit":2147483647})", true, 2147483647},
      {R"({"limit":-2147483648})", true, INT32_MIN},
      // Reading stops after the digit that passes 2^31-1; the low 32 bits remain.
      {R"({"limit":2147483648})", true, INT32_MIN},
      {R"({"limit":21474836470000})", true, -10},
      {R"({"limit":99999999999})", true, 1410065407},
      {R"({"limit":"5"})", false, 1234},
      {R"({"limit":-})", false, 1234},
      {R"({"limit":null})", false, 1234},
      {"{\"limit\":\n5}", false, 1234},
      {R"({"limit" :5})", false, 1234},
      {R"({"limit":)", false, 1234},
      {R"({"limit":+5})", false, 1234},
      {R"({"limit": +5})", false, 1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int32_t out = 1234;
    EXPECT_EQ(JsonGetInt(c.text, "limit", out), c.found);
    EXPECT_EQ(out, c.value);
  }
}

// At least one digit is needed on either side of the point, so 5. and +.5 are read but -. is not.
// An exponent is not read, which makes 1e5 equal 1. Unlike JsonGetInt, this accepts a leading plus
// and skips CRs and LFs.
TEST(JsonGetDouble, DecimalWithoutExponent) {
  struct Case {
    const char* text;
    bool found;
    double value;
  } const cases[] = {
      {R"({"latitude":12})", true, 12.0},
      {R"({"latitude":-12.5})", true, -12.5},
      {R"({"latitude":+.5})", true, 0.5},
      {R"({"latitude":5.})", true, 5.0},
      {"{\"latitude\":\r\n 52.52,", true, 52.52},
      {R"({"latitude":1e5})", true, 1.0},
      {R"({"latitude":-.})", false, 99.0},
      {R"({"latitude":.})", false, 99.0},
      {R"({"latitude":"1"})", false, 99.0},
      {R"({"latitude":null})", false, 99.0},
      {R"({"latitude" :1})", false, 99.0},
      {R"({"latitude":)", false, 99.0},
      // Only blanks, TABs, CRs and LFs are skipped.
      {"{\"latitude\":\v5}", false, 99.0},
      {"{\"latitude\":\f5}", false, 99.0},
      {"{\"latitude\": \v 5}", false, 99.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double out = 99.0;
    EXPECT_EQ(JsonGetDouble(c.text, "latitude", out), c.found);
    EXPECT_DOUBLE_EQ(out, c.value);
  }
}

TEST(JsonGetDouble, OutOfRangeFailsAndKeepsOutput) {
  double out = 3.0;
  // 400 nines exceed the largest double, about 1.8e308.
  EXPECT_FALSE(JsonGetDouble("{\"v\":" + std::string(400, '9') + "}", "v", out));
  // This is 1e-401, too small for any nonzero double, and it is refused rather than rounded to
  // zero.
  EXPECT_FALSE(JsonGetDouble("{\"v\":0." + std::string(400, '0') + "1}", "v", out));
  EXPECT_DOUBLE_EQ(out, 3.0);
}

}  // namespace
}  // namespace veltvpn
