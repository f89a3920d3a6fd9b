// The registry example of the README is the default registry file the install ships, and
// that file reads as it says: enumeration on, the default timings, the ports as comments
// that each map their port once uncommented.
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

// The fenced C block whose first line starts with `firstLine`.
std::string CExample(const std::string& firstLine) {
  const std::vector<std::string> lines = Lines(ReadWholeFile(std::string(TAVMUX_SOURCE_DIR) + "/README.md"));
  for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
    if (lines[k] != "```c" || lines[k + 1].rfind(firstLine, 0) != 0) continue;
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

// The README shows the installed default file itself.
TEST(ReadmeTest, RegistryExampleIsTheInstalledDefault) {
  const std::string example = RegistryExample();
  ASSERT_FALSE(example.empty()) << "no registry example block in the README";
  EXPECT_EQ(example, ReadWholeFile(std::string(TAVMUX_SOURCE_DIR) + "/etc/registry.reg"));
}

const char kMlcKey[] = "HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC";
const char kPortsKey[] = "HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports";

// As installed: enumeration on, the default timings, and no port mapped (the ports are
// comments, none read by mistake).
TEST(ReadmeTest, DefaultRegistrySwitchesEnumerationOnAndMapsNoPort) {
  Sandbox sandbox;
  const std::string file = ReadWholeFile(std::string(TAVMUX_SOURCE_DIR) + "/etc/registry.reg");
  sandbox.WriteRegistry(file);
  const std::map<std::string, uint32_t> dwords = {{"Enumerate", 1},         {"ReleasePort", 0},
                                                  {"PacketTimeout", 5000},  {"MinPollInterval", 10000},
                                                  {"MaxPollInterval", 10000}};
  for (const auto& [name, value] : dwords) {
    const Found found = Query(kMlcKey, name);
    ASSERT_TRUE(found.ok) << name;
    EXPECT_EQ(found.type, platform::kRegDword) << name;
    EXPECT_EQ(AsDword(found), value) << name;
  }
  int commented = 0;
  for (const std::string& line : Lines(file)) {
    if (line.rfind(";\"LPT", 0) != 0) continue;
    ++commented;
    EXPECT_FALSE(Query(kPortsKey, line.substr(2, 4)).ok) << line << " is read although commented";
  }
  EXPECT_GT(commented, 0) << "the default file shows no port lines";
}

// Each commented port line, once its ";" is removed, maps the port exactly as written.
TEST(ReadmeTest, EachCommentedPortLineReadsOnceUncommented) {
  Sandbox sandbox;
  const std::string file = ReadWholeFile(std::string(TAVMUX_SOURCE_DIR) + "/etc/registry.reg");
  for (const std::string& line : Lines(file)) {
    if (line.rfind(";\"LPT", 0) != 0) continue;
    std::string edited = file;
    edited.erase(edited.find(line), 1);
    sandbox.WriteRegistry(edited);
    const std::string name = line.substr(2, 4);
    const std::string value = line.substr(line.find("=\"") + 2, line.size() - line.find("=\"") - 3);
    const Found port = Query(kPortsKey, name);
    ASSERT_TRUE(port.ok) << line;
    EXPECT_EQ(port.type, platform::kRegString) << line;
    EXPECT_EQ(std::string(port.data.c_str()), value) << line;
  }
}

}  // namespace
}  // namespace tavmux::test

namespace tavmux::test {
namespace {

// The epoll loop of "programs of your own" compiles against the public headers as it is
// printed, warnings as errors.
TEST(ReadmeTest, TheEpollExampleCompiles) {
  Sandbox sandbox;
  const std::string code = CExample("/* A host's main loop on epoll");
  ASSERT_FALSE(code.empty()) << "no epoll example in the README";
  const std::string source = sandbox.Directory() + "/loop.c";
  std::ofstream(source) << code;
  const std::string command = "cc -std=c11 -Wall -Wextra -Werror -I" + std::string(TAVMUX_SOURCE_DIR) +
                              "/include -c " + source + " -o " + sandbox.Directory() + "/loop.o 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace tavmux::test
