// Logical channels: socket configuration and allocation, open with shared buffers, close.
#pragma once

#include <cstdint>

#include "module/module.h"

namespace tavmux {

// Index 0..9 of the port's SocketEntry for the peripheral socket, or -20 / -5.
int ConfigureSocket(int port, uint8_t peerSocket, uint8_t statusLevel) TAVMUX_REQUIRES(StateLock);
// The channelMap slot 0..19 taken, or -4 / -21 / -22. Kind 1 is stream, any other packet.
int AllocateChannel(PortLink& link, uint8_t kind) TAVMUX_REQUIRES(StateLock);

// Opens a channel; takes the state lock. 1, or a negative code. `channelRef` (optional)
// receives the new channel's full reference, generation included, on success.
int ChannelOpen(uint32_t peripheral, uint32_t port, uint32_t peerSocket, uint32_t kind,
                uint16_t* bufferSize, uint16_t* channelId, WindowHandle notifyWindow,
                uint16_t notifyMessage, uint32_t notifyParam, uintptr_t callback,
                uint8_t* statusLevel, uint32_t* channelRef = nullptr) TAVMUX_EXCLUDES(StateLock);
// Gives this process its own handles of an open channel's buffers; takes the state lock.
// 1, -10 or -8.
int ChannelAttach(uint32_t channelId) TAVMUX_EXCLUDES(StateLock);

// Who holds a channel record (stream or packet, by index): the opener starts the list
// afresh, an attaching process adds itself.
void NoteChannelOpener(bool stream, int index) TAVMUX_REQUIRES(StateLock);
void NoteChannelHolder(bool stream, int index) TAVMUX_REQUIRES(StateLock);
// Closes every open channel whose holders have all died (with the CloseChannel exchange
// where the link is up), so that killed processes cannot use up a port's sockets. A channel
// a live process holds, and a port's shared channel, stay.
void ReclaimAbandonedChannels() TAVMUX_REQUIRES(StateLock);

// Close. CloseOneChannel and ClosePortChannels run under the caller's lock; ChannelClose
// and ChannelCloseAll take it.
int CloseOneChannel(uint32_t channelId, uint32_t skipExchange) TAVMUX_REQUIRES(StateLock);
int ChannelClose(uint32_t channelId) TAVMUX_EXCLUDES(StateLock);
int ClosePortChannels(int port) TAVMUX_REQUIRES(StateLock);
int ChannelCloseAll(int port) TAVMUX_EXCLUDES(StateLock);

// The hidden window that runs an owner's callback in the thread that opened the channel.
constexpr const char* kCallbackWindowClass = "QuentaMLCCallBackClass";
constexpr uint32_t kApplicationGlobalClass = 0x4000;
intptr_t CallBackWndProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                         intptr_t lParam);
// Registers the class in this process when it is missing and makes a callback window owned
// by the calling thread. -19 when the class cannot be registered or the window made.
int MakeCallbackWindow(WindowHandle* window);

}  // namespace tavmux
