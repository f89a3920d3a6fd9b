// Process attach and detach: the library's constructor and destructor.
#include "applet/attach.h"

namespace {

__attribute__((constructor)) void OnProcessAttach() {
  // A failed attach does not refuse the load; every export then reports failure.
  (void)tavmux::ModuleAttach(
      tavmux::platform::ModuleInstanceOf(reinterpret_cast<const void*>(&OnProcessAttach)));
}

__attribute__((destructor)) void OnProcessDetach() { tavmux::ModuleDetach(); }

}  // namespace
