// scripts/check-includes: passes on the tree as it is, and fails on a copy of it with one
// include planted against the layers, naming the file, its line and the include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace tavmux::test {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = TAVMUX_SOURCE_DIR;

struct CheckRun {
  int exitCode;
  std::string output;
};

CheckRun RunCheck(const fs::path& root) {
  Child child = Spawn({"/bin/bash", (kSourceDir / "scripts/check-includes").string(), root.string()});
  CheckRun run{0, ""};
  bool timedOut = false;
  // The check prints no empty line: an empty one is the end of its output.
  for (std::string line; !(line = ReadLine(child, 20000, &timedOut)).empty();) {
    run.output += line + "\n";
  }
  EXPECT_FALSE(timedOut);
  run.exitCode = WaitExit(child, 20000);
  return run;
}

// The directories the check looks at, copied whole.
void CopyTree(const fs::path& to) {
  fs::create_directories(to);
  for (const char* room : {"include", "decode", "kestra", "morven", "src", "sim", "portd", "tools"}) {
    fs::copy(kSourceDir / room, to / room, fs::copy_options::recursive);
  }
}

// Puts `include` (with its quotes or brackets) right after the file's first include line;
// the line number it gets.
int Plant(const fs::path& file, const std::string& include) {
  std::ifstream in(file);
  std::ostringstream out;
  std::string line;
  int number = 0;
  int planted = 0;
  while (std::getline(in, line)) {
    out << line << "\n";
    ++number;
    if (planted == 0 && line.rfind("#include", 0) == 0) {
      out << "#include " << include << "\n";
      planted = ++number;
    }
  }
  in.close();
  std::ofstream(file) << out.str();
  return planted;
}

TEST(IncludeCheckTest, PassesOnTheTree) {
  const CheckRun run = RunCheck(kSourceDir);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output, "check-includes: every include looks down\n");
}

struct PlantedCase {
  const char* name;
  const char* file;     // from the root
  const char* include;  // as written after #include
  const char* reason;   // what the check says of it
};

const PlantedCase kPlanted[] = {
    {"LinkEngineIncludesChannels", "src/mlc/link.cpp", "\"channels/channels.h\"",
     "looks up: src/mlc stands below src/channels"},
    {"StateIncludesTheTop", "src/module/state.cpp", "\"applet/attach.h\"",
     "looks up: src/module stands below src/applet"},
    {"PlatformIncludesModule", "src/platform/lock.cpp", "\"module/module.h\"",
     "looks up: src/platform stands below src/module"},
    {"AngleBracketsLookUpAsWell", "src/channels/open.cpp", "<applet/applet.h>",
     "looks up: src/channels stands below src/applet"},
    {"ToolIncludesTheModulesInside", "tools/status.cpp", "\"module/module.h\"",
     "tools/ may include only include decode"},
    {"DaemonIncludesTheSimulator", "portd/trace.cpp", "\"sim/sim.h\"",
     "portd/ may include only include decode morven"},
};

class PlantedIncludeTest : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedIncludeTest, FailsNamingFileLineAndInclude) {
  const PlantedCase& c = GetParam();
  Sandbox sandbox;
  const fs::path root = fs::path(sandbox.Directory()) / "tree";
  CopyTree(root);
  const int line = Plant(root / c.file, c.include);
  ASSERT_GT(line, 0) << c.file << " has no include";

  const CheckRun run = RunCheck(root);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  const std::string include = c.include;
  const std::string name = include.substr(1, include.size() - 2);
  // The planted include, and nothing else: the rest of the copy is the tree, which passes.
  EXPECT_EQ(run.output, std::string(c.file) + ":" + std::to_string(line) + ": #include " + name +
                            ": " + c.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedIncludeTest, testing::ValuesIn(kPlanted),
                         [](const testing::TestParamInfo<PlantedCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tavmux::test
