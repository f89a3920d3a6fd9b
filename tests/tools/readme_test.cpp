// The registry example of the README, read from the README itself: copied into a registry
// file as it stands, every value line must yield its value.
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/sandbox.h"
#include "tool_runner.h"

namespace tavmux::test {
namespace {

// The fenced block whose first line is REGEDIT4.
std::string RegistryExample() {
  const std::vector<std::string> lines = Lines(ReadWholeFile(std::string(TAVMUX_SOURCE_DIR) + "/README.md"));
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    if (lines[k].rfind("```", 0) != 0 || lines[k + 1] != "REGEDIT4") continue;
    std::string block;
    for (std::size_t j = k + 1; j < lines.size() && lines[j].rfind("```", 0) != 0; ++j) block += lines[j] + "\n";
    return block;
  }
  return "";
}

struct Found {
  bool ok = false;
  uint32_t type = 0;
  std::string data;
};

Found Query(const std::string& keyPath, const std::string& name) {
  Found found;
  platform::RegistryKey* key = platform::RegistryOpenKey(keyPath);
  if (key == nullptr) return found;
  char buffer[512];
  uint32_t size = sizeof(buffer);
  found.ok = platform::RegistryQueryValue(key, name, &found.type, buffer, &size) == platform::Error::None;
  if (found.ok) found.data.assign(buffer, size);
  platform::RegistryCloseKey(key);
  return found;
}

uint32_t AsDword(const Found& found) {
  uint32_t value = 0;
  if (found.data.size() == 4) std::memcpy(&value, found.data.data(), 4);
  return value;
}

TEST(ReadmeTest, RegistryExampleYieldsEveryValue) {
  Sandbox sandbox;
  const std::string example = RegistryExample();
  ASSERT_FALSE(example.empty()) << "no registry example block in the README";
  sandbox.WriteRegistry(example);

  // Every value line of the block, by its section: none may be skipped as malformed.
  std::map<std::string, std::vector<std::string>> names;
  std::string section;
  for (const std::string& line : Lines(example)) {
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') section = line.substr(1, line.size() - 2);
    if (!line.empty() && line.front() == '"') names[section].push_back(line.substr(1, line.find('"', 1) - 1));
  }
  std::size_t count = 0;
  for (const auto& [key, values] : names) {
    for (const std::string& name : values) {
      EXPECT_TRUE(Query(key, name).ok) << key << " " << name << " is skipped";
      ++count;
    }
  }
  EXPECT_EQ(count, 6u) << "the block's value lines changed; update the checks below";

  const std::string mlc =
      "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC";
  const std::map<std::string, uint32_t> dwords = {{"Enumerate", 1},         {"ReleasePort", 0},
                                                  {"PacketTimeout", 5000},  {"MinPollInterval", 10000},
                                                  {"MaxPollInterval", 10000}};
  for (const auto& [name, value] : dwords) {
    const Found found = Query(mlc, name);
    ASSERT_TRUE(found.ok) << name;
    EXPECT_EQ(found.type, platform::kRegDword) << name;
    EXPECT_EQ(AsDword(found), value) << name;
  }
  const Found port = Query("HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports", "LPT1");
  ASSERT_TRUE(port.ok);
  EXPECT_EQ(std::string(port.data.c_str()), "sim:/run/user/1000/tavmux-lpt1.sock");
}

}  // namespace
}  // namespace tavmux::test
