/*
 * Emulates files in heap memory behind replaced system calls. InstallMemoryObjects sets the name
 * prefix and clears the descriptor table before it swaps the calls in. From then on a replacement
 * tells by path, descriptor number or mapping address whether an object belongs to the store, and
 * passes the call to the original if not. An object lives while it has a name, a descriptor or a
 * mapping; whatever drops one of these then calls Settle, which frees the slot after the last. The
 * tables are globals used without a lock, so calls must not overlap.
 */
#include "memory_objects.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <array>

#include "platform/syscalls.h"

namespace tavmux::fuzz {

namespace {

constexpr int kMaxObjects = 64;
constexpr int kMaxDescriptors = 128;
// Far above any descriptor the process can have, so a store descriptor is never a real one.
constexpr int kFirstDescriptor = 1 << 24;
// Alignment of object memory, as callers of mmap expect, and the unit in which capacity grows.
constexpr std::size_t kPage = 4096;

// One emulated file. The slot stays used after the name is gone, as long as descriptors or maps is
// above zero. size is the file's length, capacity the allocated bytes behind it, and size never
// exceeds capacity.
struct MemoryObject {
  bool used = false;
  bool named = false;
  // Names must fit in 159 characters, since Named compares this copy with the caller's full path.
  char name[160] = {};
  unsigned char* memory = nullptr;
  std::size_t size = 0;
  std::size_t capacity = 0;
  int descriptors = 0;
  int maps = 0;
  ino_t inode = 0;
  bool isLock = false;
};

std::array<MemoryObject, kMaxObjects> objects;
std::array<int, kMaxDescriptors> descriptors;  // object index, -1 free
std::string prefix;                             // "NS."
// Not reset when a slot is reused, so a new object under an old name shows a different st_ino.
ino_t nextInode = 1;

// With the prefix "fz." this accepts "fz.+lock" and "fz.1TAVMUX_BUF_2", while "fz.state" or a path
// with a slash goes to the real call.
bool Ours(const char* path) {
  if (path == nullptr || std::strchr(path, '/') != nullptr) return false;
  if (std::strncmp(path, prefix.c_str(), prefix.size()) != 0) return false;
  const char* rest = path + prefix.size();
  return std::strcmp(rest, "+lock") == 0 || std::strstr(rest, "TAVMUX_BUF_") != nullptr;
}

MemoryObject* Named(const char* path) {
  for (MemoryObject& object : objects) {
    if (object.used && object.named && std::strcmp(object.name, path) == 0) return &object;
  }
  return nullptr;
}

// Null for real descriptors, for the -1 of an anonymous mapping and for store descriptors already
// closed; callers then use the real call.
MemoryObject* OfDescriptor(int fd) {
  const int slot = fd - kFirstDescriptor;
  if (slot < 0 || slot >= kMaxDescriptors || descriptors[slot] < 0) return nullptr;
  return &objects[descriptors[slot]];
}

// Matches only the start address, which is what MemoryMmap returns; an address further inside the
// object is not recognised.
MemoryObject* OfMemory(const void* address) {
  for (MemoryObject& object : objects) {
    if (object.used && object.memory != nullptr && object.memory == address) return &object;
  }
  return nullptr;
}

// Frees an object nothing refers to any more: no name, no descriptor, no mapping.
void Settle(MemoryObject& object) {
  if (object.named || object.descriptors > 0 || object.maps > 0) return;
  std::free(object.memory);
  object = MemoryObject{};
}

int NewDescriptor(MemoryObject& object) {
  for (int slot = 0; slot < kMaxDescriptors; ++slot) {
    if (descriptors[slot] >= 0) continue;
    // The index comes from the address, so the object must be an element of the objects array.
    descriptors[slot] = static_cast<int>(&object - objects.data());
    ++object.descriptors;
    return kFirstDescriptor + slot;
  }
  errno = EMFILE;
  return -1;
}

// The table holds untyped pointers, so Function must be the exact type of the call that is named.
template <typename Function>
Function* Real(const char* name) {
  return reinterpret_cast<Function*>(platform::OriginalSyscall(name));
}

int MemoryOpenat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  // A mode argument exists only with O_CREAT, and reading one that was not passed would be
  // undefined.
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  if (!Ours(path)) return Real<decltype(::openat)>("openat")(dir, path, flags, mode);
  MemoryObject* object = Named(path);
  if (object != nullptr) {
    if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
      errno = EEXIST;
      return -1;
    }
    return NewDescriptor(*object);
  }
  if ((flags & O_CREAT) == 0) {
    errno = ENOENT;
    return -1;
  }
  for (MemoryObject& free : objects) {
    if (free.used) continue;
    free = MemoryObject{};
    free.used = true;
    free.named = true;
    std::snprintf(free.name, sizeof(free.name), "%s", path);
    free.inode = nextInode++;
    free.isLock = std::strcmp(path + prefix.size(), "+lock") == 0;
    const int fd = NewDescriptor(free);
    // Without a free descriptor the new object is undone, and errno keeps the EMFILE that
    // NewDescriptor set.
    if (fd < 0) free = MemoryObject{};
    return fd;
  }
  errno = ENOSPC;
  return -1;
}

int MemoryClose(int fd) {
  MemoryObject* object = OfDescriptor(fd);
  if (object == nullptr) return Real<decltype(::close)>("close")(fd);
  descriptors[fd - kFirstDescriptor] = -1;
  --object->descriptors;
  Settle(*object);
  return 0;
}

// Reports a regular file of the current user with mode 0600. The link count falls to 0 once the
// name is removed, as on a real file system.
void Describe(const MemoryObject& object, struct stat* info) {
  *info = {};
  info->st_mode = S_IFREG | 0600;
  info->st_uid = geteuid();
  info->st_size = static_cast<off_t>(object.size);
  info->st_ino = object.inode;
  info->st_dev = 0xF022;
  info->st_nlink = object.named ? 1 : 0;
}

int MemoryFstat(int fd, struct stat* info) {
  MemoryObject* object = OfDescriptor(fd);
  if (object == nullptr) return Real<decltype(::fstat)>("fstat")(fd, info);
  Describe(*object, info);
  return 0;
}

int MemoryFstatat(int dir, const char* path, struct stat* info, int flags) {
  if (!Ours(path)) return Real<decltype(::fstatat)>("fstatat")(dir, path, info, flags);
  MemoryObject* object = Named(path);
  if (object == nullptr) {
    errno = ENOENT;
    return -1;
  }
  Describe(*object, info);
  return 0;
}

// Accepted without effect: Describe goes on reporting 0600.
int MemoryFchmod(int fd, mode_t mode) {
  if (OfDescriptor(fd) == nullptr) return Real<decltype(::fchmod)>("fchmod")(fd, mode);
  return 0;
}

// Sets an object's size, keeping its bytes up to the new size; 0 or an errno value.
int Resize(MemoryObject& object, std::size_t size) {
  if (object.maps > 0 && size > object.capacity) return EBUSY;  // a mapped object keeps its memory where it is
  if (size > object.capacity) {
    // Rounds up to whole pages, so 5000 bytes take 8192; aligned_alloc wants a multiple of the
    // alignment.
    const std::size_t capacity = (size + kPage - 1) / kPage * kPage;
    auto* memory = static_cast<unsigned char*>(std::aligned_alloc(kPage, capacity));
    if (memory == nullptr) return ENOSPC;
    // Bytes added to a file must read as zero, and later growth within this capacity relies on it
    // too.
    std::memset(memory, 0, capacity);
    if (object.memory != nullptr) std::memcpy(memory, object.memory, object.size);
    std::free(object.memory);
    object.memory = memory;
    object.capacity = capacity;
  } else if (size < object.size) {
    // Clears the cut part, or shrinking from 100 bytes to 40 and growing back would bring the old
    // 60 bytes to light again.
    std::memset(object.memory + size, 0, object.size - size);
  }
  object.size = size;
  return 0;
}

int MemoryFtruncate(int fd, off_t length) {
  MemoryObject* object = OfDescriptor(fd);
  if (object == nullptr) return Real<decltype(::ftruncate)>("ftruncate")(fd, length);
  const int error = Resize(*object, static_cast<std::size_t>(length));
  if (error == 0) return 0;
  errno = error;
  return -1;
}

// Memory is taken when the object grows, so reserving only grows it to cover the range.
// Returns the error itself, as posix_fallocate does.
int MemoryFallocate(int fd, off_t offset, off_t length) {
  MemoryObject* object = OfDescriptor(fd);
  if (object == nullptr) return Real<decltype(::posix_fallocate)>("posix_fallocate")(fd, offset, length);
  const auto end = static_cast<std::size_t>(offset + length);
  return end > object->size ? Resize(*object, end) : 0;
}

void* MemoryMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  MemoryObject* object = OfDescriptor(fd);
  if (object == nullptr) {
    return Real<decltype(::mmap)>("mmap")(address, length, protection, flags, fd, offset);
  }
  // Only a mapping from the start and within the current size is granted. The caller gets the
  // object's own memory, so all its mappings share one address and see each other's writes;
  // address, protection and flags play no part.
  if (offset != 0 || length == 0 || length > object->size || object->memory == nullptr) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++object->maps;
  return object->memory;
}

int MemoryMunmap(void* address, size_t length) {
  MemoryObject* object = OfMemory(address);
  if (object == nullptr) return Real<decltype(::munmap)>("munmap")(address, length);
  // One call ends one whole mapping, whatever its length says.
  if (object->maps > 0) --object->maps;
  Settle(*object);
  return 0;
}

int MemoryRenameat(int fromDir, const char* from, int toDir, const char* to) {
  if (!Ours(from) && !Ours(to)) return Real<decltype(::renameat)>("renameat")(fromDir, from, toDir, to);
  MemoryObject* object = Ours(from) ? Named(from) : nullptr;
  // A source that is not in the store counts as missing; a target outside it fails as a move
  // between file systems does.
  if (object == nullptr || !Ours(to)) {
    errno = object == nullptr ? ENOENT : EXDEV;
    return -1;
  }
  // The former holder of the name loses it first, so that Named finds a single match, but it lives
  // on while open or mapped. Renaming an object to its own name must skip this, or it could be
  // freed here.
  if (MemoryObject* replaced = Named(to); replaced != nullptr && replaced != object) {
    replaced->named = false;
    Settle(*replaced);
  }
  std::snprintf(object->name, sizeof(object->name), "%s", to);
  return 0;
}

int MemoryUnlinkat(int dir, const char* path, int flags) {
  if (!Ours(path)) return Real<decltype(::unlinkat)>("unlinkat")(dir, path, flags);
  MemoryObject* object = Named(path);
  if (object == nullptr) {
    errno = ENOENT;
    return -1;
  }
  // The path can be created anew at once, while open descriptors still reach the old object.
  object->named = false;
  Settle(*object);
  return 0;
}

int MemoryFlock(int fd, int operation) {
  if (OfDescriptor(fd) == nullptr) return Real<decltype(::flock)>("flock")(fd, operation);
  return 0;
}

// The function's type is erased here; Real casts the original calls back in the same way.
struct Replacement {
  const char* name;
  platform::SyscallPtr function;
};

template <typename Function>
Replacement Replace(const char* name, Function* function) {
  return {name, reinterpret_cast<platform::SyscallPtr>(function)};
}

}  // namespace

void InstallMemoryObjects(const std::string& ns) {
  prefix = ns + ".";
  // A zeroed entry would mean object 0, not a free slot, so this has to come before the first
  // replaced call.
  descriptors.fill(-1);
  const Replacement replacements[] = {
      Replace("openat", &MemoryOpenat),       Replace("close", &MemoryClose),
      Replace("fstat", &MemoryFstat),         Replace("fstatat", &MemoryFstatat),
      Replace("fchmod", &MemoryFchmod),       Replace("ftruncate", &MemoryFtruncate),
      Replace("mmap", &MemoryMmap),           Replace("munmap", &MemoryMunmap),
      Replace("renameat", &MemoryRenameat),   Replace("unlinkat", &MemoryUnlinkat),
      Replace("flock", &MemoryFlock),         Replace("posix_fallocate", &MemoryFallocate),
  };
  for (const Replacement& replacement : replacements) {
    // With one call left out, store descriptors would reach the real system, so an unknown name
    // ends the process.
    if (!platform::SetSyscall(replacement.name, replacement.function)) {
      std::fprintf(stderr, "memory objects: the platform has no system call \"%s\"\n", replacement.name);
      std::abort();
    }
  }
}

// Only the calls go back; the tables keep their contents, so the counts below can still be read.
void RemoveMemoryObjects() { platform::ResetSyscalls(); }

std::size_t NamedBufferObjects() {
  std::size_t count = 0;
  for (const MemoryObject& object : objects) {
    if (object.used && object.named && !object.isLock) ++count;
  }
  return count;
}

// Counts descriptors, not objects: a buffer opened twice counts as 2, and open descriptors of the
// lock object are included.
std::size_t OpenObjectDescriptors() {
  std::size_t count = 0;
  for (int slot : descriptors) {
    if (slot >= 0) ++count;
  }
  return count;
}

}  // namespace tavmux::fuzz
