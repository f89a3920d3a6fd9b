// Clang's thread-safety annotations, so that the compiler checks lock discipline where it
// can. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define TAVMUX_TSA(x) __attribute__((x))
#else
#define TAVMUX_TSA(x)
#endif

#define TAVMUX_CAPABILITY(name) TAVMUX_TSA(capability(name))
#define TAVMUX_ACQUIRE(...) TAVMUX_TSA(acquire_capability(__VA_ARGS__))
#define TAVMUX_RELEASE(...) TAVMUX_TSA(release_capability(__VA_ARGS__))
#define TAVMUX_REQUIRES(...) TAVMUX_TSA(requires_capability(__VA_ARGS__))
#define TAVMUX_EXCLUDES(...) TAVMUX_TSA(locks_excluded(__VA_ARGS__))
