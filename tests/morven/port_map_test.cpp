// Port names and the port map: which back-end a name reaches, and clear reasons when none.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "support/sandbox.h"
#include "vport_peer.h"

namespace tavmux::test {
namespace {

std::string RegistryWithPorts(const std::string& values) {
  return "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]\n" + values;
}

// Opens `name`, checks that it reached `peer`, and closes it.
void ExpectOpensTo(const char* name, VportPeer& peer) {
  // Peers serve several names in a row, so the count is compared with its value before this open,
  // not with 1.
  const int before = peer.Opens();
  const int32_t handle = VCOMM_OpenComm(name, -1);
  ASSERT_GT(handle, 0) << name << ": " << VCOMM_LastOpenFailure();
  // A success must leave an empty reason even when an earlier open on this thread failed.
  EXPECT_STREQ(VCOMM_LastOpenFailure(), "");
  EXPECT_TRUE(peer.WaitConnected());
  EXPECT_EQ(peer.Opens(), before + 1) << name << " reached another peer";
  EXPECT_EQ(VCOMM_CloseComm(handle), 1);
  // Waiting for the hang-up keeps this connection from being taken for that of the next open on
  // the same peer.
  EXPECT_TRUE(peer.WaitDisconnected());
}

// Zero and negative handles both count as failure. Only a part of the reason is matched, so
// callers can leave out paths that change from run to run.
void ExpectOpenFails(const char* name, const std::string& reasonPart) {
  // Streaming a null char pointer is undefined, hence the substitute text.
  EXPECT_LE(VCOMM_OpenComm(name, -1), 0) << (name != nullptr ? name : "(null)");
  const std::string reason = VCOMM_LastOpenFailure();
  EXPECT_NE(reason.find(reasonPart), std::string::npos)
      << "reason \"" << reason << "\" lacks \"" << reasonPart << "\"";
}

TEST(PortNames, EachNameReachesItsOwnPortInAnyCaseWithOptionalColon) {
  // Declared first, so it is destroyed last, after the peers whose sockets lie in its directory.
  Sandbox sandbox;
  VportPeer one(sandbox.Directory() + "/1.sock");
  VportPeer two(sandbox.Directory() + "/2.sock");
  VportPeer three(sandbox.Directory() + "/3.sock");
  setenv("TAVMUX_PORTS",
         ("LPT1=sim:" + one.Path() + ",LPT2=sim:" + two.Path() + ",LPT3=sim:" + three.Path()).c_str(), 1);
  for (const char* name : {"LPT1", "lpt1", "Lpt1:"}) ExpectOpensTo(name, one);
  for (const char* name : {"LPT2", "lPt2:"}) ExpectOpensTo(name, two);
  for (const char* name : {"LPT3", "lpt3:"}) ExpectOpensTo(name, three);
}

TEST(PortNames, OtherNamesAreRefusedWithAReason) {
  Sandbox sandbox;
  VportPeer one(sandbox.Directory() + "/1.sock");
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + one.Path()).c_str(), 1);
  // LPT1 is mapped to a live peer, so a name matched too loosely would open it and show in the
  // count below. "LPT\xB1" is "LPT1" with the top bit of its last byte set (0x31 + 0x80 = 0xB1),
  // which catches a comparison that drops that bit.
  for (const char* name : {"LPT0", "LPT4", "LPT", "LPT1::", "LPT11", " LPT1", "COM1", "", "PRN",
                           "LPT1:/etc/passwd", "LPT\xB1"}) {
    ExpectOpenFails(name, "unknown port name");
  }
  ExpectOpenFails(nullptr, "no port name");
  EXPECT_EQ(one.Opens(), 0);
}

// The cases are built before any sandbox exists, so their paths need a placeholder. `name` becomes
// part of the test's name: letters, digits and underscores, with no duplicates.
struct MapCase {
  const char* name;
  std::string map;  // TAVMUX_PORTS; "@" stands for the sandbox directory
  const char* reasonPart;
};

class PortMapFailure : public ::testing::TestWithParam<MapCase> {};

TEST_P(PortMapFailure, OpenFailsWithAClearReason) {
  Sandbox sandbox;
  // A listening peer that no case may reach, and a plain file where a socket is expected.
  VportPeer bystander(sandbox.Directory() + "/live.sock");
  // Only the directory entry matters, so the descriptor is closed at once. Connecting to a plain
  // file is refused, which gives another reason than a missing path does.
  const int file = open((sandbox.Directory() + "/file.sock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  close(file);
  std::string map = GetParam().map;
  // The search resumes one character into the inserted path, so that path must hold no "@" itself.
  // In "LPT1=sim:@/live.sock" the mark is at index 9 and the next search starts at 10.
  for (size_t at = map.find('@'); at != std::string::npos; at = map.find('@', at + 1)) {
    map.replace(at, 1, sandbox.Directory());
  }
  setenv("TAVMUX_PORTS", map.c_str(), 1);
  ExpectOpenFails("LPT1", GetParam().reasonPart);
  // This matters most where LPT1 itself is mapped well and another entry is bad: the whole map
  // must be refused, not just that entry.
  EXPECT_EQ(bystander.Opens(), 0);
}

// The long path has 201 characters, more than a Unix socket address can hold. "mapped_twice"
// spells the port in two ways and gives both the same socket, yet is still refused.
INSTANTIATE_TEST_SUITE_P(
    Maps, PortMapFailure,
    ::testing::Values(
        MapCase{"unknown_backend", "LPT1=serial:/dev/ttyS0", "unknown back-end \"serial\""},
        MapCase{"no_scheme", "LPT1=@/live.sock", "malformed back-end"},
        MapCase{"scheme_only", "LPT1=sim", "malformed back-end"},
        MapCase{"empty_scheme", "LPT1=:@/live.sock", "malformed back-end"},
        MapCase{"empty_value", "LPT1=", "malformed back-end"},
        MapCase{"missing_socket", "LPT1=sim:@/absent.sock", "no socket at"},
        MapCase{"not_a_socket", "LPT1=sim:@/file.sock", "nothing is listening"},
        MapCase{"relative_path", "LPT1=sim:live.sock", "must be absolute"},
        MapCase{"empty_path", "LPT1=sim:", "must be absolute"},
        MapCase{"path_too_long", "LPT1=sim:/" + std::string(200, 'x'), "too long"},
        MapCase{"unmapped_port", "LPT2=sim:@/live.sock", "does not map LPT1"},
        MapCase{"entry_without_equals", "LPT1", "malformed entry"},
        MapCase{"bad_entry_elsewhere", "LPT1=sim:@/live.sock,LPT7=sim:/x", "malformed entry"},
        MapCase{"garbage_entry_elsewhere", "LPT1=sim:@/live.sock,hello", "malformed entry"},
        MapCase{"mapped_twice", "LPT1=sim:@/live.sock,lpt1:=sim:@/live.sock", "mapped twice"}),
    [](const ::testing::TestParamInfo<MapCase>& param) { return std::string(param.param.name); });

TEST(PortMap, EntriesMayCarrySpacesAndEmptyItems) {
  Sandbox sandbox;
  VportPeer two(sandbox.Directory() + "/2.sock");
  // Splitting at the commas gives four items: two entries, a lone space and an empty end. The LPT1
  // entry is never opened; it only has to parse with spaces around its name and value.
  setenv("TAVMUX_PORTS", (" LPT1 = usb:/x , ,LPT2=sim:" + two.Path() + ",").c_str(), 1);
  ExpectOpensTo("LPT2", two);
}

// Nothing here clears TAVMUX_PORTS first, so the test relies on no value being left from an
// earlier one.
TEST(PortMap, RegistryMapsPortsWhenTheVariableIsUnset) {
  Sandbox sandbox;
  VportPeer three(sandbox.Directory() + "/3.sock");
  // The value of the wrong type fails LPT2 alone and LPT3 still opens, whereas one malformed entry
  // in the variable fails the other ports too.
  sandbox.WriteRegistry(RegistryWithPorts("\"LPT3\"=\"sim:" + three.Path() + "\"\n"
                                          "\"LPT2\"=dword:00000001\n"));
  ExpectOpensTo("LPT3", three);
  ExpectOpenFails("LPT2", "not a port entry string");
  ExpectOpenFails("LPT1", "LPT1 is not mapped");
  // An empty variable counts as unset.
  setenv("TAVMUX_PORTS", "", 1);
  ExpectOpensTo("LPT3", three);
}

TEST(PortMap, RegistryChangesTakeEffectAtTheNextOpen) {
  Sandbox sandbox;
  VportPeer first(sandbox.Directory() + "/a.sock");
  VportPeer second(sandbox.Directory() + "/b.sock");
  sandbox.WriteRegistry(RegistryWithPorts("\"LPT1\"=\"sim:" + first.Path() + "\"\n"));
  ExpectOpensTo("LPT1", first);
  // Both opens run in one process, so a map kept from the first would lead back to the first peer.
  sandbox.WriteRegistry(RegistryWithPorts("\"LPT1\"=\"sim:" + second.Path() + "\"\n"));
  ExpectOpensTo("LPT1", second);
}

TEST(PortMap, NoRegistryFileAndNoVariableMeansUnmapped) {
  Sandbox sandbox;
  ExpectOpenFails("LPT1", "not mapped");
}

TEST(PortMap, TheVariableReplacesTheRegistryMapWhole) {
  Sandbox sandbox;
  VportPeer fromRegistry(sandbox.Directory() + "/reg.sock");
  VportPeer fromVariable(sandbox.Directory() + "/env.sock");
  // LPT2 is mapped here but not in the variable, so falling back to the registry for single ports
  // would open it.
  sandbox.WriteRegistry(RegistryWithPorts("\"LPT1\"=\"sim:" + fromRegistry.Path() + "\"\n"
                                          "\"LPT2\"=\"sim:" + fromRegistry.Path() + "\"\n"));
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + fromVariable.Path()).c_str(), 1);
  ExpectOpensTo("LPT1", fromVariable);
  ExpectOpenFails("LPT2", "does not map LPT2");
  EXPECT_EQ(fromRegistry.Opens(), 0);
}

// A port the registry does not map says why, down to the line of the file.
TEST(PortMap, AnUnmappedPortNamesTheRegistryLineThatFailed) {
  struct Case {
    const char* name;
    std::string file;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"comment on the value line", RegistryWithPorts("\"LPT1\"=\"sim:/run/a.sock\" ; lpt1\n"),
       "line 4 was skipped: text after the value (a comment goes on a line of its own"},
      {"key typo", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Port]\n\"LPT1\"=\"sim:/run/a.sock\"\n",
       "has no key [HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]; line 3 has "
       "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Port]: a typo?"},
      {"no header", "[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Ports]\n\"LPT1\"=\"sim:/run/a.sock\"\n",
       "not a registry file"},
      {"value typo", RegistryWithPorts("\"LTP1\"=\"sim:/run/a.sock\"\n"), "sets no value \"LPT1\""},
  };
  for (const Case& c : cases) {
    // A fresh sandbox for each case keeps one case's file from answering for the next.
    Sandbox sandbox;
    sandbox.WriteRegistry(c.file);
    SCOPED_TRACE(c.name);
    // Each check makes its own failing open: the first pins how the reason begins and which file
    // it names, the second the detail for this case.
    ExpectOpenFails("LPT1", "LPT1 is not mapped (no TAVMUX_PORTS, and in the registry: " + sandbox.RegistryPath());
    ExpectOpenFails("LPT1", c.says);
  }
  Sandbox sandbox;
  ExpectOpenFails("LPT1", sandbox.RegistryPath() + ": there is no such file");
}

TEST(PortMap, ASuccessfulOpenClearsTheLastReasonOfItsThreadOnly) {
  Sandbox sandbox;
  VportPeer one(sandbox.Directory() + "/1.sock");
  setenv("TAVMUX_PORTS", ("LPT1=sim:" + one.Path()).c_str(), 1);
  ExpectOpenFails("LPT2", "does not map LPT2");
  // Starts as a non-empty text, so the empty string found later must have come from the other
  // thread. The join makes reading it here free of a race.
  std::string otherThreadReason = "unset";
  std::thread other([&otherThreadReason] { otherThreadReason = VCOMM_LastOpenFailure(); });
  other.join();
  EXPECT_EQ(otherThreadReason, "");
  // The other thread's query must not have cleared this thread's reason. The open that follows
  // does clear it, which ExpectOpensTo checks.
  EXPECT_NE(std::string(VCOMM_LastOpenFailure()), "");
  ExpectOpensTo("LPT1", one);
}

}  // namespace
}  // namespace tavmux::test
