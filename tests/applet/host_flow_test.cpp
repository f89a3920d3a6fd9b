// A whole host session through the exports only, in a process of its own against the
// simulated peripheral on LPT2; nothing of the namespace is left afterwards.
#include <signal.h>

#include <gtest/gtest.h>

#include <tavmux/kestra.h>

#include "support/simulator.h"
#include "support/sandbox.h"

namespace tavmux::test {
namespace {

TEST(HostFlowTest, EnumerateOpenTransferCloseThroughTheExports) {
  Sandbox sandbox;
  sandbox.WriteRegistry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Varnholt\\Vorn Pelmora\\Applet "
      "Manager\\Applets\\Transport\\MLC]\n\"Enumerate\"=dword:00000001\n");
  const std::string socketPath = sandbox.Directory() + "/lpt2.sock";
  Child sim;
  ASSERT_TRUE(test::StartSim(sim, {.socketPath = socketPath, .socketModes = "1=echo,2=echo"}));

  Child host = Spawn({BuiltProgram("tests/applet/applet_host")},
                     {"TAVMUX_PORTS=LPT2=sim:" + socketPath});
  std::string output;
  for (std::string line; !(line = ReadLine(host, 90000)).empty();) output += line + "\n";
  EXPECT_EQ(WaitExit(host, 10000), 0) << output;
  EXPECT_EQ(output, "done 0\n");

  // The enumeration recorded the peripheral.
  KestraEntryInfo entries[4];
  ASSERT_EQ(KestraAdminList(entries, 4), 1);
  EXPECT_STREQ(entries[0].portName, "LPT2");
  EXPECT_STREQ(entries[0].modelName, "Trelmark Sim 1");
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});

  EXPECT_EQ(test::StopSim(sim), 0);
}

}  // namespace
}  // namespace tavmux::test
