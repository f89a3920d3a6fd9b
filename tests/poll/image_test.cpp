// The shared state as the first process of a namespace finds it.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "applet/attach.h"
#include "module/module.h"
#include "support/sandbox.h"

namespace tavmux::test {
namespace {

// Every byte of the record outside the listed fields is zero.
void ExpectInitialImage(const SharedState& state) {
  for (const PortLink& link : state.portLinks) {
    for (const int32_t entry : link.channelMap) EXPECT_EQ(entry, -1);
    EXPECT_EQ(link.awaitedReply, 255);
  }
  EXPECT_EQ(state.pollState, 19);

  // The rest: compare with a copy in which the fields above are zeroed.
  auto copy = std::make_unique<SharedState>();
  std::memcpy(copy.get(), &state, sizeof(SharedState));
  for (PortLink& link : copy->portLinks) {
    std::memset(link.channelMap, 0, sizeof(link.channelMap));
    link.awaitedReply = 0;
  }
  copy->pollState = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(copy.get());
  std::size_t nonZero = sizeof(SharedState);
  for (std::size_t i = 0; i < sizeof(SharedState); ++i) {
    if (bytes[i] != 0) {
      nonZero = i;
      break;
    }
  }
  EXPECT_EQ(nonZero, sizeof(SharedState)) << "first non-zero byte at offset " << nonZero;
}

TEST(InitialImageTest, FirstAttachFindsEveryMapEntryFreeNoReplyAwaitedAndTheActiveTurn) {
  Sandbox sandbox;
  ASSERT_TRUE(ModuleAttach(platform::ModuleInstanceOf(reinterpret_cast<const void*>(&ExpectInitialImage))));
  ExpectInitialImage(State());
  ModuleDetach();
  EXPECT_EQ(sandbox.SharedObjects(), std::vector<std::string>{});
}

TEST(InitialImageTest, ImageIsWrittenOverWhateverTheMemoryHeld) {
  auto memory = std::make_unique<StateSegment>();
  std::memset(static_cast<void*>(memory.get()), 0xA5, sizeof(StateSegment));
  InitStateSegment(memory.get(), sizeof(StateSegment));
  ExpectInitialImage(memory->state);
}

}  // namespace
}  // namespace tavmux::test
