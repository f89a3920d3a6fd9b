#include "channels/buffers.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace tavmux {

namespace {

constexpr uint32_t kTrailerMagic = 0x46425654;  // "TVBF"

// Written once by the creator; `retired` set by whoever retires the channel's buffers.
struct BufferTrailer {
  uint32_t magic;
  uint32_t retired;
};
static_assert(sizeof(BufferTrailer) == kBufferTrailerSize);

// One view of this process. A view made for a ProcessBuffers slot lives until that slot's
// handle is closed; a view opened by ResolveBuffer holds no handle and lives until its
// object is found retired or the process closes its buffers.
struct ViewEntry {
  BufferId id;
  void* view;
  std::size_t usable;
  platform::BufferHandle* slot;  // null for a view opened by ResolveBuffer
  uint64_t lastUse;              // the table's use count when it was last made or found
};

// A process that polls reaches the buffers of every channel and the staging buffer of every
// process that attached to them. A full table first sweeps the retired views, then gives up
// the view opened by ResolveBuffer that was used longest ago: its object is still there
// and is opened again by name at its next use. At most the ProcessBuffers slots' views
// (far fewer than kMaxViews) cannot be given up, and no operation holds more than two views
// of the table at once (a queue walk: the node before and the next), so the view given up
// is never one that the operation in progress still uses. The table is constant-initialised
// and trivially destructible, so it is still there when the library's destructor closes
// this process's buffers at unload.
struct ViewTable {
  std::array<ViewEntry, kMaxViews> entries;
  int count;
  uint64_t useCount;
};
// The ProcessBuffers slots: a ring per stream record; two receive buffers and a staging
// buffer per packet record.
static_assert(kMaxViews > kStreamChannelCount + 3 * kPacketChannelCount + 2,
              "a full table must always hold a view it can give up");
constinit ViewTable views{};

ViewEntry* begin(ViewTable& table) { return table.entries.data(); }
ViewEntry* end(ViewTable& table) { return table.entries.data() + table.count; }

// Removes every entry for which `drop` (which may unmap it) is true, keeping the order.
template <typename Drop>
void EraseViews(Drop drop) {
  int kept = 0;
  for (ViewEntry& entry : views) {
    if (!drop(entry)) views.entries[kept++] = entry;
  }
  views.count = kept;
}

BufferTrailer* TrailerOf(const void* view, std::size_t usable) {
  auto* base = static_cast<unsigned char*>(const_cast<void*>(view));
  return reinterpret_cast<BufferTrailer*>(base + BufferObjectSize(usable) - kBufferTrailerSize);
}

bool Live(const void* view, std::size_t usable) {
  const BufferTrailer* trailer = TrailerOf(view, usable);
  return trailer->magic == kTrailerMagic && trailer->retired == 0;
}

// Opens the object another process made and maps it. Null, with nothing left open, when it
// is absent, of another size or owner, or already retired (then *gone is set), or when the
// system cannot open or map it now (*gone clear).
void* OpenExistingView(const std::string& name, std::size_t usable,
                       platform::BufferHandle* handleOut, bool* gone) {
  *gone = false;
  bool created = false;
  const platform::BufferHandle handle =
      platform::OpenOrCreateBuffer(name.c_str(), BufferObjectSize(usable), &created);
  if (handle == 0) {
    const platform::Error error = platform::LastError();
    *gone = error == platform::Error::WrongSize || error == platform::Error::AccessDenied;
    return nullptr;
  }
  if (created) {
    // It was not there: take back what was just made.
    platform::CloseBuffer(handle);
    platform::RemoveBufferName(name.c_str());
    *gone = true;
    return nullptr;
  }
  void* view = platform::MapBuffer(handle);
  if (view == nullptr) {
    platform::CloseBuffer(handle);
    return nullptr;
  }
  if (!Live(view, usable)) {
    platform::UnmapBuffer(view, BufferObjectSize(usable));
    platform::CloseBuffer(handle);
    *gone = true;
    return nullptr;
  }
  *handleOut = handle;
  return view;
}

// Unmaps the views opened by ResolveBuffer whose objects have been retired.
void SweepRetiredViews() {
  EraseViews([](const ViewEntry& entry) {
    if (entry.slot != nullptr || Live(entry.view, entry.usable)) return false;
    platform::UnmapBuffer(entry.view, BufferObjectSize(entry.usable));
    return true;
  });
}

// Gives up the view opened by ResolveBuffer that was used longest ago; false when there is
// none.
bool EvictLeastRecentlyUsed() {
  ViewEntry* oldest = nullptr;
  for (ViewEntry& entry : views) {
    if (entry.slot == nullptr && (oldest == nullptr || entry.lastUse < oldest->lastUse)) {
      oldest = &entry;
    }
  }
  if (oldest == nullptr) return false;
  platform::UnmapBuffer(oldest->view, BufferObjectSize(oldest->usable));
  *oldest = views.entries[--views.count];
  return true;
}

// Adds an entry, making room as the table's comment says; false only when no view can go.
bool AddView(ViewEntry entry) {
  if (views.count == kMaxViews) SweepRetiredViews();
  if (views.count == kMaxViews && !EvictLeastRecentlyUsed()) return false;
  entry.lastUse = ++views.useCount;
  views.entries[views.count++] = entry;
  return true;
}

// Marks the object named `id` retired for every process and removes its name.
void RetireBuffer(BufferId id, std::size_t usable) {
  if (id == 0) return;
  const std::string name = BufferName(id);
  bool marked = false;
  for (ViewEntry& entry : views) {
    if (entry.id != id || entry.usable != usable || !Live(entry.view, usable)) continue;
    TrailerOf(entry.view, usable)->retired = 1;
    marked = true;
  }
  if (!marked) {
    platform::BufferHandle handle = 0;
    bool gone = false;
    if (void* view = OpenExistingView(name, usable, &handle, &gone)) {
      TrailerOf(view, usable)->retired = 1;
      platform::UnmapBuffer(view, BufferObjectSize(usable));
      platform::CloseBuffer(handle);
    }
  }
  platform::RemoveBufferName(name.c_str());
}

bool IsStagingSlot(const platform::BufferHandle* slot, PacketBufferSet** set) {
  for (PacketBufferSet& candidate : Process().buffers.packetSets) {
    if (slot == &candidate.stagingHandle) {
      *set = &candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

BufferId MakeBufferId(int port, int hostSocket, int32_t serial) {
  if (port < 0 || port >= kPortCount) return 0;
  if (hostSocket < kFirstHostSocket || hostSocket > kLastHostSocket) return 0;
  if (serial < 1 || serial > kMaxBufferSerial) return 0;
  const auto p = static_cast<uint32_t>(port);
  if (serial <= 0xFF) {
    return p << 16 | static_cast<uint32_t>(hostSocket) << 8 | static_cast<uint32_t>(serial);
  }
  const auto slot = static_cast<uint32_t>(hostSocket - kFirstHostSocket);
  return 0x80000000u | p << 29 | slot << 24 | static_cast<uint32_t>(serial);
}

std::string BufferName(BufferId id) {
  char name[32];
  std::snprintf(name, sizeof(name), "TAVMUX_BUF_%x", static_cast<unsigned>(id));
  return name;
}

void* MakeSharedBuffer(platform::BufferHandle* slot, uint32_t size, int port, uint8_t hostSocket,
                       int32_t serial, BufferMode mode, BufferId* id) {
  if (*slot != 0) return nullptr;
  const BufferId bufferId = MakeBufferId(port, hostSocket, serial);
  if (bufferId == 0) return nullptr;
  const std::string name = BufferName(bufferId);
  platform::BufferHandle handle = 0;
  void* view = nullptr;
  if (mode == BufferMode::Create) {
    // Whatever still carries the name (left by a process that died half-way) is never
    // reused: its size or its content would be wrong.
    platform::RemoveBufferName(name.c_str());
    bool created = false;
    handle = platform::OpenOrCreateBuffer(name.c_str(), BufferObjectSize(size), &created);
    if (handle == 0) return nullptr;
    if (!created) {
      platform::CloseBuffer(handle);
      return nullptr;
    }
    view = platform::MapBuffer(handle);
    if (view == nullptr) {
      platform::CloseBuffer(handle);
      platform::RemoveBufferName(name.c_str());
      return nullptr;
    }
    *TrailerOf(view, size) = BufferTrailer{kTrailerMagic, 0};
  } else {
    bool gone = false;
    view = OpenExistingView(name, size, &handle, &gone);
    if (view == nullptr) return nullptr;
  }
  if (!AddView(ViewEntry{bufferId, view, size, slot, 0})) {
    platform::UnmapBuffer(view, BufferObjectSize(size));
    platform::CloseBuffer(handle);
    if (mode == BufferMode::Create) platform::RemoveBufferName(name.c_str());
    return nullptr;
  }
  *slot = handle;
  if (id != nullptr) *id = bufferId;
  return view;
}

void* ResolveBuffer(BufferId id, std::size_t size, bool* gone) {
  if (gone != nullptr) *gone = id == 0;
  if (id == 0) return nullptr;
  for (ViewEntry& entry : views) {
    if (entry.id == id && entry.usable == size && Live(entry.view, size)) {
      entry.lastUse = ++views.useCount;
      return entry.view;
    }
  }
  SweepRetiredViews();
  platform::BufferHandle handle = 0;
  bool absent = false;
  void* view = OpenExistingView(BufferName(id), size, &handle, &absent);
  if (gone != nullptr) *gone = absent;
  if (view == nullptr) return nullptr;
  // The view outlives the handle; holding no handle keeps this process's descriptors few.
  platform::CloseBuffer(handle);
  if (!AddView(ViewEntry{id, view, size, nullptr, 0})) {
    platform::UnmapBuffer(view, BufferObjectSize(size));
    return nullptr;
  }
  return view;
}

bool BufferViewLive(const void* view, std::size_t size) {
  return view != nullptr && Live(view, size);
}

void CloseRetiredSlot(platform::BufferHandle* slot) {
  if (*slot == 0) return;
  for (const ViewEntry& entry : views) {
    if (entry.slot == slot && Live(entry.view, entry.usable)) return;
  }
  CloseBufferHandle(slot);
}

BufferId StagingBufferId(int packetIndex) {
  if (packetIndex < 0 || packetIndex >= kPacketChannelCount) return 0;
  const platform::BufferHandle* slot = &Process().buffers.packetSets[packetIndex].stagingHandle;
  for (const ViewEntry& entry : views) {
    if (entry.slot == slot) return entry.id;
  }
  return 0;
}

void RetireChannelBuffers(uint32_t channelId) {
  SharedState& state = State();
  const int port = ChannelPort(channelId);
  const int slot = ChannelSlot(channelId);
  const PortLink& link = state.portLinks[port];
  const int index = link.channelMap[slot];
  if (IsStreamSlot(slot)) {
    const StreamChannel& channel = state.streamChannels[index];
    if ((channel.flags & 1) != 0) RetireBuffer(channel.bufBase, channel.bufSize);
  } else {
    const PacketChannel& channel = state.packetChannels[index];
    const SocketEntry& entry = link.sockets[channel.socketEntry];
    for (BufferId id : channel.recvBuf) RetireBuffer(id, entry.maxRecvPayload);
    const std::size_t staging = static_cast<std::size_t>(entry.maxSendPayload) + 8;
    for (int32_t serial = kFirstStagingSerial; serial < channel.mappingSerial; ++serial) {
      RetireBuffer(MakeBufferId(port, ChannelHostSocket(channelId), serial), staging);
    }
  }
  SweepRetiredViews();
}

int MappedViewCount() { return views.count; }

// Closing a handle also unmaps the view made with it, so that a long-running process does
// not keep the memory of every channel it ever used. A staging slot's view is this
// process's stagingView, which goes with it.
void CloseBufferHandle(platform::BufferHandle* slot) {
  if (*slot == 0) return;
  EraseViews([slot](const ViewEntry& entry) {
    if (entry.slot != slot) return false;
    platform::UnmapBuffer(entry.view, BufferObjectSize(entry.usable));
    return true;
  });
  PacketBufferSet* set = nullptr;
  if (IsStagingSlot(slot, &set)) set->stagingView = nullptr;
  platform::CloseBuffer(*slot);
  *slot = 0;
}

// Runs on unload, when a port goes offline and at an offline close, none of which holds the
// state lock; it takes it, since a poll or read in another thread of this process may be
// using a view of the table at that moment.
void CloseProcessBuffers() {
  LockState();
  CloseProcessBuffersLocked();
  UnlockState();
}

void CloseProcessBuffersLocked() {
  ProcessBuffers& buffers = Process().buffers;
  for (platform::BufferHandle& handle : buffers.ringHandle) CloseBufferHandle(&handle);
  for (PacketBufferSet& set : buffers.packetSets) {
    CloseBufferHandle(&set.stagingHandle);
    CloseBufferHandle(&set.recvHandle[0]);
    CloseBufferHandle(&set.recvHandle[1]);
  }
  // The views opened on first use hold no handle; they go with the rest.
  for (const ViewEntry& entry : views) {
    platform::UnmapBuffer(entry.view, BufferObjectSize(entry.usable));
  }
  views.count = 0;
}

}  // namespace tavmux
