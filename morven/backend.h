// The seam between the VCOMM_* front and the back-ends that move the bytes.
//
// A back-end is one fixed table of operations on an opaque per-port state that its `open`
// makes. The front keeps the handle table, checks every argument, serialises the calls on
// one port and maps nothing: back-ends already answer in VCOMM_ERROR_* codes. Each back-end
// lives in its own source file and is listed once in Backends().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavmux::morven {

struct Backend {
  const char* scheme;  // the part of a map entry before the first ':', e.g. "sim"

  // Opens the port described by `target` (the map entry after "scheme:"). On success
  // *state holds the back-end's port state; on failure *reason says why, for a person.
  bool (*open)(std::string_view target, void** state, std::string* reason);
  // Releases everything `open` made. No other call on the state runs at the same time.
  void (*close)(void* state);
  // Wakes a thread sleeping in the descriptor of waitDescriptor; called from another thread
  // just before close. May run while other operations on the state are in progress.
  void (*interrupt)(void* state);

  // Delivers up to `count` bytes that are waiting, without blocking. *received is what was
  // delivered. Returns VCOMM_ERROR_NONE, or the failure (bytes already buffered are
  // delivered before a failure is reported).
  uint32_t (*read)(void* state, uint8_t* buffer, uint32_t count, uint32_t* received);
  // Sends `count` (1..65535) bytes. *written is what went out.
  uint32_t (*write)(void* state, const uint8_t* buffer, uint32_t count, uint32_t* written);
  // Switches the port mode; returns VCOMM_ERROR_NONE once the peripheral side took it.
  uint32_t (*setMode)(void* state, uint8_t mode);
  // Fetches the device ID as a port delivers it (2-byte big-endian length, then the text)
  // into `answer`, at most answer.size() bytes; *delivered is the count.
  uint32_t (*deviceId)(void* state, std::span<uint8_t> answer, uint32_t* delivered);

  // Without blocking: 1 when bytes can be read now, 0 when none are waiting, -1 when the
  // port failed (and no buffered byte is left).
  int (*inputState)(void* state);
  // A descriptor that turns readable when inputState may have changed, or -1 when the
  // back-end has none (the front then sleeps in short steps).
  int (*waitDescriptor)(void* state);
};

// Every back-end this build knows.
std::span<const Backend* const> Backends();

// The virtual port served by tavmux-sim on a local socket: "sim:/path/to.sock".
extern const Backend kSimBackend;

}  // namespace tavmux::morven
