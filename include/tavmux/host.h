/* The host messaging API: the windows and message loop of a host program that loads the
 * module.
 *
 * A host receives the module's notices (see tavmux/mlc.h) as messages posted to windows of
 * its own. These functions make such windows and run a message loop over the module's
 * window system, shared by every process of the namespace. A window belongs to the thread
 * that made it; its procedure runs in that thread when the thread dispatches a message for
 * it. Any thread of any process of the namespace may post to it.
 *
 * Every function reports failure (0, or a null handle) when the module could not join its
 * namespace at load (TavmuxModuleReady() is 0), and for bad arguments; none of them crashes.
 *
 * Message parameters are pointer-width: wParam unsigned, lParam signed. Window handles are
 * 32-bit values, 0 meaning none. */
#ifndef TAVMUX_HOST_H
#define TAVMUX_HOST_H

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVMUX_HOST_API __attribute__((visibility("default")))
#else
#define TAVMUX_HOST_API
#endif

typedef uint32_t TavmuxWindow; /* 0: no window */

typedef struct TavmuxMessage {
  TavmuxWindow window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
} TavmuxMessage;

typedef intptr_t (*TavmuxWindowProc)(TavmuxWindow window, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);

#define TAVMUX_MAX_WINDOW_EXTRA_BYTES 32
#define TAVMUX_CLASS_STYLE_GLOBAL 0x4000u /* the class is found under its name by any instance */
#define TAVMUX_NO_TIME_LIMIT 0xFFFFFFFFu

/* 1 when the module joined its namespace at load and the functions below work. */
TAVMUX_HOST_API int TavmuxModuleReady(void);

/* Why the module could not join its namespace at load, in words (for instance a bad
 * TAVMUX_NAMESPACE, or the object directory and what is wrong with it); "" when it is ready.
 * The text stays valid while the module is loaded. */
TAVMUX_HOST_API const char *TavmuxModuleFailure(void);

/* The directory of this user's shared objects, whose checks TavmuxModuleFailure reports
 * when they fail ("" when the module is not ready). The text stays valid until the calling
 * thread's next call. */
TAVMUX_HOST_API const char *TavmuxObjectDirectory(void);

/* The program the environment variable `variable` names, for the caller to run. In a
 * process that runs as root or set-id, a path is taken only when it is absolute and root
 * alone can have put or changed it (the file and every directory above it root's and not
 * writable by others); otherwise "" and `*why` (when not null) says why the value was
 * ignored. "" with an empty `*why` when the variable is unset. Works without the module's
 * namespace. The texts stay valid until the calling thread's next call. */
TAVMUX_HOST_API const char *TavmuxProgramFromEnvironment(const char *variable, const char **why);

/* Who holds the lock over the state every process of the namespace shares, which nearly
 * every call of the module takes: 1 with the holder's pid, whether that process is stopped
 * (SIGSTOP, a job-control stop or a tracer: 1) and how long it has held the lock, in ms; 0
 * when nobody holds it or the module is not ready. Any pointer may be null. A stopped holder
 * keeps everyone waiting until it is continued; TavmuxSetLockWaitNotifier below tells a
 * waiting caller of it without a thread that looks. */
TAVMUX_HOST_API int TavmuxLockHolder(pid_t *pid, int *stopped, uint32_t *heldMs);

/* Being told whom a call waits for. A thread of this process that has waited
 * TAVMUX_LOCK_WAIT_NOTICE_MS for that lock calls `notifier` itself, while it keeps waiting:
 * with the holder's pid and whether it is stopped (1) or not (0), again whenever the holder
 * or its being stopped changes, and with pid 0 when that wait ends (the lock is the caller's
 * then). Nothing is called for shorter waits, and no thread is made for it. The notifier runs
 * inside a call of the module, perhaps on several threads at once: it must not call into the
 * module (no TAVMUX_ or Tavmux function), and should only note or print. A null notifier
 * stops the notices; replace or clear it only while no thread of the process is inside the
 * module. Returns 1, or 0 when the module is not ready. */
#define TAVMUX_LOCK_WAIT_NOTICE_MS 3000u
typedef void (*TavmuxLockWaitNotifier)(pid_t pid, int stopped, void *context);
TAVMUX_HOST_API int TavmuxSetLockWaitNotifier(TavmuxLockWaitNotifier notifier, void *context);

/* The instance (load address) of the loaded object that holds `address`; 0 when none. A
 * host names its classes by the instance of its own code. */
TAVMUX_HOST_API uintptr_t TavmuxInstanceOf(const void* address);

/* Window classes, per process. `extraBytes` is 0 to TAVMUX_MAX_WINDOW_EXTRA_BYTES.
 * Unregistering fails while windows of the class exist. Results: 1 success, 0 failure. */
TAVMUX_HOST_API int TavmuxRegisterWindowClass(const char* name, uintptr_t instance,
                                              TavmuxWindowProc procedure, int extraBytes,
                                              uint32_t style);
TAVMUX_HOST_API int TavmuxFindWindowClass(const char* name, uintptr_t instance);
TAVMUX_HOST_API int TavmuxUnregisterWindowClass(const char* name, uintptr_t instance);

/* A hidden window of a registered class, owned by the calling thread; 0 on failure. It is
 * destroyed by TavmuxDestroyWindow (from any thread), by the default procedure on WM_CLOSE,
 * or when its thread ends. */
TAVMUX_HOST_API TavmuxWindow TavmuxCreateWindow(const char* className, uintptr_t instance);
TAVMUX_HOST_API int TavmuxDestroyWindow(TavmuxWindow window);
TAVMUX_HOST_API int TavmuxIsWindow(TavmuxWindow window);
/* The desktop window; a message posted to it goes to the posting thread's own queue. */
TAVMUX_HOST_API TavmuxWindow TavmuxDesktopWindow(void);

/* Extra bytes of a window, by byte index; out of range or no window: 0. */
TAVMUX_HOST_API uint16_t TavmuxGetWindowWord(TavmuxWindow window, int index);
TAVMUX_HOST_API int TavmuxSetWindowWord(TavmuxWindow window, int index, uint16_t value);
TAVMUX_HOST_API uint32_t TavmuxGetWindowLong(TavmuxWindow window, int index);
TAVMUX_HOST_API int TavmuxSetWindowLong(TavmuxWindow window, int index, uint32_t value);

/* Posts to a window's owner thread queue, in order. 0 when the window is gone or the queue
 * is full. */
TAVMUX_HOST_API int TavmuxPostMessage(TavmuxWindow window, uint32_t message, uintptr_t wParam,
                                      intptr_t lParam);
/* The first message of the calling thread's queue for `filter` (0: any window), removed
 * when `remove` is non-zero. 0 when there is none. */
TAVMUX_HOST_API int TavmuxPeekMessage(TavmuxMessage* message, TavmuxWindow filter, int remove);
/* Sleeps until a message for `filter` is queued (1) or `timeoutMs` has passed (0); the
 * time-out runs from the call. TAVMUX_NO_TIME_LIMIT waits for ever. Removes nothing. */
TAVMUX_HOST_API int TavmuxWaitMessage(TavmuxWindow filter, uint32_t timeoutMs);
/* Calls the window's procedure, in the calling thread, which must own the window. */
TAVMUX_HOST_API intptr_t TavmuxDispatchMessage(const TavmuxMessage* message);
/* WM_CLOSE (0x0010) destroys the window; any other message: 0. */
TAVMUX_HOST_API intptr_t TavmuxDefaultWindowProc(TavmuxWindow window, uint32_t message,
                                                 uintptr_t wParam, intptr_t lParam);

/* ---- Sleeping in poll(2), epoll or a main loop of one's own ----------------------------
 *
 * The module has no thread of its own: packets come off the ports only when a host polls,
 * and notices reach a host's windows only when its thread dispatches them. Instead of
 * polling on a timer, a host can sleep on two descriptors and wake exactly when there is
 * work, as a main loop sleeps on the event sources a device library hands it:
 *
 *   TavmuxPollDescriptors fds;
 *   TavmuxGetPollDescriptors(&fds);             once per thread
 *   for (;;) {
 *     int timeout = TavmuxPrepareSleep();       just before every sleep
 *     struct pollfd p[2] = {{fds.portInput, POLLIN, 0}, {fds.messages, POLLIN, 0}};
 *     poll(p, 2, timeout);                      with any descriptors of the host's own
 *     TavmuxHandleEvents();                     after every sleep, whatever woke it
 *   }
 *
 * Both descriptors are the module's: poll them (POLLIN, or EPOLLIN level-triggered), never
 * read, write or close them. `portInput` belongs to the process and is readable when a port
 * of an open link has bytes for the host or failed (its peer hung up or died);
 * `messages` belongs to the calling thread and is readable when a message was posted to
 * its queue. Neither is readable for long without a reason: TavmuxPrepareSleep takes what
 * woke the last sleep. Arming costs no system call per post or packet: the posting side
 * writes a descriptor only for a host that armed it, and TavmuxPrepareSleep looks once more
 * after arming, so nothing that comes between the last handling and the sleep is missed.
 *
 * One thread of a process at a time should sleep on `portInput` (each thread on its own
 * `messages`); a thread that is inside a blocking read or write waits on its own. */

typedef struct TavmuxPollDescriptors {
  int portInput; /* readable: a port of an open link has input, or failed */
  int messages;  /* readable: the calling thread's queue has a message */
} TavmuxPollDescriptors;

/* Fills `fds`; 1 on success, 0 when the module is not ready or a descriptor cannot be made.
 * The descriptors stay the same for the life of the process (portInput) and of the
 * calling thread (messages). */
TAVMUX_HOST_API int TavmuxGetPollDescriptors(TavmuxPollDescriptors *fds);

/* Arms both descriptors and says how long the calling thread may sleep on them, in ms: 0
 * when there is work already (a message queued, bytes waiting, a port that failed), -1 when
 * nothing but the descriptors will call for work, else the time until the module next
 * wants a poll (the poll interval handed to the host while links are open). Also -1 when
 * the module is not ready. */
TAVMUX_HOST_API int TavmuxPrepareSleep(void);

/* Handles what is ready: dispatches the calling thread's queued messages (to its windows'
 * procedures), polls the open links until no packet is waiting (within a bound, so that a
 * flood cannot keep the thread here: TavmuxPrepareSleep then returns 0), and dispatches the
 * notices that brought. Returns the TAVMUX_HANDLED_* bits of what it did (0: nothing was
 * waiting), or -1 when the module is not ready. A failed port has its link reset (its
 * channels' owners get the reset notice) and sets TAVMUX_HANDLED_LINK_FAILED. */
#define TAVMUX_HANDLED_MESSAGES 1    /* messages were dispatched */
#define TAVMUX_HANDLED_PACKETS 2     /* packets came off a port */
#define TAVMUX_HANDLED_LINK_FAILED 4 /* a link failed and was reset */
TAVMUX_HOST_API int TavmuxHandleEvents(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVMUX_HOST_H */
