// Channel buffers: named shared-memory objects, their names, and this process's table of
// views.
//
// A buffer is named "TAVMUX_BUF_" + the lowercase hexadecimal of its BufferId. For serials
// up to 255 the id is (port << 16) | (host socket × 256 + serial): port 0 keeps the plain
// host-socket-and-serial names, the other ports get their own names above 16 bits. Staging
// serials rise with every attach; from 256 on, host socket × 256 + serial would run into
// the names of the next host socket, so such serials get ids of their own with bit 31 set
// (port, channel slot and serial in separate fields), which no plain id can reach.
//
// The shared records hold BufferIds and offsets, never addresses. Each process turns an id
// into its own address with ResolveBuffer, which opens the object by name on first use and
// keeps the view in a per-process table. Every object carries a small trailer behind the
// space its channel uses; the process that retires a channel's buffers marks each object's
// trailer dead before it removes the name, so a view cached by any process is known stale
// at its next use, also when the channel was reopened under the same name meanwhile.
//
// Everything here runs under the state lock (the table is per process, and all its users
// hold the lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "module/module.h"

namespace tavmux {

constexpr int32_t kRingSerial = 1;

// Closes a non-null buffer handle and sets the slot to null.
void CloseBufferHandle(platform::BufferHandle* slot);
// Closes every buffer handle of this process: the ring handles, then per packet set the
// staging handle and the two receive handles. stagingView is left alone. CloseProcessBuffers
// takes the state lock; CloseProcessBuffersLocked runs under the caller's.
void CloseProcessBuffers() TAVMUX_EXCLUDES(StateLock);
void CloseProcessBuffersLocked() TAVMUX_REQUIRES(StateLock);
constexpr int32_t kRecvSerial0 = 1;
constexpr int32_t kRecvSerial1 = 2;
constexpr int32_t kFirstStagingSerial = 3;
// Largest serial an id can carry; a channel that runs past it makes no more staging
// buffers (the attach fails with -8).
constexpr int32_t kMaxBufferSerial = 0xFFFFFF;

// Views one process keeps in its table at once: the buffers of every channel it reaches,
// and the staging buffer of every process that queued a packet on them.
constexpr int kMaxViews = 256;

// The bytes behind the usable space of every buffer object.
constexpr std::size_t kBufferTrailerSize = 8;
constexpr std::size_t BufferObjectSize(std::size_t usable) {
  return ((usable + 7) & ~std::size_t{7}) + kBufferTrailerSize;
}

// The id of a channel buffer; 0 when the serial cannot be represented (below 1 or above
// kMaxBufferSerial) or the port or host socket is out of range.
BufferId MakeBufferId(int port, int hostSocket, int32_t serial);
// "TAVMUX_BUF_" followed by the id in lowercase hexadecimal.
std::string BufferName(BufferId id);

// How MakeSharedBuffer comes by its object.
enum class BufferMode {
  Create,        // a fresh object: any object under the name is retired first
  OpenExisting,  // the object another process made; absent or of another size: failure
};

// Makes or opens the buffer of `size` usable bytes for the channel's host socket and serial
// on `port`, maps it and puts this process's handle into `slot`. Returns the view, or null:
// when the slot already holds a handle (nothing is made and the slot keeps its handle),
// when the id cannot be represented, or when the platform refuses. `id` (optional) receives
// the buffer's id. Requires the state lock.
void* MakeSharedBuffer(platform::BufferHandle* slot, uint32_t size, int port, uint8_t hostSocket,
                       int32_t serial, BufferMode mode, BufferId* id = nullptr)
    TAVMUX_REQUIRES(StateLock);

// This process's view of the live buffer `id` of `size` usable bytes: a cached view whose
// object is still live, else the object opened by name and mapped now. Null when id is 0 or
// no live object of that size has the name (then *gone, when given, is set), or when the
// system cannot open or map it now (*gone clear: it is there, and a later call may reach
// it). A full table gives up the view used longest ago, so the view stays valid while the
// operation that resolved it runs (none resolves anywhere near kMaxViews others meanwhile).
void* ResolveBuffer(BufferId id, std::size_t size, bool* gone = nullptr)
    TAVMUX_REQUIRES(StateLock);

// True while the object behind this process's view `view` (of `size` usable bytes) has not
// been retired.
bool BufferViewLive(const void* view, std::size_t size);

// Closes the slot's handle (and its view) when the object it holds has been retired: what
// is left of an earlier channel on the same record, which an attach must not keep using.
void CloseRetiredSlot(platform::BufferHandle* slot) TAVMUX_REQUIRES(StateLock);

// The id of this process's staging buffer of PacketChannel `packetIndex`, 0 when it has none.
BufferId StagingBufferId(int packetIndex);

// Retires every buffer of the channel in the record named by the live ChannelId: marks the
// objects dead for every process that cached a view and removes their names, so that no
// later open meets them. For a packet channel this covers the staging buffers of every
// process that attached (serials 3 up to mappingSerial). Views and handles are not touched.
void RetireChannelBuffers(uint32_t channelId) TAVMUX_REQUIRES(StateLock);

// Views of this process now mapped through the table (for leak checks in tests).
int MappedViewCount();

}  // namespace tavmux
