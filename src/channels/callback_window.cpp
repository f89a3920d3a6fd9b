// The callback window: a hidden window, made at channel open for an owner that gave a
// callback and no window of its own, destroyed at channel close. Its procedure calls the
// owner's function in the thread that opened the channel, never with the state lock held,
// so the function may call the module's entry points.
#include <tavmux/applet.h>
#include <tavmux/mlc.h>

#include "channels/channels.h"
#include "mlc/mlc.h"
#include "platform/window.h"

namespace tavmux {

namespace {

struct OwnerCall {
  uintptr_t callback;  // 0: nothing to call
  uint32_t notifyParam;
  uint32_t length;
};

// What a notice for `channelId` at `window` calls: nothing when the slot no longer names a
// channel of that id whose callback window this is (a record given to another channel
// meanwhile holds an address that may mean nothing in this process), or, for a packet
// channel, when no packet is held any more.
OwnerCall CallFor(WindowHandle window, uint32_t channelId) TAVMUX_REQUIRES(StateLock) {
  if (const StreamChannel* c = LiveStreamChannel(channelId)) {
    if (c->callbackWindow != window) return {};
    return {c->callback, c->notifyParam, 0};
  }
  const PacketChannel* c = LivePacketChannel(channelId);
  if (c == nullptr || c->callbackWindow != window) return {};
  if (c->nextRead != 0 && c->nextRead != 1) return {};
  return {c->callback, c->notifyParam, c->recvLen[c->nextRead]};
}

// Calls the owner's function when the address is code of this process.
void CallOwner(uintptr_t callback, uint32_t port, uint32_t event, uint32_t notifyParam,
               uint32_t length) {
  if (callback == 0 || !platform::IsExecutableAddress(reinterpret_cast<const void*>(callback))) {
    return;
  }
  reinterpret_cast<MlcOwnerCallback>(callback)(port, event, notifyParam, length);
}

}  // namespace

intptr_t CallBackWndProc(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == WM_MLC_CALLBACK) {
    if (!ModuleAttached()) return 0;
    // The ChannelId and, above it, the generation of the channel the notice was for.
    const auto channelId = static_cast<uint32_t>(lParam);
    LockState();
    const OwnerCall call = CallFor(window, channelId);
    UnlockState();
    CallOwner(call.callback, static_cast<uint32_t>(ChannelPort(channelId)),
              static_cast<uint32_t>(wParam), call.notifyParam, call.length);
    return 0;
  }
  if (message >= WM_MLC_LINKRESET && message < WM_MLC_LINKRESET + kPortCount) {
    // The channel record is gone by now: the message itself carries the callback and the
    // owner's value.
    CallOwner(static_cast<uintptr_t>(lParam), message - WM_MLC_LINKRESET, MLC_EVENT_RESET,
              static_cast<uint32_t>(wParam), 0);
    return 0;
  }
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}

int MakeCallbackWindow(WindowHandle* window) {
  const platform::ModuleInstance instance = Process().moduleInstance;
  if (!platform::EnsureWindowClass(kCallbackWindowClass, instance, CallBackWndProc, 0,
                                  kApplicationGlobalClass)) {
    return -19;
  }
  *window = platform::CreateHiddenWindow(kCallbackWindowClass, instance);
  return *window != 0 ? 1 : -19;
}

}  // namespace tavmux
