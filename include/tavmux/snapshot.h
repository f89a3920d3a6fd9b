/* A read-only view into the module: what every link and channel of the namespace is doing
 * now (TavmuxTakeSnapshot), and a live copy of the MLC bytes a link sends and receives
 * (TavmuxTraceBegin, TavmuxTraceRead, TavmuxTraceEnd). Neither changes anything a host or
 * the peripheral can see.
 *
 * Versioning: a caller sets `size` to sizeof(TavmuxSnapshot) as it was compiled. The module
 * fills at most that many bytes and sets `size` to what it filled, so an older caller keeps
 * working with a newer module and a newer caller can tell which fields an older module left
 * zero. Fields are only ever added at the end of TavmuxSnapshot; the view records below keep
 * their layout for good (more per port or per channel would come as arrays of their own at
 * the end).
 *
 * Times are ages in milliseconds, taken at one moment under the state lock (0 when the event
 * never happened: see each field). Counters run from the moment the namespace's shared state
 * came into being and wrap as unsigned values. */
#ifndef TAVMUX_SNAPSHOT_H
#define TAVMUX_SNAPSHOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVMUX_SNAPSHOT_API __attribute__((visibility("default")))
#else
#define TAVMUX_SNAPSHOT_API
#endif

#define TAVMUX_SNAPSHOT_PORTS 3
#define TAVMUX_SNAPSHOT_CHANNELS 20 /* every stream and packet channel record of the namespace */

/* Why a link failed last (TavmuxPortView.lastFailure); `lastFailureDetail` refines it. */
#define TAVMUX_FAILURE_NONE 0u
#define TAVMUX_FAILURE_ERROR_SENT 1u  /* the host refused a packet with an Error; detail: its code 0-7 */
#define TAVMUX_FAILURE_PEER_ERROR 2u  /* the peripheral sent an Error packet; detail: its code */
#define TAVMUX_FAILURE_PORT 3u        /* the port failed while a packet was read */
#define TAVMUX_FAILURE_BRING_UP 4u    /* the link could not be brought up; detail: -result (1, 6, 7) */
#define TAVMUX_FAILURE_HOLDER_DIED 5u /* a process died in the middle of an exchange */
#define TAVMUX_FAILURE_WRITE 6u       /* a data packet could not be written to the port */

/* TavmuxChannelView.waits: what is waiting on the channel now. */
#define TAVMUX_WAIT_BLOCKING 0x01u      /* a blocking read or write is in progress (a wait window) */
#define TAVMUX_WAIT_READER 0x02u        /* the next data arrival posts a data notice */
#define TAVMUX_WAIT_CREDIT_TIMED 0x04u  /* a stream writer's wait for credit is being timed */

#define TAVMUX_KIND_STREAM 1u
#define TAVMUX_KIND_PACKET 2u

typedef struct TavmuxPortView {
  char name[8];           /* "LPT1" */
  char backEnd[256];      /* the port map's entry as the snapshot's own process sees it, e.g.
                             "sim:/run/user/1000/lpt1.sock"; "" when the port is unmapped */
  uint8_t portOpen;       /* the module holds the port open */
  uint8_t linkUp;         /* the MLC link is initialised */
  uint8_t mode;           /* 77 while the link is up (MLC mode); 0 otherwise */
  uint8_t trelmark;       /* the link uses the Trelmark idle mode (78) and credit pacing */
  uint8_t awaitedReply;   /* command code whose reply is awaited; 255 when none */
  uint8_t peerRevision;   /* revision byte of the peripheral's Init reply */
  uint8_t offline;        /* a read or write failed: the port counts as absent until rechecked */
  uint8_t mlcCapable;     /* the last device ID read names MLC */
  char model[128];        /* model from the last device ID read; "" when none is known */
  char expectedModel[128];/* while offline: the model a recheck looks for */
  uint32_t offlineForMs;  /* while offline: since the failure or the last recheck */
  uint32_t awaitedForMs;  /* while a reply is awaited: since the command went out */
  uint32_t linkUpForMs;   /* while the link is up: since its Init was accepted */
  uint32_t channels;      /* channels open on the link */
  uint32_t resets;        /* link resets */
  uint32_t failures;      /* link failures (each one ends in a reset or a failed open) */
  uint32_t replyTimeouts; /* replies that did not come within the packet time-out */
  uint32_t lastFailure;   /* TAVMUX_FAILURE_*; NONE when there was none */
  int32_t lastFailureDetail;
  uint32_t lastFailureAgoMs;
  uint64_t bytesOut;      /* every MLC byte written to the port, headers included */
  uint64_t bytesIn;       /* every MLC byte read from the port, headers included */
  uint64_t packetsOut;    /* packets written: commands, replies, Errors, data */
  uint64_t packetsIn;     /* packet headers read */
} TavmuxPortView;

typedef struct TavmuxChannelView {
  uint8_t inUse;          /* the record holds a channel; every other field is 0 when not */
  uint8_t kind;           /* TAVMUX_KIND_STREAM or TAVMUX_KIND_PACKET */
  uint8_t open;           /* the peripheral accepted the channel's open */
  uint8_t port;           /* port index 0-2 */
  uint16_t channelId;     /* port index * 256 + host socket */
  uint16_t generation;    /* which channel of all that had this ChannelId (never 0 for one in use) */
  uint8_t hostSocket;
  uint8_t peerSocket;
  uint8_t waits;          /* TAVMUX_WAIT_* bits */
  uint8_t queuedPackets;  /* packet channel: packets waiting for credit */
  uint16_t sendCredit;    /* packets the host may still send */
  uint16_t peerCredit;    /* packets the peripheral may still send: credit granted, not yet used */
  uint16_t maxSendPayload;
  uint16_t maxRecvPayload;
  uint32_t ringSize;      /* stream: receive ring bytes (0 without ring); packet: receive buffers */
  uint32_t ringFill;      /* stream: unread bytes in the ring; packet: buffers holding a packet */
  int32_t creditRequests; /* stream: credit requests sent since credit last came */
  int32_t openerPid;      /* the process that opened the channel */
  uint8_t openerAlive;    /* that process is still running */
  uint8_t reserved[3];
  uint32_t openForMs;         /* since the channel was opened */
  uint32_t creditWaitForMs;   /* stream: how long a writer has been waiting for credit; 0 when none */
  uint32_t lastSendAgoMs;     /* since a data packet last went out; since the open when none did */
  uint32_t lastReceiveAgoMs;  /* since a data packet last came; since the open when none did */
  uint64_t bytesOut;      /* payload bytes written to the peripheral */
  uint64_t bytesIn;       /* payload bytes received from it */
  uint64_t packetsOut;
  uint64_t packetsIn;
} TavmuxChannelView;

typedef struct TavmuxSnapshot {
  uint32_t size;           /* in: sizeof(TavmuxSnapshot) of the caller; out: bytes filled */
  uint32_t version;        /* out: 1 */
  uint64_t takenAtNs;      /* wall-clock time of the snapshot, ns since 1970 */
  uint32_t openChannels;   /* channels open over all ports */
  uint32_t transportUsers; /* transport begins minus ends */
  uint16_t pollState;      /* 18 idle, 19 active: the last turn reported to the host */
  uint16_t reserved;
  uint32_t packetTimeoutMs;/* the snapshot process's packet time-out */
  TavmuxPortView ports[TAVMUX_SNAPSHOT_PORTS];
  /* Stream channel records first (10), then packet channel records (10). */
  TavmuxChannelView channels[TAVMUX_SNAPSHOT_CHANNELS];
} TavmuxSnapshot;

/* Copies the whole state out under the state lock. The lock is held for one copy of the
 * shared records; the views are made from that copy after it is given back. Returns 1, or 0
 * when the module is not ready, `snapshot` is null, or its `size` is below 8 (size and
 * version). */
TAVMUX_SNAPSHOT_API int TavmuxTakeSnapshot(TavmuxSnapshot *snapshot);

/* ---- Trace ------------------------------------------------------------------------------
 * While a tracer is attached to a port, the module copies every MLC byte it writes to or
 * reads from that port, in the order they pass, into a ring in shared memory, with link
 * events. Many tracers may read one port's ring; each keeps its own position. A ring that a
 * slow tracer lets overflow loses the oldest records: TavmuxTraceRead counts them and goes
 * on at the next record that starts a packet. */

#define TAVMUX_TRACE_TO_PERIPHERAL 1u   /* bytes the module wrote */
#define TAVMUX_TRACE_FROM_PERIPHERAL 2u /* bytes the module read */
#define TAVMUX_TRACE_LINK_UP 3u         /* the Init packet is about to go out: a new link */
#define TAVMUX_TRACE_LINK_RESET 4u      /* the link was reset after a failure */
#define TAVMUX_TRACE_LINK_END 5u        /* the link was ended in order (last channel closed) */

#define TAVMUX_TRACE_STARTS_PACKET 0x01u /* the record's first byte is the first of a packet */

typedef struct TavmuxTraceRecord {
  uint32_t length;   /* bytes following this header (0 for link events) */
  uint8_t kind;      /* TAVMUX_TRACE_* */
  uint8_t flags;     /* TAVMUX_TRACE_STARTS_PACKET */
  uint16_t port;     /* port index */
  uint64_t timeNs;   /* wall-clock time, ns since 1970 */
} TavmuxTraceRecord;

/* Attaches a tracer to port 0-2. Returns a tracer handle (> 0), or 0 when the module is not
 * ready, the port is out of range, or no tracer slot is free (8 per namespace; slots of
 * tracers that died are taken back). */
TAVMUX_SNAPSHOT_API int32_t TavmuxTraceBegin(int32_t port);
/* Copies whole records (each a TavmuxTraceRecord and its bytes, the next record starting at
 * the next multiple of 8) into `buffer`, waiting up to `timeoutMs` for the first one.
 * Returns the bytes copied (0 on time-out), or -1 for a bad handle or a buffer too small for
 * the next record (16 bytes + 65535 always suffice). `lost` (optional) is increased by the
 * bytes lost to overflow since the last call. */
TAVMUX_SNAPSHOT_API int32_t TavmuxTraceRead(int32_t tracer, void *buffer, uint32_t size,
                                            uint32_t timeoutMs, uint64_t *lost);
/* Detaches; the module stops copying once no tracer of the port is left. 1, or 0 for a bad
 * handle. */
TAVMUX_SNAPSHOT_API int TavmuxTraceEnd(int32_t tracer);

#ifdef __cplusplus
}
#endif

#endif /* TAVMUX_SNAPSHOT_H */
