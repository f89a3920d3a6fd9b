// The seam between the VCOMM_* front and the back-ends that move the bytes.
//
// A back-end is one fixed table of operations on an opaque per-process port state. A port
// open is shared by every process of the user: `open` makes it and names it by a token, and
// any process that meets the handle later calls `join` with that token to get its own state
// for the same open. Nothing a process holds may be needed by another one: bytes waiting for
// the host stay on the device side until a read asks for them.
//
// The front keeps the handle table, checks every argument, serialises the calls on one
// state (`wait` apart) and maps nothing: back-ends answer in VCOMM_ERROR_* codes, and
// VCOMM_ERROR_BAD_HANDLE from any call means the open was closed (by any process) and this
// state is dead. Each back-end lives in its own source file and is listed once in Backends().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavmux::morven {

// Tokens fit in 29 bits: a handle is token * 4 + port index, positive in 32 bits.
constexpr uint32_t kMaxToken = (1u << 29) - 1;

struct Backend {
  const char* scheme;  // the part of a map entry before the first ':', e.g. "sim"

  // Opens the port described by `target` (the map entry after "scheme:"). On success *token
  // (1..kMaxToken) names the open for every process and *state is this process's hold on it;
  // on failure *reason says why, for a person. A token is not given again for a long time.
  bool (*open)(std::string_view target, uint32_t* token, void** state, std::string* reason);
  // Gets this process's hold on the open `token` made by some process. VCOMM_ERROR_NONE, or
  // VCOMM_ERROR_BAD_HANDLE when that open is closed or unknown, or the failure (*reason).
  uint32_t (*join)(std::string_view target, uint32_t token, void** state, std::string* reason);
  // Closes the open for every process, then releases the hold. VCOMM_ERROR_NONE, or
  // VCOMM_ERROR_BAD_HANDLE when it was closed already; the hold is released either way.
  uint32_t (*close)(void* state);
  // Releases this process's hold only; the open stays for the others. No other call on the
  // state runs at the same time.
  void (*release)(void* state);
  // Wakes a thread sleeping in `wait`; called from another thread just before close.
  void (*interrupt)(void* state);
  // Without blocking: true when the hold is known to be dead (the open was closed elsewhere,
  // the device went away), so that the front may drop it.
  bool (*stale)(void* state);

  // Delivers up to `count` bytes that are waiting, without blocking (a bounded round trip at
  // most). *received is what was delivered.
  uint32_t (*read)(void* state, uint8_t* buffer, uint32_t count, uint32_t* received);
  // Sends `count` (1..65535) bytes. *written is what the device side took.
  uint32_t (*write)(void* state, const uint8_t* buffer, uint32_t count, uint32_t* written);
  // Switches the port mode; returns VCOMM_ERROR_NONE once the peripheral side took it.
  uint32_t (*setMode)(void* state, uint8_t mode);
  // Fetches the device ID as a port delivers it (2-byte big-endian length, then the text)
  // into `answer`, at most answer.size() bytes; *delivered is the count.
  uint32_t (*deviceId)(void* state, std::span<uint8_t> answer, uint32_t* delivered);
  // Sleeps until bytes are waiting (*ready = true) or timeoutMs passed (*ready = false).
  // May run beside the calls above on the same state, in another thread.
  uint32_t (*wait)(void* state, uint32_t timeoutMs, bool* ready);

  // Input for a host that sleeps in poll (VCOMM_InputDescriptor). The hold's descriptors go
  // into the front's epoll set `epollFd` (each event's data: `tag` with the descriptor's own
  // number in its low byte) at its first arm, and come out again at release or `unwatch`.
  // `arm` first takes what the events `fired` (a bit per descriptor number) say, then makes
  // sure that bytes coming from now on make a descriptor readable: *ready when bytes are
  // waiting already. A failure means the port is dead (its descriptors may stay readable).
  // May run beside the calls above, in another thread; arm and unwatch are serialised.
  uint32_t (*arm)(void* state, int epollFd, uint64_t tag, uint32_t fired, bool* ready);
  void (*unwatch)(void* state);

  // A look that takes no lock and makes no system call: false only when a read now would
  // surely deliver nothing and report nothing (no bytes, no failure, no check of the device
  // side due). True whenever the back-end cannot tell so cheaply. May run beside every
  // other call on the state, in any thread.
  bool (*pending)(void* state);
};

// Every back-end this build knows.
std::span<const Backend* const> Backends();

// The virtual port served by tavmux-sim on a local socket: "sim:/path/to.sock".
extern const Backend kSimBackend;

}  // namespace tavmux::morven
