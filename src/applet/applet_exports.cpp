// --- placeholders until the applet entry points land ---
#include <tavmux/applet.h>

extern "C" {
uint32_t AppletInfo(uint32_t, uint32_t, void*) { return 0; }
uint32_t AppletEnumPeripherals(uint32_t, AppletEnumCallback, const char*, uint32_t) { return 43; }
uint32_t AppletOpenChannel(uint32_t, uint32_t, uint32_t, ChannelOpenParams*, ChannelHandle**) {
  return 0xFFFF;
}
uint32_t AppletCloseChannel(ChannelHandle*) { return 0; }
uint32_t AppletReadChannel(ChannelHandle*, void*, int32_t*, TransferOptions*) { return 0xFFFF; }
uint32_t AppletWriteChannel(ChannelHandle*, const void*, int32_t*, TransferOptions*) {
  return 0xFFFF;
}
uint32_t AppletPollChannels(ChannelHandle*) { return 0; }
uint32_t AppletTransportBegin(const char*) { return 7; }
uint32_t AppletTransportEnd(const char*) { return 7; }
uint32_t AppletModifyAccess(void) { return 3; }
}  // extern "C"
