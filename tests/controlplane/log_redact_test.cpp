#include "base/log_redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltvpn {
namespace {

TEST(LogSafeRemoteText, MasksSecretValuesAndEscapesControlCharacters) {
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  const std::vector<Case> cases = {
      {u"{\"error\":\"weak\"}", u"{\"error\":\"weak\"}"},
      {u"{\"password\":\"hunter2\",\"email\":\"a@b\"}",
       u"{\"password\":\"***\",\"email\":\"a@b\"}"},
      {u"{\"new_password\" : \"x\\\"y\"}", u"{\"new_password\" : \"***\"}"},
      {u"{\"code\":123456}", u"{\"code\":***}"},
      {u"{\"access_token\":\"a\",\"refresh_token\":\"r\",\"token\":\"t\"}",
       u"{\"access_token\":\"***\",\"refresh_token\":\"***\",\"token\":\"***\"}"},
      {u"{\"input\":{\"password\":\"p\"}}", u"{\"input\":{\"password\":\"***\"}}"},
      // A head cut inside the value still hides what was cut.
      {u"{\"password\":\"hunt", u"{\"password\":\"***"},
      // Names that merely contain a secret name, and a name that is only a value.
      {u"{\"password_hint\":\"h\",\"tokens\":2,\"k\":\"token\"}",
       u"{\"password_hint\":\"h\",\"tokens\":2,\"k\":\"token\"}"},
      {u"password=pw1&code=42&x=1", u"password=***&code=***&x=1"},
      {u"mytoken=keep", u"mytoken=keep"},
      {u"a\r\nb\tc", u"a\\r\\nb\\tc"},
      {u"bell\u0007del\u007fnel\u0085", u"bell\\u0007del\\u007fnel\\u0085"},
      {u"caf\u00e9 \u20ac", u"caf\u00e9 \u20ac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogSafeRemoteText(c.in), c.out);
  }
}

}  // namespace
}  // namespace veltvpn
