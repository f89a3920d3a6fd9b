// Loads the module as a host does, so that its constructor and destructor attach and detach
// this process. Commands on argv, one line of output each:
//   load PATH   dlopen the library                 -> "loaded" / "load failed <why>"
//   hold        stays alive (at most 30 s) until killed -> "holding"
//   unload      dlclose                           -> "unloaded"
//   failure     TavmuxModuleFailure()             -> "failure <text>" ("failure " when ready)
// Without "unload" the library's destructor runs at exit, after the C++ static destructors.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  void* library = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "load") == 0 && i + 1 < argc) {
      library = dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) {
        Say("loaded");
      } else {
        std::printf("load failed %s\n", dlerror());
        std::fflush(stdout);
      }
    } else if (std::strcmp(argv[i], "hold") == 0) {
      Say("holding");
      for (int second = 0; second < 30; ++second) sleep(1);
      return 3;
    } else if (std::strcmp(argv[i], "failure") == 0) {
      using Failure = const char* (*)();
      auto* failure = library != nullptr ? reinterpret_cast<Failure>(dlsym(library, "TavmuxModuleFailure")) : nullptr;
      std::printf("failure %s\n", failure != nullptr ? failure() : "(no such export)");
      std::fflush(stdout);
    } else if (std::strcmp(argv[i], "unload") == 0) {
      if (library != nullptr) dlclose(library);
      library = nullptr;
      Say("unloaded");
    } else {
      Say("unknown");
      return 2;
    }
  }
  return 0;
}
