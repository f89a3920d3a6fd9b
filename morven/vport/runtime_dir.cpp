// The user's private runtime directory, where the virtual port's sockets live: the module's
// object directory, under the module's own rule, so that no other user can plant, read or
// remove anything there.
#include <string>

#include "platform/platform.h"
#include "vport_server.h"

namespace tavmux::vport {

bool RuntimeDirectory(std::string* directory, std::string* error) {
  return platform::CheckPrivateDirectory(directory, error);
}

bool DefaultSocketPath(const std::string& name, std::string* path, std::string* error) {
  std::string directory;
  if (!RuntimeDirectory(&directory, error)) return false;
  *path = directory + "/" + name + ".sock";
  return true;
}

}  // namespace tavmux::vport
