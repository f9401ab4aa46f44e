// Runs every file of every target's corpus (seeds and the inputs of past
// faults) through the target's entry, without libFuzzer: a fault that comes
// back crashes, trips a sanitizer or breaks an invariant here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace veltvpn::fuzz {
namespace {

// The build supplies this path as a macro. Below it, each target has a folder of its own name.
const std::filesystem::path kCorpusRoot = VELTVPN_FUZZ_CORPUS_DIR;

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Replay : public ::testing::TestWithParam<Target> {};

// Runs once per target. The entry's return value is ignored, since a broken invariant aborts the
// process instead of returning.
TEST_P(Replay, EveryCorpusFilePasses) {
  const std::filesystem::path dir = kCorpusRoot / GetParam().name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus for " << GetParam().name;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    // Adds the file name to any gtest failure reported while this input runs.
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = ReadFile(entry.path());
    GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  // Without the count, a folder with no files would pass without testing anything.
  EXPECT_GT(files, 0U) << "empty corpus for " << GetParam().name;
}

// gtest asks for the values when it is initialised in main, after the targets have registered
// themselves.
INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<Target>& param) {
                           // gtest accepts only letters, digits and underscores here and needs
                           // unique names, so target names must keep to that.
                           return param.param.name;
                         });

// The reverse check: a renamed or dropped target would otherwise leave its corpus folder unused
// without notice. The insert also reveals two targets sharing one name.
TEST(ReplayCorpus, EveryCorpusFolderHasATarget) {
  std::set<std::string> names;
  for (const Target& t : Targets()) {
    EXPECT_TRUE(names.insert(t.name).second) << "two targets named " << t.name;
  }
  for (const auto& entry : std::filesystem::directory_iterator(kCorpusRoot)) {
    if (entry.is_directory()) {
      EXPECT_EQ(names.count(entry.path().filename().string()), 1U)
          << "corpus folder without a target: " << entry.path().filename();
    }
  }
}

}  // namespace
}  // namespace veltvpn::fuzz
