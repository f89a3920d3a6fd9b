// Small helpers shared by the library's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tavmux/morven.h>

#include "support/sandbox.h"
#include "support/simulator.h"

namespace tavmux::test {

// Reads until `size` bytes have come or `timeoutMs` passed, at most `step` bytes per read
// (0: all that is missing), sleeping in VCOMM_WaitForInput between reads. Returns what came.
inline std::string ReadWithin(int32_t port, size_t size, int timeoutMs, uint32_t step = 0) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    uint32_t want = static_cast<uint32_t>(size - got.size());
    if (step != 0 && want > step) want = step;
    std::string chunk(want, '\0');
    uint32_t received = 0;
    VCOMM_ReadComm(port, chunk.data(), want, &received);
    got.append(chunk.data(), received);
    if (received == 0) {
      const uint32_t error = VCOMM_GetLastError(port);
      if (error != VCOMM_ERROR_NONE && error != VCOMM_ERROR_SHORT_READ) break;
      if (VCOMM_WaitForInput(port, 50) < 0) break;
    }
  }
  return got;
}

// Starts tavmux-sim on a socket in the sandbox's directory answering `deviceId` (its runtime
// directory in the sandbox too), waits
// until it listens, and maps LPT1 to it. Returns the socket path; "" (with a test failure)
// when the simulator did not come up.
inline std::string StartSimulator(const Sandbox& sandbox, Child& sim, const char* deviceId,
                                  const std::vector<std::string>& extra = {}) {
  const std::string socketPath = sandbox.Directory() + "/sim.sock";
  std::vector<std::string> options = {"--device-id", deviceId};
  options.insert(options.end(), extra.begin(), extra.end());
  // Its runtime directory is the sandbox's, which goes with the test.
  const bool started = test::StartSim(sim, {.socketPath = socketPath,
                                      .extra = options,
                                      .environment = {"XDG_RUNTIME_DIR=" + sandbox.Directory()},
                                      .mapAs = "LPT1"});
  EXPECT_GT(sim.pid, 0);
  return started ? socketPath : "";
}

}  // namespace tavmux::test
