// Window classes: a table per process, guarded by classLock; names compare ignoring ASCII
// case, and a global class is found under its name whatever instance asks.
#include <pthread.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/syscalls.h"
#include "platform/window_table.h"

namespace tavmux::platform::window_table {

// ---------------------------------------------------------------------------------------
// Classes.

bool ClassNameEquals(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

bool ValidClassName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strlen(name) <= static_cast<size_t>(kMaxClassName);
}

// The class a (name, instance) pair names: registered for that instance, or registered
// application-global under that name. -1 when none. Under classLock.
int FindClassIndex(const char* name, ModuleInstance instance) {
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    const WindowClass& entry = classes[i];
    if (entry.inUse && ClassNameEquals(entry.name, name) && entry.instance == instance) return i;
  }
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    const WindowClass& entry = classes[i];
    if (entry.inUse && ClassNameEquals(entry.name, name) && (entry.style & kClassStyleGlobal) != 0) return i;
  }
  return -1;
}

// Whether any window of this process still uses the class entry. Takes the segment lock.
bool ClassHasWindows(int classIndex, uint32_t classSerial) {
  bool found = false;
  pthread_rwlock_rdlock(&attachGuard);
  if (segment != nullptr) {
    LockTable(segment);
    for (const WindowSlot& slot : segment->windows) {
      if (slot.alive && SameProcess(slot.owner, self) && slot.classIndex == classIndex &&
          slot.classSerial == classSerial) {
        found = true;
        break;
      }
    }
    UnlockTable(segment);
  }
  pthread_rwlock_unlock(&attachGuard);
  return found;
}


}  // namespace tavmux::platform::window_table

namespace tavmux::platform {

using namespace window_table;

// ---------------------------------------------------------------------------------------
// Classes.

bool RegisterWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                         int extraBytes, uint32_t style) {
  if (!ValidClassName(name) || procedure == nullptr || extraBytes < 0 ||
      extraBytes > kMaxWindowExtraBytes) {
    return Fail(Error::Invalid);
  }
  pthread_mutex_lock(&classLock);
  bool ok = false;
  if (FindClassIndex(name, instance) >= 0) {
    Fail(Error::Invalid);  // already registered
  } else {
    for (WindowClass& entry : classes) {
      if (entry.inUse) continue;
      entry.inUse = true;
      entry.serial = ++classSerialCounter;
      std::snprintf(entry.name, sizeof(entry.name), "%s", name);
      entry.instance = instance;
      entry.procedure = procedure;
      entry.extraBytes = extraBytes;
      entry.style = style;
      ok = true;
      break;
    }
    if (!ok) Fail(Error::Full);
  }
  pthread_mutex_unlock(&classLock);
  return ok;
}

bool FindWindowClass(const char* name, ModuleInstance instance) {
  if (!ValidClassName(name)) return Fail(Error::Invalid);
  pthread_mutex_lock(&classLock);
  const bool found = FindClassIndex(name, instance) >= 0;
  pthread_mutex_unlock(&classLock);
  return found ? true : Fail(Error::NotFound);
}

bool EnsureWindowClass(const char* name, ModuleInstance instance, WindowProc procedure,
                       int extraBytes, uint32_t style) {
  return FindWindowClass(name, instance) ||
         RegisterWindowClass(name, instance, procedure, extraBytes, style);
}

bool UnregisterWindowClass(const char* name, ModuleInstance instance) {
  if (!ValidClassName(name)) return Fail(Error::Invalid);
  pthread_mutex_lock(&classLock);
  bool ok = false;
  int index = -1;
  for (int i = 0; i < kMaxWindowClasses; ++i) {
    if (classes[i].inUse && ClassNameEquals(classes[i].name, name) && classes[i].instance == instance) index = i;
  }
  if (index < 0) {
    Fail(Error::NotFound);
  } else if (ClassHasWindows(index, classes[index].serial)) {
    // Like a class in use: it stays until its last window is gone.
    Fail(Error::Invalid);
  } else {
    classes[index].inUse = false;
    ok = true;
  }
  pthread_mutex_unlock(&classLock);
  return ok;
}


}  // namespace tavmux::platform
