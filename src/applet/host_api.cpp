// The host messaging API over the platform's window system. Every entry checks first that
// the module joined its namespace: a module whose attach failed has no window system.
#include "tavmux/host.h"

#include <cstddef>
#include <string>
#include <type_traits>

#include "module/module.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace {

namespace platform = tavmux::platform;

// TavmuxPeekMessage and TavmuxDispatchMessage copy the members by position, so both structs must
// list them in the same order. A member moved or resized in one of them alone stops the build
// here.
static_assert(sizeof(TavmuxMessage) == sizeof(platform::Message));
static_assert(offsetof(TavmuxMessage, window) == offsetof(platform::Message, window));
static_assert(offsetof(TavmuxMessage, message) == offsetof(platform::Message, message));
static_assert(offsetof(TavmuxMessage, wParam) == offsetof(platform::Message, wParam));
static_assert(offsetof(TavmuxMessage, lParam) == offsetof(platform::Message, lParam));
static_assert(TAVMUX_MAX_WINDOW_EXTRA_BYTES == platform::kMaxWindowExtraBytes);
static_assert(TAVMUX_CLASS_STYLE_GLOBAL == platform::kClassStyleGlobal);
static_assert(TAVMUX_LOCK_WAIT_NOTICE_MS == platform::kLockWaitNoticeMs);
// TavmuxSetLockWaitNotifier hands the host's pointer on without a cast or wrapper, which needs one
// and the same type on both sides.
static_assert(std::is_same_v<TavmuxLockWaitNotifier, platform::LockWaitNotifier>);

bool Ready() { return tavmux::ModuleAttached(); }

// Copies `text` into a plain per-thread buffer (no destructor to outlive an unload).
template <std::size_t N>
const char* KeepPerThread(char (&buffer)[N], const std::string& text) {
  // One byte is kept for the zero: with N = 4096 a text of 4095 characters is kept whole, and one
  // of 4096 loses its last.
  const std::size_t count = text.size() < N ? text.size() : N - 1;
  text.copy(buffer, count);
  // std::string::copy writes no terminator of its own.
  buffer[count] = '\0';
  return buffer;
}

}  // namespace

extern "C" {

int TavmuxModuleReady(void) { return Ready() ? 1 : 0; }

// An attached module answers with the empty text, not with null.
const char* TavmuxModuleFailure(void) { return Ready() ? "" : tavmux::ModuleFailure(); }

const char* TavmuxObjectDirectory(void) {
  if (!Ready()) return "";
  // The pointer returned stays the same for a thread: its next call overwrites the text, and the
  // buffer goes when the thread ends. A host that needs the path longer copies it.
  thread_local char directory[4096];
  return KeepPerThread(directory, platform::ObjectDirectory());
}

// Answers whether or not the module attached. Path and reason have a buffer each, because one call
// hands both back.
const char* TavmuxProgramFromEnvironment(const char* variable, const char** why) {
  thread_local char program[4096];
  thread_local char ignored[512];
  std::string reason;
  const std::string path = variable != nullptr ? platform::ProgramFromEnvironment(variable, &reason) : "";
  // Written on every call, so a caller never sees the reason of an earlier one: it is the empty
  // text when none was given, and is cut at 511 characters. A null variable yields an empty path
  // and an empty reason.
  if (why != nullptr) *why = KeepPerThread(ignored, reason);
  // A path too long for the buffer is not run cut short.
  return path.size() < sizeof(program) ? KeepPerThread(program, path) : KeepPerThread(program, "");
}

// Each out pointer may be null. None of them is written when the answer is 0, so the host must
// look at the result before the values.
int TavmuxLockHolder(pid_t* pid, int* stopped, uint32_t* heldMs) {
  if (!Ready()) return 0;
  int32_t holder = 0;
  uint32_t held = 0;
  if (!platform::ProcessLockHolder(&tavmux::Process().segment->stateLock, &holder, &held)) return 0;
  if (pid != nullptr) *pid = holder;
  // Asked in a second step, after the holder was read: the values are a snapshot, and the lock may
  // have changed hands by the time the host sees them.
  if (stopped != nullptr) *stopped = platform::ProcessStopped(holder) ? 1 : 0;
  if (heldMs != nullptr) *heldMs = held;
  return 1;
}

int TavmuxSetLockWaitNotifier(TavmuxLockWaitNotifier notifier, void* context) {
  if (!Ready()) return 0;
  platform::SetLockWaitNotifier(notifier, context);
  return 1;
}

uintptr_t TavmuxInstanceOf(const void* address) {
  if (!Ready()) return 0;
  return platform::ModuleInstanceOf(address);
}

// A 0 stands both for a refusal by the platform and for a module that is not attached, as in the
// other calls below that answer 1 or 0. TavmuxModuleReady tells the two apart.
int TavmuxRegisterWindowClass(const char* name, uintptr_t instance, TavmuxWindowProc procedure,
                              int extraBytes, uint32_t style) {
  if (!Ready()) return 0;
  return platform::RegisterWindowClass(name, instance, procedure, extraBytes, style) ? 1 : 0;
}

int TavmuxFindWindowClass(const char* name, uintptr_t instance) {
  if (!Ready()) return 0;
  return platform::FindWindowClass(name, instance) ? 1 : 0;
}

int TavmuxUnregisterWindowClass(const char* name, uintptr_t instance) {
  if (!Ready()) return 0;
  return platform::UnregisterWindowClass(name, instance) ? 1 : 0;
}

TavmuxWindow TavmuxCreateWindow(const char* className, uintptr_t instance) {
  if (!Ready()) return 0;
  return platform::CreateHiddenWindow(className, instance);
}

int TavmuxDestroyWindow(TavmuxWindow window) {
  if (!Ready()) return 0;
  return platform::DestroyWindow(window) ? 1 : 0;
}

int TavmuxIsWindow(TavmuxWindow window) {
  if (!Ready()) return 0;
  return platform::IsWindow(window) ? 1 : 0;
}

TavmuxWindow TavmuxDesktopWindow(void) {
  if (!Ready()) return 0;
  return platform::DesktopWindow();
}

// The 0 of a module that is not attached looks the same as a stored word of 0, so the value alone
// proves nothing. TavmuxGetWindowLong has the same limit.
uint16_t TavmuxGetWindowWord(TavmuxWindow window, int index) {
  if (!Ready()) return 0;
  return platform::GetWindowWord(window, index);
}

int TavmuxSetWindowWord(TavmuxWindow window, int index, uint16_t value) {
  if (!Ready()) return 0;
  return platform::SetWindowWord(window, index, value) ? 1 : 0;
}

uint32_t TavmuxGetWindowLong(TavmuxWindow window, int index) {
  if (!Ready()) return 0;
  return platform::GetWindowLong(window, index);
}

int TavmuxSetWindowLong(TavmuxWindow window, int index, uint32_t value) {
  if (!Ready()) return 0;
  return platform::SetWindowLong(window, index, value) ? 1 : 0;
}

int TavmuxPostMessage(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (!Ready()) return 0;
  return platform::PostMessage(window, message, wParam, lParam) ? 1 : 0;
}

// Any nonzero `remove` counts as true. The host's struct is written only when the result is 1;
// with nothing to take it keeps its old contents.
int TavmuxPeekMessage(TavmuxMessage* message, TavmuxWindow filter, int remove) {
  if (!Ready() || message == nullptr) return 0;
  platform::Message taken{};
  if (!platform::PeekMessage(&taken, filter, remove != 0)) return 0;
  *message = TavmuxMessage{taken.window, taken.message, taken.wParam, taken.lParam};
  return 1;
}

int TavmuxWaitMessage(TavmuxWindow filter, uint32_t timeoutMs) {
  if (!Ready()) return 0;
  return platform::WaitMessage(filter, timeoutMs) ? 1 : 0;
}

// The result is the platform's answer, and a null message gives 0 too, so a 0 does not tell
// whether anything was dispatched.
intptr_t TavmuxDispatchMessage(const TavmuxMessage* message) {
  if (!Ready() || message == nullptr) return 0;
  // Works on a copy, so a window procedure that peeks into the host's same struct meanwhile does
  // not change the message being dispatched.
  return platform::DispatchMessage(
      platform::Message{message->window, message->message, message->wParam, message->lParam});
}

intptr_t TavmuxDefaultWindowProc(TavmuxWindow window, uint32_t message, uintptr_t wParam,
                                 intptr_t lParam) {
  if (!Ready()) return 0;
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}

}  // extern "C"
