// Windows and messages across processes.
//
// A window is a slot in a table that every process of the namespace shares; it belongs to
// the thread that made it, and its procedure runs only in that thread, when the thread
// dispatches a message for it. Any thread of any process of the namespace can test a
// window (IsWindow), read and write its extra bytes and post to it. Posted messages land in
// the owner thread's bounded queue, in order; a post to a full queue fails. A window whose
// owner thread or process has ended is no longer a window.
//
// Window classes are per process: register, query, unregister. Class names compare
// ignoring ASCII case; a class of style kClassStyleGlobal is found under its name whatever
// instance asks.
//
// A thread gets its queue when it first makes a window, waits, or posts to the desktop
// window; the queue and the thread's windows go when the thread ends. A window handle holds
// its slot's generation, so a handle kept past DestroyWindow never names a later window
// (until the same slot has been reused 2^22 times).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace tavmux::platform {

using WindowHandle = uint32_t;  // 0 is no window

// Message numbers with a meaning to the platform itself.
constexpr uint32_t kMsgClose = 0x0010;  // the default procedure destroys the window
constexpr uint32_t kMsgTimer = 0x0113;
constexpr uint32_t kMsgUser = 0x0400;

// Class style: application-global (found by name for any instance).
constexpr uint32_t kClassStyleGlobal = 0x4000;

struct Message {
  WindowHandle window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
};

using WindowProc = intptr_t (*)(WindowHandle window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam);

// Capacities.
constexpr int kMaxWindowExtraBytes = 32;
constexpr int kMaxWindowClasses = 16;   // per process
constexpr int kMaxWindows = 512;        // per namespace
constexpr int kMaxThreadQueues = 128;   // per namespace
constexpr int kQueueCapacity = 256;     // messages per thread queue

// Joins the window system of the namespace (its shared segment). Needs ProcessAttach.
// Detach destroys this process's windows, frees its queues and forgets its classes.
bool AttachWindowSystem();
void DetachWindowSystem();

// Classes (per process). `extraBytes` is at most kMaxWindowExtraBytes.
bool RegisterWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                         int extraBytes, uint32_t style);
// Registering a name that `FindWindowClass` already finds fails.
bool FindWindowClass(const char* name, ModuleInstance instance);
// Registers the class unless FindWindowClass finds it already; true when it is there after.
bool EnsureWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                       int extraBytes, uint32_t style);
// Fails while windows of the class exist; the class then stays registered.
bool UnregisterWindowClass(const char* name, ModuleInstance instance);

// Makes a hidden window of a registered class, owned by the calling thread. 0 on failure.
WindowHandle CreateHiddenWindow(const char* className, ModuleInstance instance);
// Destroys a window, from any thread of any process; its queued messages are dropped.
bool DestroyWindow(WindowHandle window);
// Destroys a window at once when nothing is queued for it; otherwise posts it WM_CLOSE, so
// that the messages already queued for it are handled first and its procedure's default
// handling of WM_CLOSE then destroys it. From any thread of any process.
bool DestroyWindowAfterQueued(WindowHandle window);
bool IsWindow(WindowHandle window);
// The desktop window: always a window; posts to it go to the posting thread's own queue.
WindowHandle DesktopWindow();

// Extra bytes, addressed by byte index. Out of range or no window: 0 / false.
uint16_t GetWindowWord(WindowHandle window, int index);
bool SetWindowWord(WindowHandle window, int index, uint16_t value);
uint32_t GetWindowLong(WindowHandle window, int index);
bool SetWindowLong(WindowHandle window, int index, uint32_t value);
// Pointer-width values (an address of the owner process), for the owner's own use.
uintptr_t GetWindowPointer(WindowHandle window, int index);
bool SetWindowPointer(WindowHandle window, int index, uintptr_t value);

// Posting: from any thread of any process. False when the window is gone or the owner's
// queue is full (see MissedPostCount).
bool PostMessage(WindowHandle window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// Takes the first message of the calling thread's queue addressed to `filter` (0: any
// window), removing it when `remove` is set. False when there is none.
bool PeekMessage(Message* message, WindowHandle filter, bool remove);
// Sleeps until the calling thread's queue holds a message for `filter` (0: any window) or
// timeoutMs passes (0xFFFFFFFF: no limit). True when a message is waiting. Does not remove.
// The thread sleeps meanwhile; the time-out runs on the real monotonic clock from the call,
// not on the TickCount seam, so a test that stops the tick count cannot make it wait for ever.
bool WaitMessage(WindowHandle filter, uint32_t timeoutMs);
// A post of another thread that finds the owner's queue full fails, and wakes the owner all
// the same: MissedPostCount, the number of such posts to the calling thread's queue, moves
// (it wraps). A wait that knows how to look for what it waits for reads the count before it
// last looked, and sleeps in WaitMessageOrMissedPost, which also ends (false) once the count
// differs from `missedSeen`: no post that found no room can then leave it asleep.
uint32_t MissedPostCount();
bool WaitMessageOrMissedPost(WindowHandle filter, uint32_t missedSeen, uint32_t timeoutMs);
// For a thread that sleeps in poll(2) instead of WaitMessage: the descriptor of the calling
// thread's queue (a local datagram socket, made at the first call; -1 on failure). It becomes
// readable when a message is posted after ArmQueue, and is the thread's until it ends.
int QueueDescriptor();
// Called just before the thread sleeps on QueueDescriptor: true when a message is queued
// already (do not sleep); otherwise the next post (or a post that finds the queue full)
// makes the descriptor readable. Reads what earlier wake-ups left in it. A post costs no
// system call while its thread is not armed.
bool ArmQueue();
// Calls the window's procedure in this thread; a message for a window that is gone or not
// owned by this thread is dropped (result 0).
intptr_t DispatchMessage(const Message& message);
// Takes the first message of the calling thread's queue and dispatches it as DispatchMessage
// does, in one look at the queue. False when the queue was empty.
bool DispatchNextMessage();
// While held, the calling thread's posts to its own queue leave its descriptor quiet and its
// arm in place: for a thread that handles its own events and takes every message it posts
// before it next calls ArmQueue.
void HoldOwnWakeUps(bool hold);
// The default procedure: WM_CLOSE destroys the window; everything else returns 0.
intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                           intptr_t lParam);

// Windows currently alive in the namespace that this process owns (for leak checks).
int OwnedWindowCount();

}  // namespace tavmux::platform
