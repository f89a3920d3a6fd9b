// The module's registry configuration, through the real module state: the enumeration
// switches read at every enumeration, and the timing values read once per life of the
// shared state, by the process that loads them first.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "applet/applet.h"
#include "applet/attach.h"
#include "module/capacities.h"
#include "module/config.h"
#include "module/module.h"
#include "platform/platform.h"
#include "platform/syscalls.h"
#include "counting_open.h"
#include "support/sandbox.h"

namespace tavmux {
namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";
const std::string kMlcSection =
    "[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\Transport\\MLC]"
    "\r\n";

// A registry file whose MLC key holds `values` (lines such as "\"Enumerate\"=dword:1").
std::string MlcRegistry(const std::vector<std::string>& values) {
  std::string text = kHeader + kMlcSection;
  for (const std::string& value : values) text += value + "\r\n";
  return text;
}

// Each test attaches the module in its own sandbox and leaves nothing behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The per-process timings belong to one load of the module; tests that attach again in
    // one process start each load from the defaults, as a freshly loaded module does.
    Process().packetTimeout = kDefaultPacketTimeout;
    Process().minPollInterval = kDefaultMinPollInterval;
    Process().maxPollInterval = kDefaultMaxPollInterval;
    ASSERT_TRUE(ModuleAttach(0));
  }
  void TearDown() override {
    ModuleDetach();
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
  }

  // LoadTimingConfig as the first channel open makes it: under the lock.
  void LoadTimings() {
    LockState();
    LoadTimingConfig();
    UnlockState();
  }

  test::Sandbox sandbox_;
};

// Binary junk with NUL bytes, stray brackets, quotes and backslashes.
constexpr char kGarbage[] =
    "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0\x01\0\0\0\n\n[\\\\\\\n\"=\xff\xfe\r\r\n";

// Registries in which none of the five settings can be read.
struct AbsentCase {
  const char* name;
  bool writeFile;
  std::string file;
};
void PrintTo(const AbsentCase& c, std::ostream* out) { *out << c.name; }

class AbsentSettings : public ConfigTest, public ::testing::WithParamInterface<AbsentCase> {};

TEST_P(AbsentSettings, KeepDefaultsAndStillMarkTheTimingsLoaded) {
  const AbsentCase& c = GetParam();
  if (c.writeFile) sandbox_.WriteRegistry(c.file);
  EXPECT_EQ(State().configLoaded, 0u);

  EXPECT_EQ(ReadEnumerationSwitches(), 0);
  EXPECT_EQ(State().releasePort, 0);

  LoadTimings();
  EXPECT_EQ(Process().packetTimeout, 5000u);
  EXPECT_EQ(Process().minPollInterval, 10000u);
  EXPECT_EQ(Process().maxPollInterval, 10000u);
  EXPECT_EQ(State().configLoaded, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Registries, AbsentSettings,
    ::testing::Values(
        AbsentCase{"NoFile", false, ""},
        AbsentCase{"KeyWithoutMlcSubkey", true,
                   kHeader + "[HKLM\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
                             "Transport]\r\n\"Enumerate\"=dword:00000001\r\n"
                             "\"PacketTimeout\"=dword:00001f40\r\n"},
        AbsentCase{"SettingsUnderAnotherTransport", true,
                   kHeader + "[HKLM\\Software\\Varnholt\\Vorn Pelmora\\Applet Manager\\Applets\\"
                             "Transport\\TCP]\r\n\"Enumerate\"=dword:00000001\r\n"
                             "\"ReleasePort\"=dword:00000001\r\n"},
        AbsentCase{"EmptyMlcKey", true, MlcRegistry({})},
        AbsentCase{"ValuesLongerThanFourBytes", true,
                   MlcRegistry({"\"Enumerate\"=hex:01,00,00,00,00", "\"ReleasePort\"=hex:05,00,00,00,00",
                                "\"PacketTimeout\"=hex:40,1f,00,00,00",
                                "\"MinPollInterval\"=\"a long string\"",
                                "\"MaxPollInterval\"=hex(b):01,00,00,00,00,00,00,00"})},
        AbsentCase{"MalformedValueLines", true,
                   MlcRegistry({"\"Enumerate\"=dword:1x", "\"ReleasePort\"=dword:",
                                "\"PacketTimeout\"=hex:1f40", "MinPollInterval=dword:00000001",
                                "\"MaxPollInterval\"=\"unterminated"})},
        AbsentCase{"GarbageFile", true, std::string(kGarbage, sizeof(kGarbage) - 1)}),
    [](const ::testing::TestParamInfo<AbsentCase>& param) { return std::string(param.param.name); });

struct EnumerateCase {
  const char* name;
  std::string value;  // the "Enumerate" line
  int answer;
};
void PrintTo(const EnumerateCase& c, std::ostream* out) { *out << c.name; }

class EnumerateSwitch : public ConfigTest, public ::testing::WithParamInterface<EnumerateCase> {};

TEST_P(EnumerateSwitch, IsOnOnlyForOne) {
  sandbox_.WriteRegistry(MlcRegistry({GetParam().value}));
  EXPECT_EQ(ReadEnumerationSwitches(), GetParam().answer);
  // Reading the switches is no timing load.
  EXPECT_EQ(State().configLoaded, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, EnumerateSwitch,
    ::testing::Values(EnumerateCase{"One", "\"Enumerate\"=dword:00000001", 1},
                      EnumerateCase{"Two", "\"Enumerate\"=dword:00000002", 0},
                      EnumerateCase{"Zero", "\"Enumerate\"=dword:00000000", 0},
                      EnumerateCase{"OneInAHighByte", "\"Enumerate\"=dword:01000000", 0},
                      EnumerateCase{"OnePlusHighBits", "\"Enumerate\"=dword:00010001", 0},
                      EnumerateCase{"NameCaseIgnored", "\"ENUMERATE\"=dword:00000001", 1},
                      // The stored type is not examined: four bytes 1,0,0,0 are 1 whatever
                      // the type, and a shorter value has zero upper bytes.
                      EnumerateCase{"BinaryFourBytes", "\"Enumerate\"=hex:01,00,00,00", 1},
                      EnumerateCase{"BinaryOneByte", "\"Enumerate\"=hex:01", 1},
                      EnumerateCase{"BinaryNoBytes", "\"Enumerate\"=hex:", 0},
                      EnumerateCase{"FiveBytesIsMissing", "\"Enumerate\"=hex:01,00,00,00,00", 0},
                      // "1" is the bytes '1', 0: the number 0x31.
                      EnumerateCase{"StringOne", "\"Enumerate\"=\"1\"", 0}),
    [](const ::testing::TestParamInfo<EnumerateCase>& param) {
      return std::string(param.param.name);
    });

TEST_F(ConfigTest, EnumerateFollowsTheFileAtEveryRead) {
  sandbox_.WriteRegistry(MlcRegistry({"\"Enumerate\"=dword:00000001"}));
  EXPECT_EQ(ReadEnumerationSwitches(), 1);
  sandbox_.WriteRegistry(MlcRegistry({"\"Enumerate\"=dword:00000002"}));
  EXPECT_EQ(ReadEnumerationSwitches(), 0);
  sandbox_.WriteRegistry(MlcRegistry({"\"Enumerate\"=dword:00000001"}));
  EXPECT_EQ(ReadEnumerationSwitches(), 1);
  sandbox_.WriteRegistry(MlcRegistry({}));
  EXPECT_EQ(ReadEnumerationSwitches(), 0);
}

using test::CountingOpen;
using test::registryOpens;

// An enumeration reads its switches and every port's redirection from one reading of the
// file; the timing values (a key and its subkey) from one too.
TEST_F(ConfigTest, AnEnumerationAndTheTimingsReadTheFileOnceEach) {
  sandbox_.WriteRegistry(MlcRegistry({"\"Enumerate\"=dword:00000001", "\"PacketTimeout\"=dword:00001f40"}) +
                         "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Redirected]\r\n\"LPT2\"=\"\\\\\\\\server\\\\q\"\r\n");
  registryOpens = 0;
  ASSERT_TRUE(platform::SetSyscallTo("open", &CountingOpen));
  // No port is mapped: the scan reaches each port's redirection and finds no peripheral.
  const uint32_t found = EnumeratePeripherals(kPeripheralClassMask, nullptr, nullptr, 1);
  const int opensByEnumeration = registryOpens;
  registryOpens = 0;
  LoadTimings();
  const int opensByTimings = registryOpens;
  platform::ResetSyscalls();
  EXPECT_EQ(found, kAppletNoneFound);
  EXPECT_EQ(opensByEnumeration, 1);
  EXPECT_EQ(opensByTimings, 1);
  EXPECT_EQ(Process().packetTimeout, 8000u);
  // Outside a batch, every lookup reads the file as it is then.
  sandbox_.WriteRegistry(MlcRegistry({}));
  EXPECT_EQ(ReadEnumerationSwitches(), 0);
}

TEST_F(ConfigTest, ReleasePortKeepsItsLastReadValue) {
  struct Step {
    std::string file;
    int32_t releasePort;
  };
  const std::vector<Step> steps = {
      {MlcRegistry({"\"ReleasePort\"=dword:00000005"}), 5},
      // Value gone, key gone, value unreadable: the last value read stays.
      {MlcRegistry({"\"Enumerate\"=dword:00000001"}), 5},
      {kHeader, 5},
      {MlcRegistry({"\"ReleasePort\"=hex:00,00,00,00,00"}), 5},
      {MlcRegistry({"\"ReleasePort\"=dword:00000000"}), 0},
      {MlcRegistry({"\"ReleasePort\"=hex:07,01"}), 0x107},
      {MlcRegistry({"\"ReleasePort\"=-"}), 0x107},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    sandbox_.WriteRegistry(steps[i].file);
    (void)ReadEnumerationSwitches();
    EXPECT_EQ(State().releasePort, steps[i].releasePort) << "step " << i;
  }
}

TEST_F(ConfigTest, ReleasePortIsSharedWithOtherProcesses) {
  sandbox_.WriteRegistry(MlcRegistry({"\"ReleasePort\"=dword:00000005"}));
  (void)ReadEnumerationSwitches();
  // Another process sees the value without reading the registry (the file no longer has it).
  sandbox_.WriteRegistry(MlcRegistry({}));
  const std::string release = sandbox_.Directory() + "/release";
  test::Child child = test::Spawn({test::BuiltProgram("tests/registry/registry_config_child"), release});
  bool timedOut = false;
  const std::string line = test::ReadLine(child, 10000, &timedOut);
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(line,
            "packetTimeout=5000 minPollInterval=10000 maxPollInterval=10000 configLoaded=1 loaded=1 "
            "releasePort=5");
  // The child's load set the shared flag here too.
  EXPECT_EQ(State().configLoaded, 1u);
  EXPECT_EQ(State().releasePort, 5);
  std::ofstream(release).put('x');
  EXPECT_EQ(test::WaitExit(child, 10000), 0);
}

struct TimingCase {
  const char* name;
  std::vector<std::string> values;
  uint32_t packetTimeout;
  uint32_t minPollInterval;
  uint32_t maxPollInterval;
};
void PrintTo(const TimingCase& c, std::ostream* out) { *out << c.name; }

class TimingValues : public ConfigTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TimingValues, AreTakenWherePresent) {
  const TimingCase& c = GetParam();
  sandbox_.WriteRegistry(MlcRegistry(c.values));
  LoadTimings();
  EXPECT_EQ(Process().packetTimeout, c.packetTimeout);
  EXPECT_EQ(Process().minPollInterval, c.minPollInterval);
  EXPECT_EQ(Process().maxPollInterval, c.maxPollInterval);
  EXPECT_EQ(State().configLoaded, 1u);
  // The switches are not timing values.
  EXPECT_EQ(State().releasePort, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimingValues,
    ::testing::Values(
        TimingCase{"AllThree",
                   {"\"PacketTimeout\"=dword:00001f40", "\"MinPollInterval\"=dword:000007d0",
                    "\"MaxPollInterval\"=dword:00000bb8", "\"ReleasePort\"=dword:00000001"},
                   8000, 2000, 3000},
        TimingCase{"OnlyPacketTimeout", {"\"PacketTimeout\"=dword:00001f40"}, 8000, 10000, 10000},
        TimingCase{"OnlyMaxPollInterval", {"\"MaxPollInterval\"=dword:00000064"}, 5000, 10000, 100},
        TimingCase{"NamesIgnoreCase",
                   {"\"packettimeout\"=dword:00000001", "\"MINPOLLINTERVAL\"=dword:00000002",
                    "\"maxPollInterval\"=dword:00000003"},
                   1, 2, 3},
        TimingCase{"FullRange", {"\"PacketTimeout\"=dword:ffffffff"}, 0xFFFFFFFFu, 10000, 10000},
        TimingCase{"ShortValuesHaveZeroUpperBytes",
                   {"\"PacketTimeout\"=hex:40,1f", "\"MinPollInterval\"=hex:d0,07,00",
                    "\"MaxPollInterval\"=hex:"},
                   8000, 2000, 0},
        TimingCase{"LongerThanFourBytesIsMissing",
                   {"\"PacketTimeout\"=hex:40,1f,00,00,00", "\"MinPollInterval\"=dword:000007d0"},
                   5000, 2000, 10000},
        TimingCase{"LaterLineWins",
                   {"\"PacketTimeout\"=dword:00000001", "\"PacketTimeout\"=dword:00001f40"}, 8000,
                   10000, 10000}),
    [](const ::testing::TestParamInfo<TimingCase>& param) { return std::string(param.param.name); });

// The first process to load the timings reads them; a process attached afterwards finds the
// shared flag set, does not load, and keeps its defaults. Once every process has left, the
// next load reads the registry again.
TEST_F(ConfigTest, TimingsAreReadOnceByTheFirstLoader) {
  sandbox_.WriteRegistry(MlcRegistry({"\"PacketTimeout\"=dword:00001f40",
                                      "\"MinPollInterval\"=dword:000007d0",
                                      "\"MaxPollInterval\"=dword:00000bb8"}));
  // This process is attached already (SetUp); it leaves first so that process A really is
  // the first loader of a fresh shared state.
  ModuleDetach();
  ASSERT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});

  const std::string release = sandbox_.Directory() + "/release";
  test::Child first = test::Spawn({test::BuiltProgram("tests/registry/registry_config_child"), release});
  bool timedOut = false;
  EXPECT_EQ(test::ReadLine(first, 10000, &timedOut),
            "packetTimeout=8000 minPollInterval=2000 maxPollInterval=3000 configLoaded=1 loaded=1 "
            "releasePort=0");
  EXPECT_FALSE(timedOut);

  // Process B joins while A is still attached: the flag is set, so the open does not load.
  ASSERT_TRUE(ModuleAttach(0));
  LockState();
  const uint32_t flag = State().configLoaded;
  if (flag == 0) LoadTimingConfig();
  UnlockState();
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(Process().packetTimeout, 5000u);
  EXPECT_EQ(Process().minPollInterval, 10000u);
  EXPECT_EQ(Process().maxPollInterval, 10000u);

  // A third process, attached while B holds on, finds the flag set as well.
  test::Child third = test::Spawn({test::BuiltProgram("tests/registry/registry_config_child"), release});
  EXPECT_EQ(test::ReadLine(third, 10000),
            "packetTimeout=5000 minPollInterval=10000 maxPollInterval=10000 configLoaded=1 loaded=0 "
            "releasePort=0");

  std::ofstream(release).put('x');
  EXPECT_EQ(test::WaitExit(first, 10000), 0);
  EXPECT_EQ(test::WaitExit(third, 10000), 0);
  ASSERT_EQ(unlink(release.c_str()), 0);

  // Every process gone: a fresh shared state loads the timings again.
  ModuleDetach();
  ASSERT_TRUE(ModuleAttach(0));
  EXPECT_EQ(State().configLoaded, 0u);
  LoadTimings();
  EXPECT_EQ(Process().packetTimeout, 8000u);
  EXPECT_EQ(Process().minPollInterval, 2000u);
  EXPECT_EQ(Process().maxPollInterval, 3000u);
}

}  // namespace
}  // namespace tavmux
