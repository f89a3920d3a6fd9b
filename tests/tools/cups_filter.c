/* A CUPS filter for the backend tests, on the exports of libcups only: it passes the job
 * on in two halves and, between and after them, asks the backend over the side channel
 * for the device ID, a drain, the state, the connection and the back channel; then it
 * reads the back channel until as many bytes came back as the job had, or nothing came
 * for a while. It tells what it got on stderr, one line each, which the scheduler logs:
 *
 *   DEBUG: tavmux-test-filter device-id STATUS HEX
 *   DEBUG: tavmux-test-filter drain STATUS
 *   DEBUG: tavmux-test-filter state STATUS VALUE
 *   DEBUG: tavmux-test-filter connected STATUS VALUE
 *   DEBUG: tavmux-test-filter bidi STATUS VALUE
 *   DEBUG: tavmux-test-filter back-channel COUNT HASH
 *
 * STATUS is the cups_sc_status_t number, HEX the answer's bytes in hexadecimal, HASH the
 * 64-bit FNV-1a hash of the bytes read back, in hexadecimal. With the job option
 * tavmux-test=no-back-read it holds the back channel open but never reads it. */
#include <cups/sidechannel.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kLargestJob = 4 << 20 };
static const double kRequestTimeout = 10.0;
static const double kQuietEnd = 10.0; /* seconds without back-channel data that end the wait */

static int WriteAll(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(STDOUT_FILENO, data, size);
    if (put <= 0) return 0;
    data += put;
    size -= (size_t)put;
  }
  return 1;
}

static void Ask(const char* name, cups_sc_command_t command, int showValue) {
  char answer[1024];
  int length = (int)sizeof answer;
  const cups_sc_status_t status = cupsSideChannelDoRequest(command, answer, &length, kRequestTimeout);
  if (command == CUPS_SC_CMD_GET_DEVICE_ID) {
    fprintf(stderr, "DEBUG: tavmux-test-filter %s %d ", name, (int)status);
    for (int k = 0; k < length; ++k) fprintf(stderr, "%02x", (unsigned char)answer[k]);
    fputs("\n", stderr);
  } else if (showValue) {
    fprintf(stderr, "DEBUG: tavmux-test-filter %s %d %d\n", name, (int)status,
            length > 0 ? (unsigned char)answer[0] : -1);
  } else {
    fprintf(stderr, "DEBUG: tavmux-test-filter %s %d\n", name, (int)status);
  }
}

int main(int argc, char** argv) {
  if (argc < 6 || argc > 7) {
    fputs("Usage: tavmux-test-filter job-id user title copies options [file]\n", stderr);
    return 1;
  }
  const int input = argc == 7 ? open(argv[6], O_RDONLY) : STDIN_FILENO;
  char* job = malloc(kLargestJob);
  size_t size = 0;
  if (input < 0 || job == NULL) {
    fputs("ERROR: tavmux-test-filter cannot read the job\n", stderr);
    return 1;
  }
  for (;;) {
    const ssize_t got = read(input, job + size, kLargestJob - size);
    if (got <= 0) break;
    size += (size_t)got;
  }

  const size_t half = size / 2;
  if (!WriteAll(job, half)) return 1;
  Ask("device-id", CUPS_SC_CMD_GET_DEVICE_ID, 0);
  if (!WriteAll(job + half, size - half)) return 1;
  Ask("drain", CUPS_SC_CMD_DRAIN_OUTPUT, 0);
  Ask("state", CUPS_SC_CMD_GET_STATE, 1);
  Ask("connected", CUPS_SC_CMD_GET_CONNECTED, 1);
  Ask("bidi", CUPS_SC_CMD_GET_BIDI, 1);

  uint64_t hash = 14695981039346656037ull;
  size_t back = 0;
  const int reads = strstr(argv[5], "tavmux-test=no-back-read") == NULL;
  while (reads && back < size) {
    char piece[4096];
    const ssize_t got = cupsBackChannelRead(piece, sizeof piece, kQuietEnd);
    if (got <= 0) break;
    for (ssize_t k = 0; k < got; ++k) {
      hash ^= (unsigned char)piece[k];
      hash *= 1099511628211ull;
    }
    back += (size_t)got;
  }
  fprintf(stderr, "DEBUG: tavmux-test-filter back-channel %zu %016llx\n", back, (unsigned long long)hash);
  free(job);
  return 0;
}
