// Whole data flows against the simulated peripheral, which cuts what it sends into pieces of
// random sizes: large streams each way and many packets checked byte for byte, with polls
// driving the reads; and the same channels used by a second, real process.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "applet/attach.h"
#include "channels/buffers.h"
#include "channels/channels.h"
#include "channels/poll.h"
#include "channels/transfer.h"
#include "data_pattern.h"
#include "imports/peripheral_db.h"
#include "module/module.h"
#include "support/simulator.h"
#include "support/sandbox.h"
#include "support/command_peer.h"

namespace tavmux::test {
namespace {

// Under the sanitizers every byte costs many times more: the big runs are smaller there.
#ifdef TAVMUX_DATA_SMALL
constexpr uint32_t kStreamBytes = 8u << 20;
constexpr int kPacketCount = 10000;
#else
constexpr uint32_t kStreamBytes = 64u << 20;
constexpr int kPacketCount = 100000;
#endif

int32_t FakeGetNameEx(uint32_t, uint32_t, char* name) {
  std::snprintf(name, 128, "%s", "Generic Printer");
  return 1;
}
const PeripheralDb kFakeDb = {nullptr, nullptr, nullptr, nullptr, nullptr,
                              FakeGetNameEx, nullptr, nullptr, nullptr, nullptr};

bool Expired(std::chrono::steady_clock::time_point start, int seconds = 50) {
  return std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds);
}

// The helper program, driven by lines on a FIFO.
// Its commands can run long (a whole stream), so answers are awaited up to 55 s.
class Peer : public CommandPeer {
 public:
  explicit Peer(const Sandbox& sandbox) : CommandPeer(sandbox, "tests/data/data_child") {}
  std::string Answer() { return CommandPeer::Answer(55000); }
  std::string Ask(const std::string& line) {
    Send(line);
    return Answer();
  }
};

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", value);
  return text;
}

class SimDataTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& args) {
    std::vector<std::string> extra = {"--random-pieces", "1500"};
    extra.insert(extra.end(), args.begin(), args.end());
    ASSERT_TRUE(test::StartSim(sim_, {.socketPath = sandbox_.Directory() + "/lpt1.sock", .extra = extra, .mapAs = "LPT1"}));
    ASSERT_TRUE(ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&FakeGetNameEx))));
    attached_ = true;
    SetPeripheralDb(&kFakeDb);
  }

  void TearDown() override {
    if (attached_) {
      LockState();
      EXPECT_EQ(State().openChannelCount, 0);
      UnlockState();
      SetPeripheralDb(nullptr);
      ModuleDetach();
    }
    EXPECT_EQ(sandbox_.SharedObjects(), std::vector<std::string>{});
    if (sim_.pid > 0) {
      EXPECT_EQ(test::StopSim(sim_), 0);
    }
  }

  ChannelId Open(uint8_t peer, uint8_t kind, uint16_t size) {
    uint16_t id = 0;
    uint8_t level = 0;
    uint16_t asked = size;
    EXPECT_EQ(ChannelOpen(7, 0, peer, kind, &asked, &id, 0, 0, 0, 0, &level), 1);
    return id;
  }

  // The files the sink sockets saved, in the order the channels were opened.
  std::vector<uint8_t> Saved(int job) {
    char name[32];
    std::snprintf(name, sizeof(name), "/job-%04d.bin", job);
    std::ifstream in(saveDir_ + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::string SaveDir() {
    saveDir_ = sandbox_.Directory() + "/saved";
    EXPECT_EQ(mkdir(saveDir_.c_str(), 0700), 0);
    return saveDir_;
  }

  Sandbox sandbox_;
  Child sim_;
  bool attached_ = false;
  std::string saveDir_;
};

// Writes `length` bytes of the pattern from `seed` on a stream channel in writes of up to
// 65535 bytes, polling whenever the credit ran out. The bytes sent.
uint32_t WriteStream(ChannelId id, uint32_t length, uint32_t seed) {
  const std::vector<uint8_t> bytes = PatternBytes(length, seed);
  uint32_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  while (sent < length && !Expired(start)) {
    const auto chunk = static_cast<int32_t>(std::min<uint32_t>(length - sent, 65535));
    const int32_t n = ChannelWrite(id, bytes.data() + sent, chunk, 0, 0);
    EXPECT_GE(n, 0);
    if (n < 0) break;
    sent += static_cast<uint32_t>(n);
    if (n < chunk) PollChannels();
  }
  return sent;
}

TEST_F(SimDataTest, AStreamFromThePeripheralArrivesIntact) {
  Start({"--socket-mode", "2=produce", "--produce-bytes", std::to_string(kStreamBytes)});
  const ChannelId id = Open(2, 1, 16384);
  std::vector<uint8_t> buffer(65535);
  uint64_t received = 0;
  uint64_t mismatches = 0;
  const auto start = std::chrono::steady_clock::now();
  while (received < kStreamBytes && !Expired(start)) {
    PollChannels();
    const int32_t n = ChannelRead(id, buffer.data(), 65535, 0, 0);
    ASSERT_GE(n, 0);
    for (int32_t i = 0; i < n; ++i) {
      // The simulator's own pattern: byte k is k mod 251.
      if (buffer[static_cast<std::size_t>(i)] != PatternByte(received + static_cast<uint64_t>(i), 0)) ++mismatches;
    }
    received += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(received, kStreamBytes);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ChannelClose(id), 1);
}

TEST_F(SimDataTest, AStreamToThePeripheralArrivesIntact) {
  Start({"--socket-mode", "3=sink", "--save", SaveDir()});
  const ChannelId id = Open(3, 1, 0);
  EXPECT_EQ(WriteStream(id, kStreamBytes, 17), kStreamBytes);
  EXPECT_EQ(ChannelClose(id), 1);  // the close exchange comes after every packet
  const std::vector<uint8_t> saved = Saved(1);
  EXPECT_EQ(saved.size(), kStreamBytes);
  EXPECT_TRUE(saved == PatternBytes(kStreamBytes, 17));
}

TEST_F(SimDataTest, PacketsOfRandomLengthsComeBackWhole) {
  Start({"--socket-mode", "5=echo"});
  const ChannelId id = Open(5, 2, 1);
  std::minstd_rand lengths(7);
  std::vector<uint8_t> back(65535);
  int matched = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPacketCount && !Expired(start); ++i) {
    const auto length = static_cast<uint16_t>(1 + lengths() % 1024);
    const std::vector<uint8_t> packet = PatternBytes(length, static_cast<uint32_t>(i % 251));
    int32_t written = ChannelWrite(id, packet.data(), length, 0, 0);
    ASSERT_EQ(written, length) << "packet " << i;
    int32_t n = -15;
    while (n == -15 && !Expired(start)) {
      PollChannels();
      n = ChannelRead(id, back.data(), 65535, 0, 0);
    }
    ASSERT_EQ(n, length) << "packet " << i;
    if (std::equal(packet.begin(), packet.end(), back.begin())) ++matched;
  }
  EXPECT_EQ(matched, kPacketCount);
  EXPECT_EQ(ChannelClose(id), 1);
}

// A blocking read waits while another thread polls, as a host's timer would.
TEST_F(SimDataTest, ABlockingReadIsFilledByThePollsOfAnotherThread) {
  Start({"--socket-mode", "2=produce", "--produce-bytes", "100000"});
  ASSERT_EQ(SetupHost(0), 1);  // registers the wait window class, no host window
  const ChannelId id = Open(2, 1, 8192);
  bool stop = false;
  std::thread poller([&] {
    while (!__atomic_load_n(&stop, __ATOMIC_ACQUIRE)) {
      PollChannels();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<uint8_t> buffer(60000);
  EXPECT_EQ(ChannelRead(id, buffer.data(), 60000, 1, 20000), 60000);
  EXPECT_TRUE(buffer == PatternBytes(60000, 0));
  __atomic_store_n(&stop, true, __ATOMIC_RELEASE);
  poller.join();
  EXPECT_EQ(ChannelClose(id), 1);
  CleanupHost();
}

// --- several processes ---------------------------------------------------------------------

// A packet parked by one process is sent by the read of another, which reaches the parked
// node through the staging buffer's name; a process that exits with its packet parked leaves
// a node that the others still send.
TEST_F(SimDataTest, APacketQueuedByOneProcessIsSentByTheReadOfAnother) {
  Start({"--socket-mode", "5=echo", "--open-credit", "1"});
  const ChannelId id = Open(5, 2, 0);  // one receive buffer
  const std::vector<uint8_t> first = PatternBytes(40, 1);
  const std::vector<uint8_t> parked = PatternBytes(300, 2);
  ASSERT_EQ(ChannelWrite(id, first.data(), 40, 0, 0), 40);  // the last credit
  LockState();
  const int index = State().portLinks[0].channelMap[ChannelSlot(id)];
  PacketChannel& channel = State().packetChannels[index];
  EXPECT_EQ(channel.sendCredit, 0);
  EXPECT_EQ(QueuePacket(channel, parked.data(), 300), 300);
  UnlockState();
  {
    Peer peer(sandbox_);
    EXPECT_EQ(peer.Ask("attach " + Hex(id)), "attach 1");
    // The peer's read takes the echo of the first packet and its credit byte, then sends
    // this process's parked packet from its staging buffer.
    EXPECT_EQ(peer.Ask("read " + Hex(id)),
              "read 40 " + std::to_string(Fnv(first.data(), first.size())));
    LockState();
    EXPECT_EQ(channel.queuedCount, 0);
    UnlockState();
    EXPECT_EQ(peer.Ask("read " + Hex(id)),
              "read 300 " + std::to_string(Fnv(parked.data(), parked.size())));

    // Now the peer parks one while the channel has no credit, and exits; this process's
    // next read sends it from the staging buffer of the process that is gone.
    const std::vector<uint8_t> third = PatternBytes(10, 3);
    const std::vector<uint8_t> orphan = PatternBytes(500, 4);
    ASSERT_EQ(ChannelWrite(id, third.data(), 10, 0, 0), 10);
    const auto start = std::chrono::steady_clock::now();
    while (ChannelRead(id, nullptr, 0, 0, 0) == 0 && !Expired(start, 10)) PollChannels();
    LockState();
    const uint16_t credit = channel.sendCredit;
    channel.sendCredit = 0;
    UnlockState();
    EXPECT_EQ(peer.Ask("queue " + Hex(id) + " 1f4 4"), "queue 500");
    EXPECT_TRUE(peer.Quit());
    LockState();
    EXPECT_EQ(channel.queuedCount, 1);
    channel.sendCredit = credit == 0 ? 1 : credit;
    UnlockState();
    std::vector<uint8_t> back(1024);
    for (const std::vector<uint8_t>* expected : {&third, &orphan}) {
      int32_t n = -15;
      const auto since = std::chrono::steady_clock::now();
      while (n == -15 && !Expired(since, 10)) {
        PollChannels();
        n = ChannelRead(id, back.data(), 1024, 0, 0);
      }
      ASSERT_EQ(n, static_cast<int32_t>(expected->size()));
      EXPECT_TRUE(std::equal(expected->begin(), expected->end(), back.begin()));
    }
  }
  EXPECT_EQ(ChannelClose(id), 1);
}

// A host that writes several requests before it reads any answer: the peripheral may send
// only what the receive buffers can hold, and gets the rest of its credit as reads free them,
// so every answer arrives and the link is never reset, with one receive buffer or two.
TEST_F(SimDataTest, RequestsWrittenAheadOfTheirReadsAllGetTheirAnswers) {
  Start({"--socket-mode", "5=echo", "--grant", "8"});
  for (const uint16_t buffers : {1, 2}) {
    for (int requests = 1; requests <= 8; ++requests) {
      SCOPED_TRACE(std::to_string(buffers) + " receive buffers, " + std::to_string(requests) +
                   " requests ahead");
      const ChannelId id = Open(5, 2, buffers == 2 ? 1 : 0);
      std::vector<std::vector<uint8_t>> sent;
      for (int i = 0; i < requests; ++i) {
        sent.push_back(PatternBytes(static_cast<uint32_t>(10 + i), static_cast<uint32_t>(i)));
        ASSERT_EQ(ChannelWrite(id, sent.back().data(), static_cast<int32_t>(sent.back().size()),
                               0, 0),
                  static_cast<int32_t>(sent.back().size()));
      }
      // Time for the peripheral to send whatever its credit allows before the first read.
      const auto settle = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - settle < std::chrono::milliseconds(50)) {
        PollChannels();
      }
      std::vector<uint8_t> back(1024);
      for (int i = 0; i < requests; ++i) {
        int32_t n = -15;
        const auto start = std::chrono::steady_clock::now();
        while (n == -15 && !Expired(start, 10)) {
          PollChannels();
          n = ChannelRead(id, back.data(), 1024, 0, 0);
        }
        ASSERT_EQ(n, static_cast<int32_t>(sent[i].size())) << "answer " << i;
        EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), back.begin())) << "answer " << i;
      }
      LockState();
      EXPECT_EQ(State().portLinks[0].errorSent, 0u);
      UnlockState();
      EXPECT_EQ(ChannelClose(id), 1) << "the channel outlived every answer: no reset";
    }
  }
}

TEST_F(SimDataTest, TwoProcessesWriteStreamsOnTwoChannelsOfOneLink) {
  Start({"--socket-mode", "3=sink,4=sink", "--save", SaveDir()});
  const ChannelId mine = Open(3, 1, 0);
  const ChannelId theirs = Open(4, 1, 0);
  constexpr uint32_t kLength = kStreamBytes / 8;
  {
    Peer peer(sandbox_);
    EXPECT_EQ(peer.Ask("attach " + Hex(theirs)), "attach 1");
    peer.Send("write " + Hex(theirs) + " " + Hex(kLength) + " 5");
    EXPECT_EQ(WriteStream(mine, kLength, 9), kLength);
    EXPECT_EQ(peer.Answer(), "write " + std::to_string(kLength));
  }
  EXPECT_EQ(ChannelClose(mine), 1);
  EXPECT_EQ(ChannelClose(theirs), 1);
  EXPECT_TRUE(Saved(1) == PatternBytes(kLength, 9));
  EXPECT_TRUE(Saved(2) == PatternBytes(kLength, 5));
}

// Echoes `length` bytes of the pattern from `seed + k` on each stream channel ids[k], at most
// 8 KiB unanswered on each, checking every byte that comes back. The bytes echoed intact.
std::vector<uint32_t> EchoStreams(const std::vector<ChannelId>& ids, uint32_t length, uint32_t seed) {
  std::vector<uint32_t> sent(ids.size());
  std::vector<uint32_t> back(ids.size());
  std::vector<uint8_t> buffer(65535);
  const auto start = std::chrono::steady_clock::now();
  const auto done = [&] {
    return std::all_of(back.begin(), back.end(), [&](uint32_t n) { return n == length; });
  };
  while (!done() && !Expired(start)) {
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto pattern = static_cast<uint32_t>(seed + k);
      if (sent[k] < length && sent[k] - back[k] < 8192) {
        const uint32_t chunk = std::min<uint32_t>(length - sent[k], 1024);
        const std::vector<uint8_t> bytes = PatternBytes(chunk, pattern, sent[k]);
        const int32_t n = ChannelWrite(ids[k], bytes.data(), static_cast<int32_t>(chunk), 0, 0);
        EXPECT_GE(n, 0);
        if (n < 0) return back;
        sent[k] += static_cast<uint32_t>(n);
      }
      const int32_t n = ChannelRead(ids[k], buffer.data(), 65535, 0, 0);
      EXPECT_GE(n, 0);
      if (n < 0) return back;
      const std::vector<uint8_t> expected = PatternBytes(static_cast<uint32_t>(n), pattern, back[k]);
      if (!std::equal(expected.begin(), expected.end(), buffer.begin())) return back;
      back[k] += static_cast<uint32_t>(n);
    }
    PollChannels();
  }
  return back;
}

// A packet host in another process that writes further ahead than the peripheral's credit
// allows, beside two echoing streams of this process on the same link that answers its
// Credit commands late: every packet comes back whole and in order, every stream byte too,
// and the link is never reset.
TEST_F(SimDataTest, PacketsWrittenAheadOfTheirCreditAllComeBackBesideStreams) {
  Start({"--socket-mode", "2=echo,3=echo,5=echo", "--grant", "4", "--late", "credit=20"});
  const ChannelId packets = Open(5, 2, 1);  // two receive buffers
  const std::vector<ChannelId> streams = {Open(2, 1, 16384), Open(3, 1, 16384)};
  constexpr uint32_t kStreamLength = 256u << 10;
  constexpr int kPackets = 300;
  {
    Peer peer(sandbox_);
    EXPECT_EQ(peer.Ask("attach " + Hex(packets)), "attach 1");
    peer.Send("echo " + Hex(packets) + " " + Hex(kPackets) + " 6");  // the grant is 4
    EXPECT_EQ(EchoStreams(streams, kStreamLength, 20), std::vector<uint32_t>(2, kStreamLength));
    EXPECT_EQ(peer.Answer(), "echo " + std::to_string(kPackets));
  }
  LockState();
  EXPECT_EQ(State().portLinks[0].errorSent, 0u);
  UnlockState();
  for (const ChannelId id : streams) EXPECT_EQ(ChannelClose(id), 1);
  EXPECT_EQ(ChannelClose(packets), 1) << "the channel outlived every answer: no reset";
}

// A blocking read whose channel another process closes in the middle of the wait ends
// unfilled (-16), and a write on the id after it is refused as stale.
TEST_F(SimDataTest, AChannelClosedByAnotherProcessDuringABlockingReadEndsIt) {
  Start({"--socket-mode", "3=sink"});
  ASSERT_EQ(SetupHost(0), 1);
  const ChannelId id = Open(3, 1, 4096);
  {
    Peer peer(sandbox_);
    std::thread closer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (bool waiting = false; !waiting && !Expired(start, 10);) {
        LockState();
        waiting = IsValidChannelId(id) != 0 &&
                  State().streamChannels[State().portLinks[0].channelMap[ChannelSlot(id)]].waitWindow != 0;
        UnlockState();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_EQ(peer.Ask("close " + Hex(id)), "close 1");
    });
    std::vector<uint8_t> buffer(100);
    EXPECT_EQ(ChannelRead(id, buffer.data(), 100, 1, 20000), -16);
    closer.join();
  }
  const uint8_t byte = 0;
  EXPECT_EQ(ChannelWrite(id, &byte, 1, 0, 0), -10);
  CleanupHost();
}

// A channel opened here and closed by another process leaves this process holding handles
// of its retired buffers; the next open on the same record lets go of them and succeeds.
TEST_F(SimDataTest, AnOpenAfterAnotherProcessClosedTheChannelOnTheRecordSucceeds) {
  Start({"--socket-mode", "5=echo"});
  const ChannelId first = Open(5, 2, 1);
  const int handles = platform::OpenBufferHandleCount();
  EXPECT_EQ(handles, 3);  // two receive buffers and the staging buffer
  {
    Peer peer(sandbox_);
    EXPECT_EQ(peer.Ask("close " + Hex(first)), "close 1");
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const ChannelId again = Open(5, 2, 1);
    EXPECT_EQ(again, first);
    EXPECT_EQ(platform::OpenBufferHandleCount(), handles);
    const std::vector<uint8_t> packet = PatternBytes(64, 8);
    ASSERT_EQ(ChannelWrite(again, packet.data(), 64, 0, 0), 64);
    std::vector<uint8_t> back(1024);
    int32_t n = -15;
    const auto start = std::chrono::steady_clock::now();
    while (n == -15 && !Expired(start, 10)) {
      PollChannels();
      n = ChannelRead(again, back.data(), 1024, 0, 0);
    }
    EXPECT_EQ(n, 64);
    if (round < 2) {
      Peer peer(sandbox_);
      EXPECT_EQ(peer.Ask("close " + Hex(again)), "close 1");
    } else {
      EXPECT_EQ(ChannelClose(again), 1);
    }
  }
  EXPECT_EQ(platform::OpenBufferHandleCount(), 0);
}

}  // namespace
}  // namespace tavmux::test
