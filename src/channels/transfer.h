// The data paths of the channels: the locked read and write entries, and the stream and
// packet workers they dispatch to by host socket.
#pragma once

#include <cstdint>

#include "mlc/mlc.h"

namespace tavmux {

// The locked entries. `wait` non-zero asks to wait (for data, for credit); `timeout` in ms,
// 0xFFFFFFFF without limit. A byte count, or a negative code. Take the state lock.
int32_t ChannelRead(uint32_t channelId, void* buffer, int32_t length, uint32_t wait,
                    uint32_t timeout) TAVMUX_EXCLUDES(StateLock);
int32_t ChannelWrite(uint32_t channelId, const void* buffer, int32_t length, uint32_t wait,
                     uint32_t timeout) TAVMUX_EXCLUDES(StateLock);

// Stream channels (host sockets 0x80 to 0x89).
int32_t StreamRead(uint32_t channelId, void* buffer, int32_t length, uint32_t wait,
                   uint32_t timeout) TAVMUX_REQUIRES(StateLock);
int32_t StreamWrite(uint32_t channelId, const void* buffer, int32_t length, uint32_t wait,
                    uint32_t timeout) TAVMUX_REQUIRES(StateLock);
// Reads the payload of a data packet for the channel straight from the port into its ring
// and takes the packet's credit byte. Handled, or Failed (the link is then reset).
ReceiveOutcome StreamArrival(int port, StreamChannel& channel, uint16_t payloadLength,
                             uint8_t credit) TAVMUX_REQUIRES(StateLock);

// Packet channels (host sockets 0x8A to 0x93).
int32_t PacketRead(uint32_t channelId, void* buffer, uint16_t length, uint32_t wait,
                   uint32_t timeout) TAVMUX_REQUIRES(StateLock);
int32_t PacketWrite(uint32_t channelId, const void* buffer, uint16_t length, uint32_t wait,
                    uint32_t timeout) TAVMUX_REQUIRES(StateLock);
// Parks a packet in this process's staging buffer at the tail of the channel's send queue.
// The length, or 0 when this process's staging buffer is already queued, or when a node of
// the queue is there but cannot be reached from this process now (nothing is queued then).
int32_t QueuePacket(PacketChannel& channel, const void* buffer, uint16_t length)
    TAVMUX_REQUIRES(StateLock);
// Sends the packet at the head of the send queue if credit allows. 1 (sent, or nothing to
// send now), or -17.
int SendQueuedPacket(PacketChannel& channel) TAVMUX_REQUIRES(StateLock);
ReceiveOutcome PacketArrival(int port, PacketChannel& channel, uint16_t payloadLength,
                             uint8_t credit) TAVMUX_REQUIRES(StateLock);

}  // namespace tavmux
