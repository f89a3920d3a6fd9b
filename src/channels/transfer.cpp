// --- placeholders until the data paths land ---
#include "channels/transfer.h"

namespace tavmux {
int32_t ChannelRead(uint32_t, void*, int32_t, uint32_t, uint32_t) { return -10; }
int32_t ChannelWrite(uint32_t, const void*, int32_t, uint32_t, uint32_t) { return -10; }
int32_t StreamRead(uint32_t, void*, int32_t, uint32_t, uint32_t) { return -10; }
int32_t StreamWrite(uint32_t, const void*, int32_t, uint32_t, uint32_t) { return -10; }
ReceiveOutcome StreamArrival(int, StreamChannel&, uint16_t, uint8_t) { return Failed; }
int32_t PacketRead(uint32_t, void*, uint16_t, uint32_t, uint32_t) { return -10; }
int32_t PacketWrite(uint32_t, const void*, uint16_t, uint32_t, uint32_t) { return -10; }
int32_t QueuePacket(PacketChannel&, const void*, uint16_t) { return 0; }
int SendQueuedPacket(PacketChannel&) { return 1; }
ReceiveOutcome PacketArrival(int, PacketChannel&, uint16_t, uint8_t) { return Failed; }
}  // namespace tavmux
