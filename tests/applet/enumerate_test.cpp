// Peripheral enumeration: the switches, the database walk, the port scan against the
// simulated peripheral on LPT2, filters, skipped ports, the last known answer of a port
// that does not open, the callback's stop, and network redirection.
#include "applet_fixture.h"

namespace tavmux::test {
namespace {

// Runs the enumeration against simulated ports and judges it by four traces: the result, the
// number of callback reports, the logged port opens and the entries left in the database. With the
// switch on, a call walks the database if it holds entries of the class, and scans the ports if it
// holds none or a scan is forced. The result is 0 when something was counted and 43 otherwise. The
// last tests look at network redirection alone, first with a replaced connection query and then
// through the registry. Counters live in function statics because the callback receives no
// context, so each test must reset them.
int& Reports() {
  static int reports = 0;
  return reports;
}
uint32_t& StopAfter() {  // the callback answers 0 at this report (0: never)
  static uint32_t stop = 0;
  return stop;
}
uint32_t CountingCallback(uint32_t argument) {
  EXPECT_EQ(argument, 0u);
  ++Reports();
  // Compares with at least, not equal, so a walk that ignored the first 0 would keep getting 0
  // while the report count gives it away.
  return StopAfter() != 0 && static_cast<uint32_t>(Reports()) >= StopAfter() ? 0 : 1;
}

class EnumerateTest : public AppletFixture {
 protected:
  void SetUp() override {
    AppletFixture::SetUp();
    Reports() = 0;
    StopAfter() = 0;
  }
  // By default there is no filter and no forced scan, so what the database holds decides whether
  // ports are touched.
  uint32_t Enumerate(const char* filter = nullptr, uint32_t forceScan = 0,
                     uint32_t mask = kPeripheralClassMask) {
    return AppletEnumPeripherals(mask, CountingCallback, filter, forceScan);
  }
  static std::vector<std::string> Opens() { return LoggedWith("open "); }
  // Returns a copy, so callers can remove entries while looping over it. A negative answer counts
  // as no entries.
  static std::vector<KestraEntryInfo> Entries() {
    std::vector<KestraEntryInfo> entries(16);
    const int32_t n = KestraAdminList(entries.data(), 16);
    entries.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return entries;
  }
  // Writing the registry replaces all of it, so the enumeration switch has to be written again
  // along with the redirection. The remote name must come with its backslashes already doubled for
  // the registry text.
  void Redirect(const char* port, const char* remote) {
    sandbox_.WriteRegistry(std::string(kEnumerateOn) +
                           "\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Redirected]\n\"" + port +
                           "\"=\"" + remote + "\"\n");
  }
  // The scan goes through the ports in this order, and the logs are compared in order.
  const std::vector<std::string> kAllPorts = {"open LPT1", "open LPT2", "open LPT3"};
};

// The mask is checked before the switches are read: ReleasePort is 1 in the registry, yet the
// state keeps 0.
TEST_F(EnumerateTest, ClassMaskWithoutCommonBitReadsNothing) {
  WriteSwitches("\"Enumerate\"=dword:00000001\n\"ReleasePort\"=dword:00000001\n");
  StartSim(1);
  EXPECT_EQ(Enumerate(nullptr, 1, 0x1), 43u);
  EXPECT_EQ(State().releasePort, 0);
  EXPECT_EQ(CallLog(), std::vector<std::string>{});
  EXPECT_EQ(Reports(), 0);
}

TEST_F(EnumerateTest, SwitchOffStillRefreshesReleasePort) {
  StartSim(1);
  struct Case {
    const char* values;
    int32_t releasePort;
  };
  // Of the values here, 0, 2 and a missing Enumerate all mean off; the other tests turn it on with
  // their own setup. ReleasePort is taken over before the call gives up.
  for (const Case c : {Case{"\"Enumerate\"=dword:00000000\n\"ReleasePort\"=dword:00000005\n", 5},
                       Case{"\"ReleasePort\"=dword:00000007\n", 7},
                       Case{"\"Enumerate\"=dword:00000002\n\"ReleasePort\"=dword:00000000\n", 0},
                       Case{"", 0}}) {
    // 99 is a marker that tells a value read from the registry from one left alone. With no
    // ReleasePort value the state must keep it.
    State().releasePort = 99;
    WriteSwitches(c.values);
    EXPECT_EQ(Enumerate(nullptr, 1), 43u) << c.values;
    EXPECT_EQ(State().releasePort, c.values[0] == '\0' ? 99 : c.releasePort) << c.values;
  }
  sandbox_.WriteRegistry("REGEDIT4\n");  // no key at all
  EXPECT_EQ(Enumerate(nullptr, 1), 43u);
  EXPECT_EQ(CallLog(), std::vector<std::string>{});
  EXPECT_EQ(Reports(), 0);
  EXPECT_EQ(Entries().size(), 0u);
}

TEST_F(EnumerateTest, DatabaseWalkTouchesNoPort) {
  StartSim(1);
  AddPeripheral("LPT1");
  AddPeripheral("LPT2");
  // Lacks the 0x20 bit that marks an entry for this transport, so it is not counted.
  AddPeripheral("LPT3", 0x0);  // of the class, but not of this transport
  KestraAdminAdd("LPT3", "Other", 0x1, 0x20);  // another class
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Reports(), 2);
  EXPECT_EQ(Opens(), std::vector<std::string>{});
  EXPECT_EQ(Entries().size(), 4u);

  // A filter: entries of other ports are counted, not reported.
  Reports() = 0;
  // Port names match in either letter case.
  EXPECT_EQ(Enumerate("lpt2"), 0u);
  EXPECT_EQ(Reports(), 1);
  Reports() = 0;
  // The answer is 0 without a single report, because the entries on LPT1 and LPT2 are still
  // counted.
  EXPECT_EQ(Enumerate("LPT3"), 0u);
  EXPECT_EQ(Reports(), 0);
  Reports() = 0;
  EXPECT_EQ(Enumerate("*"), 0u);
  EXPECT_EQ(Reports(), 2);
  // The callback's 0 ends the walk.
  Reports() = 0;
  // The stopped walk still answers 0: an entry was counted before the callback ended it.
  StopAfter() = 1;
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Reports(), 1);
  EXPECT_EQ(Opens(), std::vector<std::string>{});
}

// Entries of the class exist, so the call walks the database and does not fall back to a scan,
// even though it counts none of them.
TEST_F(EnumerateTest, DatabaseWalkOfEntriesWithoutTheBitFindsNone) {
  AddPeripheral("LPT1", 0x0);
  AddPeripheral("LPT2", 0x10);
  EXPECT_EQ(Enumerate(), 43u);
  EXPECT_EQ(Reports(), 0);
  EXPECT_EQ(Opens(), std::vector<std::string>{});
}

TEST_F(EnumerateTest, ScanFindsThePeripheralOnLpt2) {
  StartSim(1);
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Reports(), 1);
  EXPECT_EQ(Opens(), kAllPorts);
  // Exactly one entry is added, for the port that answered, and the comparison covers its model,
  // port and class.
  EXPECT_EQ(LoggedWith("DBAddEntryEx"),
            std::vector<std::string>{std::string("DBAddEntryEx ") + kSimModel + " LPT2 " +
                                     std::to_string(kPeripheralClassMask)});
  const std::vector<KestraEntryInfo> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_STREQ(entries[0].portName, "LPT2");
  EXPECT_STREQ(entries[0].modelName, kSimModel);
  EXPECT_EQ(entries[0].classMask, kPeripheralClassMask);
  const PeripheralSlot& slot = State().peripheralSlots[1];
  EXPECT_STREQ(slot.model, kSimModel);
  EXPECT_EQ(slot.mlcCapable, 1u);
  // LPT1 was opened but gave no device ID, so its slot stays empty.
  EXPECT_STREQ(State().peripheralSlots[0].model, "");

  // Now the database knows it: the next call walks it, touching no port.
  CallLog().clear();
  Reports() = 0;
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Reports(), 1);
  EXPECT_EQ(Opens(), std::vector<std::string>{});
  // forceScan scans all the same; the known port is answered from the database.
  EXPECT_EQ(Enumerate(nullptr, 1), 0u);
  EXPECT_EQ(Reports(), 2);
  // LPT2 is missing from the opens, yet the report count rises from 1 to 2.
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open LPT1", "open LPT3"}));
  EXPECT_EQ(LoggedWith("DBAddEntryEx"), std::vector<std::string>{});
}

TEST_F(EnumerateTest, ScanWithoutPeripheralsFindsNone) {
  EXPECT_EQ(Enumerate(), 43u);
  EXPECT_EQ(Opens(), kAllPorts);
  EXPECT_EQ(Reports(), 0);
}

TEST_F(EnumerateTest, PortFilterInTheScan) {
  StartSim(0);
  StartSim(1);
  const uint32_t lpt3 = AddPeripheral("LPT3", 0x20);
  struct Case {
    const char* filter;
    std::vector<std::string> opens;
    int reports;
    uint32_t result;
  };
  // The LPT3 entry is of the class: every scan counts it; only a scan of LPT3 reports it.
  for (const Case& c : {Case{"LPT2", {"open LPT2"}, 1, 0},
                        Case{"lpt1", {"open LPT1"}, 1, 0},
                        Case{"LPT2:", {}, 0, 0},
                        Case{"*", {"open LPT1", "open LPT2"}, 3, 0}}) {
    // Removes what the previous case found, since a known port would be answered without an open.
    // The LPT3 entry has to stay for the counts.
    for (const KestraEntryInfo& e : Entries()) {
      if (e.entry != lpt3) KestraAdminRemove(e.entry);
    }
    CallLog().clear();
    Reports() = 0;
    EXPECT_EQ(Enumerate(c.filter, 1), c.result) << c.filter;
    EXPECT_EQ(Opens(), c.opens) << c.filter;
    EXPECT_EQ(Reports(), c.reports) << c.filter;
  }
  KestraAdminRemove(lpt3);
  for (const KestraEntryInfo& e : Entries()) KestraAdminRemove(e.entry);
  // With the LPT3 entry gone, the same colon filter has nothing to count and gives 43.
  EXPECT_EQ(Enumerate("LPT2:", 1), 43u);
}

TEST_F(EnumerateTest, PortLeftAloneIsNotProbed) {
  StartSim(1);
  // 0x30 is 0x10 and 0x20 together. The port is neither opened nor counted, even in a forced scan.
  AddPeripheral("LPT2", 0x30);  // both bits: 0x10 wins
  EXPECT_EQ(Enumerate(nullptr, 1), 43u);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open LPT1", "open LPT3"}));
  EXPECT_EQ(Reports(), 0);
}

TEST_F(EnumerateTest, RedirectedPortIsNotProbed) {
  StartSim(1);
  Redirect("LPT2", "\\\\\\\\server\\\\queue");
  EXPECT_EQ(Enumerate(), 43u);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open LPT1", "open LPT3"}));
  EXPECT_EQ(Reports(), 0);
  EXPECT_EQ(Entries().size(), 0u);
  // An empty remote name redirects nothing.
  Redirect("LPT2", "");
  // The log still holds the first scan's opens, which would spoil the comparison.
  CallLog().clear();
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Opens(), kAllPorts);
}

TEST_F(EnumerateTest, PortThatDoesNotOpenIsAnsweredFromItsSlot) {
  StartSim(1);
  // This first scan stores the model in the slot, which is the answer used later.
  ASSERT_EQ(Enumerate(), 0u);
  // With the entry gone the port cannot be answered from the database. Stopping the simulator and
  // unmapping the port then makes the open fail, leaving the slot as the source.
  for (const KestraEntryInfo& e : Entries()) KestraAdminRemove(e.entry);
  StopSim(1);
  UnmapPort(1);
  CallLog().clear();
  Reports() = 0;
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(Reports(), 1);
  EXPECT_EQ(LoggedWith("DBAddEntryEx"),
            std::vector<std::string>{std::string("DBAddEntryEx ") + kSimModel + " LPT2 " +
                                     std::to_string(kPeripheralClassMask)});
  // A slot that never knew a model contributes nothing.
  for (const KestraEntryInfo& e : Entries()) KestraAdminRemove(e.entry);
  // The call before added the entry again, so it is removed first; then the emptied model leaves
  // nothing to report.
  State().peripheralSlots[1].model[0] = '\0';
  EXPECT_EQ(Enumerate(), 43u);
}

TEST_F(EnumerateTest, CallbackStopsTheScan) {
  StartSim(1);
  AddPeripheral("LPT1");
  StopAfter() = 1;
  EXPECT_EQ(Enumerate(nullptr, 1), 0u);
  EXPECT_EQ(Reports(), 1);
  // The known LPT1 is reported first and the callback answers 0, so the scan ends before its first
  // open.
  EXPECT_EQ(Opens(), std::vector<std::string>{});  // LPT1 known; LPT2 never reached
  // Without a callback every port is visited.
  CallLog().clear();
  EXPECT_EQ(AppletEnumPeripherals(kPeripheralClassMask, nullptr, nullptr, 1), 0u);
  EXPECT_EQ(Opens(), (std::vector<std::string>{"open LPT2", "open LPT3"}));
}

TEST_F(EnumerateTest, ProbeTakesAnOfflinePortBackWhateverTheModel) {
  StartSim(1, {"--device-id", "MFG:X;CMD:PCL,MLC;MDL:Trelmark Else;"});
  PeripheralSlot& slot = State().peripheralSlots[1];
  slot.offline = 1;
  // Differs from the model the port will answer. The probe must clear the offline flag all the
  // same, update the model and leave this field alone.
  std::snprintf(slot.expectedModel, sizeof(slot.expectedModel), "Trelmark Old");
  EXPECT_EQ(Enumerate(), 0u);
  EXPECT_EQ(slot.offline, 0u);
  EXPECT_STREQ(slot.expectedModel, "Trelmark Old");
  EXPECT_STREQ(slot.model, "Trelmark Else");
}

TEST_F(EnumerateTest, ModelsThatAreNotForThisTransport) {
  struct Case {
    const char* deviceId;
    uint32_t offlineAfter;
  };
  // Without the product word, or without MLC: not added, not counted, the slot's last
  // answer kept, but the port is online again. Without a model: nothing changes.
  for (const Case c : {Case{"CMD:PCL,MLC;MDL:Other 5;", 0}, Case{"CMD:PCL;MDL:Trelmark 5;", 0},
                       Case{"CMD:MLC;", 1}, Case{"CMD:MLC;MDL:", 1}, Case{"CMD:MLC;MDL:;", 0}}) {
    StartSim(1, {"--device-id", c.deviceId});
    PeripheralSlot& slot = State().peripheralSlots[1];
    // Set anew for each case, because an earlier one may have cleared it. Starting from a capable
    // slot with a known model shows that neither is overwritten.
    slot.offline = 1;
    std::snprintf(slot.model, sizeof(slot.model), "Previous");
    slot.mlcCapable = 1;
    CallLog().clear();
    EXPECT_EQ(Enumerate(), 43u) << c.deviceId;
    EXPECT_EQ(slot.offline, c.offlineAfter) << c.deviceId;
    EXPECT_STREQ(slot.model, "Previous") << c.deviceId;
    EXPECT_EQ(slot.mlcCapable, 1u) << c.deviceId;
    EXPECT_EQ(LoggedWith("DBAddEntryEx"), std::vector<std::string>{}) << c.deviceId;
  }
  EXPECT_EQ(Reports(), 0);
}

// The redirector's answers and what each one means.
uint32_t& SeamAnswer() {
  static uint32_t answer = 0;
  return answer;
}
std::string& SeamName() {
  static std::string name;
  return name;
}
// Records the name it was asked for, so the tests can see how the port name was prepared. It fills
// the remote name just for the answer 0.
uint32_t SeamQuery(const char* localName, char* remoteName, uint32_t* size) {
  SeamName() = localName;
  EXPECT_EQ(*size, 128u);
  if (SeamAnswer() == 0) std::snprintf(remoteName, *size, "\\\\host\\queue");
  return SeamAnswer();
}

TEST(RedirectionTest, EveryCode) {
  platform::SetConnectionQuery(SeamQuery);
  struct Case {
    uint32_t code;
    int redirected;
  };
  // Four codes count as redirected: 0, 234, 1201 and 1208. The other six leave the port open to
  // probing, and each code is kept as the last error.
  for (const Case c : {Case{0, 1}, Case{234, 1}, Case{1201, 1}, Case{1208, 1}, Case{1200, 0},
                       Case{1203, 0}, Case{1222, 0}, Case{2250, 0}, Case{5, 0}, Case{87, 0}}) {
    SeamAnswer() = c.code;
    EXPECT_EQ(IsPortRedirected("LPT1"), c.redirected) << c.code;
    EXPECT_EQ(platform::LastConnectionError(), c.code);
  }
  SeamAnswer() = 2250;
  // One trailing colon is dropped and the letter case is kept, so a doubled colon leaves one
  // behind. A name of 600 characters is cut to 511.
  IsPortRedirected("lpt3:");
  EXPECT_EQ(SeamName(), "lpt3");
  IsPortRedirected("LPT1::");
  EXPECT_EQ(SeamName(), "LPT1:");
  IsPortRedirected(std::string(600, 'A').c_str());
  EXPECT_EQ(SeamName(), std::string(511, 'A'));
  EXPECT_EQ(IsPortRedirected(nullptr), 0);
  // Removes the replacement, since the registry test below needs the built-in query.
  platform::SetConnectionQuery(nullptr);
}

TEST(RedirectionTest, RegistryAnswers) {
  Sandbox sandbox;
  const std::string longName(200, 'q');
  sandbox.WriteRegistry(
      "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\TAVMUX\\Redirected]\n"
      "\"LPT1\"=\"\\\\\\\\srv\\\\lp\"\n\"LPT2\"=\"" + longName + "\"\n\"LPT3\"=dword:00000001\n"
      "\"COM1\"=\"\"\n");
  char remote[128];
  uint32_t size = sizeof(remote);
  EXPECT_EQ(platform::GetConnection("lpt1", remote, &size), 0u);
  EXPECT_STREQ(remote, "\\\\srv\\lp");
  size = sizeof(remote);
  EXPECT_EQ(platform::GetConnection("LPT2", remote, &size), platform::kErrorMoreData);
  // The size comes back as the room needed: 200 characters and the terminator.
  EXPECT_EQ(size, 201u);
  // The call before raised size to 201, more than the 128 bytes the array has, so it must be set
  // back.
  size = sizeof(remote);
  EXPECT_EQ(platform::GetConnection("LPT3", remote, &size), platform::kErrorBadDevice);
  EXPECT_EQ(platform::GetConnection("COM1", remote, &size), platform::kErrorNotConnected);
  EXPECT_EQ(platform::GetConnection("COM2", remote, &size), platform::kErrorNotConnected);
  EXPECT_EQ(platform::GetConnection("", remote, &size), platform::kErrorBadDevice);
  EXPECT_EQ(platform::GetConnection(nullptr, remote, &size), platform::kErrorBadDevice);
  EXPECT_EQ(IsPortRedirected("LPT1:"), 1);
  EXPECT_EQ(IsPortRedirected("LPT2"), 1);  // too long for the buffer still counts
  EXPECT_EQ(IsPortRedirected("LPT3"), 0);
  sandbox.WriteRegistry("REGEDIT4\n");
  EXPECT_EQ(IsPortRedirected("LPT1"), 0);
  // The check also renews the last error, so it reflects this query and not an earlier one.
  EXPECT_EQ(platform::LastConnectionError(), platform::kErrorNotConnected);
}

}  // namespace
}  // namespace tavmux::test
