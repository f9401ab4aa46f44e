#include <gtest/gtest.h>

#include <vector>

#include "platform/host.h"
#include "platform/random.h"

namespace veltvpn {
namespace {

TEST(NativeHost, ShortNameWithoutDomain) {
  std::u16string name;
  ASSERT_EQ(platform::NativeHost().ComputerName(name), 0U);
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 15U);
  EXPECT_EQ(name.find(u'.'), std::u16string::npos);
  EXPECT_EQ(name.find(u'\0'), std::u16string::npos);
}

// Two large draws that agree, or a draw left all zero, mean the buffer was not
// filled to its end.
TEST(NativeRandom, FillsTheWholeBuffer) {
  constexpr std::uint32_t kSize = 1U << 20;
  std::vector<std::uint8_t> a(kSize, 0);
  std::vector<std::uint8_t> b(kSize, 0);
  ASSERT_EQ(platform::NativeRandom().GenRandom(a.data(), kSize), 0U);
  ASSERT_EQ(platform::NativeRandom().GenRandom(b.data(), kSize), 0U);
  EXPECT_NE(a, b);
  const std::vector<std::uint8_t> tailA(a.end() - 64, a.end());
  EXPECT_NE(tailA, std::vector<std::uint8_t>(64, 0));
}

}  // namespace
}  // namespace veltvpn
