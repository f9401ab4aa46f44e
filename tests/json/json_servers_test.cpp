#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace veltvpn {
namespace {

TEST(JsonGetServerObjects, ObjectsAndFaults) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> objects;  // kept also when the scan fails
  } const cases[] = {
      {R"({"servers":[]})", true, {}},
      {"{\"servers\":\v[ \f]}", true, {}},
      {R"({"servers":[{"id":"a","name":"x}y"},{"id":"b"}]})",
       true,
       {R"({"id":"a","name":"x}y"})", R"({"id":"b"})"}},
      {R"({"servers":[{"n":{"deep":{}}},{"q":"\"}"}]})",
       true,
       {R"({"n":{"deep":{}}})", R"({"q":"\"}"})"}},
      {R"({"servers":[{"a":1} {"b":2}]})", true, {R"({"a":1})", R"({"b":2})"}},
      {R"({"servers":[{"a":1},]})", true, {R"({"a":1})"}},
      {R"({"servers":[{"x":1})", false, {R"({"x":1})"}},
      {R"({"servers":[{"x":1},)", false, {R"({"x":1})"}},
      {R"({"servers":[{"x":1},{"y":)", false, {R"({"x":1})"}},
      {R"({"servers":[{"x":1},"oops"]})", false, {R"({"x":1})"}},
      {R"({"servers": {"x":1}})", false, {}},
      {R"({"servers":[)", false, {}},
      {R"({"servers" :[]})", false, {}},
      {R"({"servers":null})", false, {}},
      {R"({"items":[]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The old entry must vanish in every row, also on failure, where just the objects completed
    // before the fault remain.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(JsonGetServerObjects(c.text, out), c.ok);
    EXPECT_EQ(out, c.objects);
  }
}

}  // namespace
}  // namespace veltvpn
