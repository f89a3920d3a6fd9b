// For helper programs that load libtavmux.so with dlopen, as a host does, and link nothing
// of the module: every call goes through a symbol of the loaded library.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tavmux::test {

// The library the helper loaded (set by its main).
inline void* loadedLibrary = nullptr;

// The loaded library's symbol `name`; exits with 4 after saying which is missing.
template <typename Function>
Function* Symbol(const char* name) {
  void* address = dlsym(loadedLibrary, name);
  if (address == nullptr) {
    std::printf("missing %s\n", name);
    std::fflush(stdout);
    std::exit(4);
  }
  return reinterpret_cast<Function*>(address);
}

// "NAME RESULT" on a line of its own, flushed.
inline void Report(const char* name, long long result) {
  std::printf("%s %lld\n", name, result);
  std::fflush(stdout);
}

}  // namespace tavmux::test

// Calls the loaded library's function of that name, with the declared type of the name.
#define CALL(name, ...) ::tavmux::test::Symbol<decltype(name)>(#name)(__VA_ARGS__)
