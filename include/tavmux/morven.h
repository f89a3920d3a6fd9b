/* libmorven: the port I/O library.
 *
 * A port is opened by name ("LPT1" to "LPT3"); the name maps to a back-end through the
 * registry file (key HKEY_LOCAL_MACHINE\Software\TAVMUX\Ports, string values "LPT1" to
 * "LPT3") or, overriding it, the environment variable TAVMUX_PORTS
 * ("LPT1=sim:/path/to.sock,LPT2=...").
 *
 * Functions returning int32_t report success as non-zero, except VCOMM_OpenComm, whose
 * result is a handle (> 0) or a failure (0 or below). Reads never block: they return at
 * once with what is waiting, possibly nothing; after a read that delivered fewer bytes than
 * asked the last error is VCOMM_ERROR_SHORT_READ.
 *
 * How this library behaves where the interface leaves it open:
 * - TAVMUX_PORTS, when set and not empty, replaces the registry map as a whole; every entry
 *   must be well formed, and a port it does not name is unmapped.
 * - Back-end "sim:PATH": PATH must be absolute; the socket must be served by the calling
 *   user, or the open is refused.
 * - A port is open at most once per process at a time; a second open fails (an open that
 *   was closed through another process no longer counts).
 * - A handle works in every process of the user, not only in the one that opened it: the
 *   first call with it in another process joins the open (one round trip to the back-end),
 *   and later calls there go straight to it. Calls on one handle from several processes
 *   must not overlap (the module serialises them with its lock); made one after the other,
 *   they see one port: no byte is lost, doubled or reordered, and each escape gets its own
 *   answer. A close through any process closes the port for all: from then on every call
 *   with the handle, in any process, fails and VCOMM_GetLastError gives
 *   VCOMM_ERROR_BAD_HANDLE. A handle value is not given again for a long time. A handle of
 *   a port that this process cannot map is treated as not open.
 * - The port stays open while any process that used the handle is alive; when the last of
 *   them ends without closing it, it is closed.
 * - A read is one bounded round trip to the back-end: it fails with VCOMM_ERROR_IO when the
 *   peripheral side does not answer within 2 s. An escape waits at most 3 s for the
 *   peripheral side's answer; a write waits at most 5 s for it to take the bytes. A peer
 *   that goes away fails every later call with VCOMM_ERROR_DISCONNECTED.
 */
#ifndef TAVMUX_MORVEN_H
#define TAVMUX_MORVEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Escape functions. */
#define VCOMM_ESCAPE_SET_MODE 17u  /* in: address of a one-byte mode; out: unused */
#define VCOMM_ESCAPE_DEVICE_ID 18u /* in: address of a uint32_t count (255); out: 256-byte buffer */

/* Port modes for VCOMM_ESCAPE_SET_MODE. */
#define VCOMM_MODE_COMPATIBLE 0u /* idle mode */
#define VCOMM_MODE_MLC 77u       /* MLC packets are exchanged */
#define VCOMM_MODE_NIBBLE 78u    /* the other idle mode */

/* Last-error values. */
#define VCOMM_ERROR_NONE 0u
#define VCOMM_ERROR_SHORT_READ 512u /* fewer bytes arrived than asked; not a failure */
#define VCOMM_ERROR_BAD_HANDLE 1u   /* closed or never-opened handle */
#define VCOMM_ERROR_BAD_ARGUMENT 2u /* null buffer with a non-zero count, count above 65535, unknown escape */
#define VCOMM_ERROR_IO 3u           /* the back-end failed; the port is unusable */
#define VCOMM_ERROR_NOT_FOUND 4u    /* no back-end is configured for the port name */
#define VCOMM_ERROR_DISCONNECTED 5u /* the peer (peripheral or simulator) went away */
/* The library's own additions: why an escape or a write failed without breaking the port. */
#define VCOMM_ERROR_REFUSED 6u /* the peripheral side refused the mode */
#define VCOMM_ERROR_TIMEOUT 7u /* the peripheral side did not answer (escape) or take the bytes (write) in time */

int32_t VCOMM_OpenComm(const char *portName, int32_t options);
int32_t VCOMM_CloseComm(int32_t port);
int32_t VCOMM_ReadComm(int32_t port, void *buffer, uint32_t count, uint32_t *received);
int32_t VCOMM_WriteComm(int32_t port, const void *buffer, uint32_t count, uint32_t *written);
int32_t VCOMM_EscapeCommFunction(int32_t port, uint32_t function, void *in, void *out);
uint32_t VCOMM_GetLastError(int32_t port);

/* The library's own addition: VCOMM_ReadComm and VCOMM_GetLastError in one call. Reads as
 * VCOMM_ReadComm does and returns the last error that read leaves: VCOMM_ERROR_NONE when
 * all `count` bytes came, VCOMM_ERROR_SHORT_READ when fewer (possibly none) did, any other
 * value when the read failed (for a handle that is not open, VCOMM_ERROR_BAD_HANDLE). A
 * poller that finds nothing waiting so learns it in one call. */
uint32_t VCOMM_ReadWaiting(int32_t port, void *buffer, uint32_t count, uint32_t *received);

/* The library's own addition: wait until the port has bytes to read, or timeoutMs passes.
 * Returns 1 when bytes are waiting, 0 on time-out, -1 when the port failed or the handle is
 * not open. Sleeps; never spins. Wakes for bytes whichever process's call made them come,
 * and returns -1 at once when another thread of this process closes the port. */
int32_t VCOMM_WaitForInput(int32_t port, uint32_t timeoutMs);

/* The library's own addition: whether a read of the port now could deliver or report
 * anything, told without a lock or a system call. Returns 0 only when a read would surely
 * find no bytes and no failure; 1 otherwise, and whenever the library cannot tell so cheaply
 * (a handle this process has not used yet, a port without shared rings, a look at the peer's
 * liveness that is due: a peer that died is noticed by reads, at most a few milliseconds
 * apart). A poller that finds 0 may skip the read. */
int32_t VCOMM_InputPending(int32_t port);

/* The library's own additions for a host that sleeps in poll(2) or epoll: one descriptor
 * of this process that becomes readable when a port armed by VCOMM_ArmInput may have bytes
 * to read, or failed (its peer hung up or died). It is made at the first call and stays
 * for the life of the process; -1 when it cannot be made. Do not read it; poll it.
 *
 * VCOMM_ArmInput arms the `count` ports listed (and stops watching every other port of
 * the process): from its return on, bytes that come for any of them make the descriptor
 * readable. Call it before every sleep, after handling what woke the last one. Returns 1
 * when there is something to do at once (bytes wait already, or a port failed: its next
 * call says how), 0 when all are armed and quiet, -1 when the descriptor cannot be made.
 * An arm costs one epoll_wait that does not block; through a server with shared rings the
 * peer writes the descriptor only for a process that armed it, so a post of bytes costs no
 * system call while the host is awake. */
int32_t VCOMM_InputDescriptor(void);
int32_t VCOMM_ArmInput(const int32_t *ports, uint32_t count);

/* The reason the last VCOMM_OpenComm of this thread failed, as text ("" after a success). */
const char *VCOMM_LastOpenFailure(void);

/* The library's own addition: where a port name leads, without opening it. Returns 1 when
 * the map has a sound entry for the port with a known back-end, and writes the entry
 * ("sim:/run/a.sock") into `text`; 0 when the map is sound and has no entry for the port; -1
 * when the name is not a port name, the map is malformed or the entry names no known
 * back-end. With 0 and -1 `text` receives the reason, in words. `text` (when not null) gets
 * at most `size` bytes, zero-terminated. */
int32_t VCOMM_DescribePort(const char *portName, char *text, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
