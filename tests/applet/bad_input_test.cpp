// Every export called with what a careless or hostile host may pass: nulls, stale, freed,
// foreign and made-up handle addresses, negative and huge lengths, invalid kinds, unknown
// peripherals, and device IDs of any bytes. Each gets a defined result and nothing crashes.
#include <climits>
#include <functional>
#include <random>

#include "applet_fixture.h"

namespace tavmux::test {
namespace {

// Builds a table of bad calls as closures, runs them one by one against a simulated peripheral on
// LPT2, and after each looks at the state the exports share. Two live channels stay open
// throughout, so a bad call that harms a good channel shows at once. Cases that take the port
// offline are followed by a repair that reopens both channels, because the next case needs them.
// The second part swaps the port table for one that answers with random bytes and feeds those
// through the enumeration.
class BadInputTest : public AppletFixture {
 protected:
  void SetUp() override {
    AppletFixture::SetUp();
    StartSim(1);
    entry_ = AddPeripheral("LPT2");
    OpenLive();
    // A freed address: opened and closed.
    ChannelOpenParams params = Params(1);
    // Opened while both live channels exist, so its address differs from theirs. A later OpenLive
    // may get this address again, but the stale-handle cases have run by then.
    ASSERT_EQ(AppletOpenChannel(entry_, 2, 0, &params, &stale_), 0u);
    ASSERT_EQ(AppletCloseChannel(stale_), 0u);
    // A copy with a live channel's contents at an address that no open returned: it has to be
    // refused for its address, since its fields look right.
    foreign_ = Fields(stream_);
  }
  void TearDown() override {
    AppletCloseChannel(stream_);
    AppletCloseChannel(packet_);
    AppletFixture::TearDown();
  }
  // Opens kind 1 on socket 2 and kind 2 on socket 3. It overwrites both pointers, so whoever calls
  // it again must close the old handles first.
  void OpenLive() {
    ChannelOpenParams s = Params(1), p = Params(2);
    ASSERT_EQ(AppletOpenChannel(entry_, 2, 0, &s, &stream_), 0u);
    ASSERT_EQ(AppletOpenChannel(entry_, 3, 0, &p, &packet_), 0u);
  }
  // The fourth address lies 4 bytes inside a live handle; the last two are near the bottom and the
  // top of the address space. Reading through them could crash, so an export has to judge the
  // address before it looks at any field.
  std::vector<ChannelHandle*> BadHandles() {
    return {nullptr,
            stale_,
            &foreign_,
            reinterpret_cast<ChannelHandle*>(reinterpret_cast<char*>(stream_) + 4),
            reinterpret_cast<ChannelHandle*>(uintptr_t{0x1000}),
            reinterpret_cast<ChannelHandle*>(~uintptr_t{0xF})};
  }

  uint32_t entry_ = 0;
  ChannelHandle* stream_ = nullptr;
  ChannelHandle* packet_ = nullptr;
  ChannelHandle* stale_ = nullptr;
  ChannelHandle foreign_{};
};

struct Case {
  std::string what;
  std::function<uint32_t()> call;
  uint32_t expected;
  // The slot's offline flag must match this after the call; true also makes the loop reopen the
  // channels.
  bool takesPortOffline;
};

// The closures are built first and run later. They read stream_ and packet_ when they run, so they
// see reopened channels, while loop variables are captured by value because they are gone by then.
TEST_F(BadInputTest, EveryExport) {
  char buffer[64] = {};
  std::vector<Case> cases;
  auto add = [&cases](std::string what, std::function<uint32_t()> call, uint32_t expected,
                      bool offline = false) {
    cases.push_back(Case{std::move(what), std::move(call), expected, offline});
  };

  add("info query 2 without destination", [] { return AppletInfo(2, 0, nullptr); }, 0);
  add("info unknown query", [&] { return AppletInfo(0xFFFFFFFF, 0, buffer); }, 0);
  add("enumerate without common class bit", [] {
    return AppletEnumPeripherals(0x80000000u, nullptr, nullptr, 1);
  }, 43);
  // Filters that name no port probe nothing; the LPT2 entry of the class is still counted.
  add("enumerate with an empty filter", [] {
    // The last argument forces the port scan; without it the entry in the database would be walked
    // instead.
    return AppletEnumPeripherals(kPeripheralClassMask, nullptr, "", 1);
  }, 0);
  const std::string longFilter(1000, 'x');
  add("enumerate with a long filter", [&] {
    return AppletEnumPeripherals(kPeripheralClassMask, nullptr, longFilter.c_str(), 1);
  }, 0);

  ChannelHandle* out = nullptr;
  add("open without handle address", [&] {
    ChannelOpenParams p = Params(1);
    return AppletOpenChannel(entry_, 2, 0, &p, nullptr);
  }, 14);
  add("open without parameters", [&] { return AppletOpenChannel(entry_, 2, 0, nullptr, &out); },
      0xFFFF);
  // All three fail the same way, and the live entry's number is not among them.
  for (uint32_t peripheral : {0u, 0xFFFFFFFFu, 12345u}) {
    add("open of unknown peripheral " + std::to_string(peripheral), [&, peripheral] {
      ChannelOpenParams p = Params(1);
      return AppletOpenChannel(peripheral, 2, 0, &p, &out);
    }, 0xFFFF);
  }
  // 0 and 3 lie just outside the valid kinds 1 and 2. The call returns the general 0xFFFF; the
  // precise reason comes back in the parameters' result field.
  for (uint8_t kind : {0, 3, 255}) {
    add("open of kind " + std::to_string(kind), [&, kind] {
      ChannelOpenParams p = Params(kind);
      const uint32_t result = AppletOpenChannel(entry_, 4, 0, &p, &out);
      EXPECT_EQ(p.result, MLC_ERR_BAD_KIND);
      return result;
    }, 0xFFFF);
  }
  add("open with a notify window that is none", [&] {
    ChannelOpenParams p = Params(1);
    p.notifyWindow = 0xDEADBEEF;
    const uint32_t result = AppletOpenChannel(entry_, 4, 0, &p, &out);
    EXPECT_EQ(p.result, MLC_ERR_BAD_WINDOW);
    return result;
  }, 0xFFFF);

  // Close and poll treat an unknown handle as nothing to do and answer 0, while read and write
  // report 0xFFFF.
  for (ChannelHandle* bad : BadHandles()) {
    const std::string name = std::to_string(reinterpret_cast<uintptr_t>(bad));
    add("close " + name, [bad] { return AppletCloseChannel(bad); }, 0);
    add("poll " + name, [bad] { return AppletPollChannels(bad); }, 0);
    add("read " + name, [&, bad] {
      int32_t length = 16;
      // 55 is a marker: a refused handle must leave both the length and the options' result as
      // they came in.
      TransferOptions options{55, 0, 0};
      const uint32_t result = AppletReadChannel(bad, buffer, &length, &options);
      EXPECT_EQ(length, 16);
      EXPECT_EQ(options.result, 55);
      return result;
    }, 0xFFFF);
    add("write " + name, [&, bad] {
      int32_t length = 16;
      return AppletWriteChannel(bad, buffer, &length, nullptr);
    }, 0xFFFF);
  }
  // A missing length is refused before any transfer, so the port stays online, unlike the failures
  // further down.
  add("read without length", [&] { return AppletReadChannel(stream_, buffer, nullptr, nullptr); },
      0xFFFF);
  add("write without length",
      [&] { return AppletWriteChannel(packet_, buffer, nullptr, nullptr); }, 0xFFFF);
  // A null buffer asks how much there is or could go; the huge length moves nothing.
  add("stream read, no buffer, huge length", [&] {
    int32_t length = INT32_MAX;
    const uint32_t result = AppletReadChannel(stream_, nullptr, &length, nullptr);
    EXPECT_EQ(length, 0);
    return result;
  }, 0);
  add("packet read, no buffer, huge length", [&] {
    int32_t length = INT32_MAX;
    return AppletReadChannel(packet_, nullptr, &length, nullptr);
  }, 0);
  add("stream write, no buffer, huge length", [&] {
    int32_t length = INT32_MAX;
    return AppletWriteChannel(stream_, nullptr, &length, nullptr);
  }, 0);
  // Failures of the transfer itself take the port offline.
  add("read of negative length", [&] {
    int32_t length = -1;
    return AppletReadChannel(stream_, buffer, &length, nullptr);
  }, 0xFFFF, true);
  add("write of the least length", [&] {
    // The least 32-bit value has no positive counterpart, so code that negates the length would
    // overflow.
    int32_t length = INT32_MIN;
    return AppletWriteChannel(packet_, buffer, &length, nullptr);
  }, 38, true);
  add("packet write, no buffer, some length", [&] {
    int32_t length = 10;
    return AppletWriteChannel(packet_, nullptr, &length, nullptr);
  }, 38, true);
  add("packet write longer than a packet", [&] {
    // 70000 does not fit in 16 bits: cut to that width it would become 4464 and could pass for an
    // ordinary packet.
    std::vector<char> big(70000);
    int32_t length = static_cast<int32_t>(big.size());
    return AppletWriteChannel(packet_, big.data(), &length, nullptr);
  }, 38, true);

  const std::string longName(5000, 'M');
  for (const char* name : {static_cast<const char*>(nullptr), "", "MLC\n", longName.c_str()}) {
    // A wrong begin is still counted, so the end here is the last one and answers 7 too. Both
    // answers are folded into one number because a case holds a single expected result.
    add("begin and end with a wrong name", [name] {
      const uint32_t begin = AppletTransportBegin(name);
      const uint32_t end = AppletTransportEnd(name);
      return begin == 7 && end == 7 ? 7u : 0u;
    }, 7);
  }
  add("modify access", [] { return AppletModifyAccess(); }, 3);

  for (const Case& c : cases) {
    // Marks the output before each case, so that a failed open can be seen to leave it alone or
    // set it to null, and nothing else.
    out = reinterpret_cast<ChannelHandle*>(0x4321);
    EXPECT_EQ(c.call(), c.expected) << c.what;
    if (c.expected == 0xFFFF && out != reinterpret_cast<ChannelHandle*>(0x4321)) {
      EXPECT_EQ(out, nullptr) << c.what;
    }
    const PeripheralSlot& slot = State().peripheralSlots[1];
    EXPECT_EQ(slot.offline, c.takesPortOffline ? 1u : 0u) << c.what;
    if (c.takesPortOffline) {
      // Back online by hand, with fresh channels, for the next case.
      AppletCloseChannel(stream_);
      AppletCloseChannel(packet_);
      State().peripheralSlots[1].offline = 0;
      OpenLive();
    }
    EXPECT_TRUE(ChannelLive(Fields(stream_).channelId)) << c.what;
    EXPECT_TRUE(ChannelLive(Fields(packet_).channelId)) << c.what;
    EXPECT_EQ(State().transportUsers, 0) << c.what;
  }
  // The two live handles are all that may remain; a handle leaked by a failed open would raise the
  // count.
  EXPECT_EQ(LiveChannelHandleCount(), handlesBefore_ + 2);
}

// Device IDs of any bytes and any delivered count, through the enumeration's probe.
struct RandomPort {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random{20261223};
  int opens = 0;
  int closes = 0;
};
// Global because the port table holds plain function pointers, which cannot carry state.
RandomPort randomPort;

int32_t RandomOpen(const char*, int32_t) {
  ++randomPort.opens;
  return 5;
}
int32_t RandomClose(int32_t port) {
  EXPECT_EQ(port, 5);
  ++randomPort.closes;
  return 1;
}
// The count goes in as the room asked for and comes out as the bytes delivered. About once in
// sixteen calls it comes out as a raw random number instead, which can be far above 255.
int32_t RandomEscape(int32_t, uint32_t function, void* in, void* out) {
  EXPECT_EQ(function, 18u);
  auto* count = static_cast<uint32_t*>(in);
  EXPECT_EQ(*count, 255u);
  auto* bytes = static_cast<unsigned char*>(out);
  const uint32_t delivered = randomPort.random() % 256;  // never more than asked
  for (uint32_t i = 0; i < delivered; ++i) bytes[i] = static_cast<unsigned char>(randomPort.random());
  // Bytes 0 and 0xFF make a prefix of 255, which is not below any delivered count, so these
  // answers reach the parser more often.
  if (randomPort.random() % 2 == 0 && delivered > 2) {
    bytes[0] = 0;
    bytes[1] = 0xFF;  // a prefix that passes the check
  }
  if (randomPort.random() % 3 == 0 && delivered > 8) std::memcpy(bytes + 2, "MDL:", 4);
  *count = randomPort.random() % 16 == 0 ? randomPort.random() : delivered;
  // Gives 0 to 7, so about one call in eight reports failure although bytes were written.
  return static_cast<int32_t>(randomPort.random() % 8);
}
const PortIo kRandomPort = {RandomOpen, RandomClose, nullptr, nullptr, RandomEscape, nullptr,
                            nullptr};

TEST_F(AppletFixture, DeviceIdsOfAnyBytes) {
  SetPortIo(&kRandomPort);
  randomPort = RandomPort{};
  for (int i = 0; i < 2000; ++i) {
    const uint32_t result = AppletEnumPeripherals(kPeripheralClassMask, nullptr, "LPT1", 1);
    EXPECT_TRUE(result == 0 || result == 43) << result;
    const PeripheralSlot& slot = State().peripheralSlots[0];
    // A terminator must lie within the array, however long the random model was.
    ASSERT_LT(strnlen(slot.model, sizeof(slot.model)), sizeof(slot.model));
    // Walks a copy of the list, so entries can be removed inside the loop. A negative count is
    // taken as an empty list.
    for (const KestraEntryInfo& e : [] {
           std::vector<KestraEntryInfo> v(64);
           v.resize(static_cast<std::size_t>(std::max(0, KestraAdminList(v.data(), 64))));
           return v;
         }()) {
      ASSERT_NE(std::strstr(e.modelName, "Trelmark"), nullptr) << e.modelName;
      // Without the removal the next scan would answer LPT1 from the database and not open it, and
      // the count of 2000 opens would fail.
      KestraAdminRemove(e.entry);
    }
  }
  EXPECT_EQ(randomPort.opens, 2000);
  EXPECT_EQ(randomPort.closes, 2000);
  SetPortIo(&kCountingPort);
}

}  // namespace
}  // namespace tavmux::test
