/* The registry file as the module reads it, for programs that explain a configuration to a
 * person (tavmux doctor, tavmux list).
 *
 * The module skips a malformed line of the registry file without a word and reads a file
 * that is missing, too large or not a registry file as an empty registry. These functions
 * read the file with the same reader and tell what it made of it. They read only the file
 * (TAVMUX_REGISTRY, else /etc/tavmux/registry.reg) and work also when the module could not
 * join its namespace. Text arguments handed to a visitor stay valid during that call only. */
#ifndef TAVMUX_REGISTRY_H
#define TAVMUX_REGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVMUX_REGISTRY_API __attribute__((visibility("default")))
#else
#define TAVMUX_REGISTRY_API
#endif

/* The file as a whole. Every state but READ reads as an empty registry. */
#define TAVMUX_REGISTRY_READ 0
#define TAVMUX_REGISTRY_MISSING 1
#define TAVMUX_REGISTRY_NOT_REGULAR 2
#define TAVMUX_REGISTRY_TOO_LARGE 3
#define TAVMUX_REGISTRY_UNREADABLE 4
#define TAVMUX_REGISTRY_NOT_REGISTRY 5 /* no REGEDIT4 (or version 5) first line */

/* One line of the file: a key line or value line taken, or a line skipped. */
typedef struct TavmuxRegistryLine {
  uint32_t line;         /* the physical line (from 1) that the line starts on */
  int32_t skipped;       /* 1: skipped, for `reason`; 0: taken */
  const char *text;      /* the line, continuations joined (of a too-long line, its start) */
  const char *reason;    /* why it was skipped; "" when taken */
  const char *key;       /* the key it opened or stood under, lower case with the full root
                          * name ("hkey_local_machine\\software\\..."); "" for none */
  const char *valueName; /* of a value line, its name in lower case ("@": the default value)
                          * when it could be read; "" for a key line */
} TavmuxRegistryLine;

typedef void (*TavmuxRegistryVisitor)(const TavmuxRegistryLine *line, void *context);

/* Reads the file once and calls `visit` (when not null) for every key line and value line
 * taken and every line skipped, in file order. Writes the file's path into `path` (when not
 * null; at most pathSize bytes, zero-terminated). Returns a TAVMUX_REGISTRY_* state. */
TAVMUX_REGISTRY_API int32_t TavmuxRegistryCheck(TavmuxRegistryVisitor visit, void *context,
                                                char *path, uint32_t pathSize);

/* Why the file gives no value `valueName` under the key `keyPath` ("HKEY_LOCAL_MACHINE\\..."),
 * in words: the file as a whole, the line that set it and was skipped and why, or the key or
 * value that is absent and a line near it (a typo). "" when the value is there. Writes at
 * most `size` bytes, zero-terminated, and returns the length of the whole text. */
TAVMUX_REGISTRY_API uint32_t TavmuxRegistryExplain(const char *keyPath, const char *valueName,
                                                   char *text, uint32_t size);

/* Reads a value as the module does. *size is the buffer size in and the value's size out.
 * Returns 1 when the value was copied (*type set when type is not null), 0 when the key or
 * value is absent, -1 when the buffer is too small (nothing copied; *size tells what is
 * needed). `data` may be null to ask the size only. */
TAVMUX_REGISTRY_API int32_t TavmuxRegistryQuery(const char *keyPath, const char *valueName,
                                                uint32_t *type, void *data, uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif /* TAVMUX_REGISTRY_H */
