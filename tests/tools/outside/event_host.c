/* A host on the exports only that sleeps in poll(2) on the module's descriptors and nowhere
 * else. The peripheral is the simulator on LPT1, known to the database or enumerated.
 *
 *   event_host move N [SOCKET]  writes N bytes of a pattern to an echoing stream channel
 *                         on SOCKET (default 2) and reads them back; prints "moved N
 *                         sleeps S" when every byte came back as sent
 *   event_host sleep      opens the channel, prints "asleep", and sleeps until the link
 *                         fails; prints "failed handled H" (or "hung" after 30 s)
 *   event_host interval   opens the channel and prints "timeout T" (TavmuxPrepareSleep
 *                         while the link is quiet), then sleeps 2 s in the loop and prints
 *                         "wakes W"
 *   event_host await      opens the channel, prints "window W", and sleeps until a
 *                         message 0x0501 reaches window W; prints "posted P after S ms"
 *                         with its wParam (or "hung" after 30 s)
 *   event_host post W P   posts message 0x0501 with wParam P to window W (of another
 *                         process of the namespace) and prints "posted"
 * Exit 0 when it did what it says, 1 otherwise (with a line that says why). */
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tavmux/applet.h>
#include <tavmux/host.h>
#include <tavmux/kestra.h>
#include <tavmux/mlc.h>

#define NOTICE_MESSAGE 0x0500u
#define POSTED_MESSAGE 0x0501u
#define CLASS_MASK 0x40000020u
#define CHUNK 65535

static int resets;
static long posted = -1; /* wParam of the POSTED_MESSAGE that came, -1 before */

static intptr_t HostProc(TavmuxWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  if (message == NOTICE_MESSAGE) {
    if ((lParam & 0xFFFF) == MLC_EVENT_RESET) ++resets;
    return 0;
  }
  if (message == POSTED_MESSAGE) {
    posted = (long)wParam;
    return 0;
  }
  if (message == WM_MLC_POLL || message == TAVMUX_WM_TIMER || message == TAVMUX_WM_CLOSE) return 0;
  return TavmuxDefaultWindowProc(window, message, wParam, lParam);
}

static uint64_t NowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static uint32_t Count(uint32_t entry) {
  (void)entry;
  return 1;
}

/* One turn of the loop: arm, sleep in poll at most `limitMs` (-1: no limit of ours), handle.
 * Returns what TavmuxHandleEvents did; *slept counts the sleeps that were not over at once. */
static int Turn(const TavmuxPollDescriptors* fds, int limitMs, long* slept) {
  int timeout = TavmuxPrepareSleep();
  if (limitMs >= 0 && (timeout < 0 || timeout > limitMs)) timeout = limitMs;
  struct pollfd watched[2] = {{fds->portInput, POLLIN, 0}, {fds->messages, POLLIN, 0}};
  if (timeout != 0) ++*slept;
  if (poll(watched, 2, timeout) < 0) return -1;
  return TavmuxHandleEvents();
}

static uint8_t PatternByte(uint64_t at) { return (uint8_t)((at * 7 + at / 251) & 0xFF); }

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  if (TavmuxModuleReady() != 1) {
    printf("not ready: %s\n", TavmuxModuleFailure());
    return 1;
  }
  if (strcmp(argv[1], "post") == 0 && argc == 4) {
    const int done = TavmuxPostMessage((TavmuxWindow)strtoul(argv[2], NULL, 10), POSTED_MESSAGE,
                                       (uintptr_t)strtoul(argv[3], NULL, 10), 0);
    printf(done ? "posted\n" : "not posted\n");
    return done ? 0 : 1;
  }
  static const int anchor = 0; /* any object of this program names its instance */
  const uintptr_t instance = TavmuxInstanceOf(&anchor);
  TavmuxRegisterWindowClass("EventHostWindow", instance, HostProc, 0, 0);
  const TavmuxWindow window = TavmuxCreateWindow("EventHostWindow", instance);
  TavmuxPollDescriptors fds;
  if (window == 0 || TavmuxGetPollDescriptors(&fds) != 1) {
    printf("no window or no descriptors\n");
    return 1;
  }
  MLCSetup(window);
  AppletTransportBegin("MLC");
  uint32_t peripheral = DBGetPeripheralByPort("LPT1");
  if (peripheral == 0) {
    AppletEnumPeripherals(CLASS_MASK, Count, NULL, 0);
    peripheral = DBGetPeripheralByPort("LPT1");
  }
  static uint16_t bufferSize = 0xFFFF;
  ChannelOpenParams params;
  memset(&params, 0, sizeof params);
  params.kind = 1;
  params.bufferSize = &bufferSize;
  params.notifyWindow = window;
  params.notifyMessage = NOTICE_MESSAGE;
  ChannelHandle* channel = NULL;
  const uint32_t peripheralSocket = strcmp(argv[1], "move") == 0 && argc == 4 ? (uint32_t)strtoul(argv[3], NULL, 10) : 2;
  if (peripheral == 0 || AppletOpenChannel(peripheral, peripheralSocket, 0, &params, &channel) != 0 || channel == NULL) {
    printf("no channel (peripheral %u, result %d)\n", peripheral, params.result);
    return 1;
  }
  int ok = 0;
  long slept = 0;
  if (strcmp(argv[1], "move") == 0 && (argc == 3 || argc == 4)) {
    const uint64_t total = strtoull(argv[2], NULL, 10);
    static uint8_t out[CHUNK];
    static uint8_t in[CHUNK];
    uint64_t written = 0;
    uint64_t read = 0;
    int broken = 0;
    while (read < total && !broken) {
      int moved = 0;
      if (written < total) {
        int32_t length = (int32_t)(total - written < CHUNK ? total - written : CHUNK);
        for (int32_t i = 0; i < length; ++i) out[i] = PatternByte(written + (uint64_t)i);
        TransferOptions options = {0, 0, 0};
        if (AppletWriteChannel(channel, out, &length, &options) != 0) break;
        written += (uint64_t)length;
        moved |= length > 0;
      }
      int32_t length = CHUNK;
      TransferOptions options = {0, 0, 0};
      if (AppletReadChannel(channel, in, &length, &options) != 0) break;
      for (int32_t i = 0; i < length; ++i) broken |= in[i] != PatternByte(read + (uint64_t)i);
      read += (uint64_t)length;
      moved |= length > 0;
      /* Only when neither side moved is there anything to wait for. */
      if (!moved && (Turn(&fds, 30000, &slept) & TAVMUX_HANDLED_LINK_FAILED) != 0) break;
      if (moved) TavmuxHandleEvents();
    }
    if (read == total && !broken) {
      printf("moved %llu sleeps %ld\n", (unsigned long long)read, slept);
      ok = 1;
    } else {
      printf("moved %llu of %llu, %s\n", (unsigned long long)read, (unsigned long long)total,
             broken ? "not as sent" : "stopped");
    }
  } else if (strcmp(argv[1], "sleep") == 0) {
    printf("asleep\n");
    fflush(stdout);
    const uint64_t start = NowMs();
    while (NowMs() - start < 30000) {
      const int handled = Turn(&fds, 30000, &slept);
      if ((handled & TAVMUX_HANDLED_LINK_FAILED) != 0 || resets > 0) {
        printf("failed handled %d\n", handled);
        ok = 1;
        break;
      }
    }
    if (!ok) printf("hung\n");
  } else if (strcmp(argv[1], "await") == 0) {
    TavmuxHandleEvents();
    printf("window %u\n", window);
    fflush(stdout);
    const uint64_t start = NowMs();
    while (posted < 0 && NowMs() - start < 30000) Turn(&fds, 30000, &slept);
    if (posted >= 0) {
      printf("posted %ld after %llu ms\n", posted, (unsigned long long)(NowMs() - start));
      ok = 1;
    } else {
      printf("hung\n");
    }
  } else if (strcmp(argv[1], "interval") == 0) {
    /* What a first poll brings (the open's own answers) is handled before the look. */
    TavmuxHandleEvents();
    printf("timeout %d\n", TavmuxPrepareSleep());
    const uint64_t start = NowMs();
    long wakes = 0;
    while (NowMs() - start < 2000) {
      Turn(&fds, (int)(2000 - (NowMs() - start)), &slept);
      ++wakes;
    }
    printf("wakes %ld\n", wakes);
    ok = 1;
  }
  fflush(stdout);
  AppletCloseChannel(channel);
  AppletTransportEnd("MLC");
  MLCCleanup();
  TavmuxDestroyWindow(window);
  return ok ? 0 : 1;
}
