// The server's listening socket: binding the path (a stale socket of ours is replaced, anything
// else left alone), letting go of it, and accepting connections.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vport_ring.h"
#include "vport_wire.h"
#include "vport_server_parts.h"

namespace tavmux::vport::serving {

// Binds the socket path: an existing socket is replaced only when it is ours and nobody
// answers on it; anything else that exists there is left alone.
ServeResult Listen(const std::string& path, Listener* listener, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *error = "socket path empty or too long: " + path;
    return ServeResult::Failed;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket; not replacing it";
      return ServeResult::Failed;
    }
    if (st.st_uid != geteuid()) {
      *error = path + " is a socket of another user; not replacing it";
      return ServeResult::Failed;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    const int probeErrno = errno;
    if (probe >= 0) close(probe);
    if (live) {
      *error = path + " is being served already";
      return ServeResult::AlreadyServed;
    }
    if (probeErrno != ECONNREFUSED && probeErrno != ENOENT) {
      *error = path + ": " + std::strerror(probeErrno);
      return ServeResult::Failed;
    }
    unlink(path.c_str());
  } else if (errno != ENOENT) {
    *error = path + ": " + std::strerror(errno);
    return ServeResult::Failed;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return ServeResult::Failed;
  }
  const mode_t saved = umask(077);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bindErrno = errno;
  umask(saved);
  if (bound != 0) {
    close(fd);
    *error = "bind " + path + ": " + std::strerror(bindErrno);
    return bindErrno == EADDRINUSE ? ServeResult::AlreadyServed : ServeResult::Failed;
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0 || lstat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return ServeResult::Failed;
  }
  listener->fd = fd;
  listener->device = st.st_dev;
  listener->inode = st.st_ino;
  return ServeResult::Stopped;
}

void Unlisten(const std::string& path, const Listener& listener) {
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0 && st.st_dev == listener.device && st.st_ino == listener.inode) {
    unlink(path.c_str());
  }
  if (listener.fd >= 0) close(listener.fd);
}

// Only our own user may talk to the port: the socket's mode says so, and the peer's
// credentials make sure.
void Accept(Server& server, int listenFd) {
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid()) {
    Log(server, "refused a connection of uid " + std::to_string(peer.uid));
    close(fd);
    return;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->id = server.nextConnectionId++;
  Trace(server, "connection " + std::to_string(connection->id) + " opened");
  if (server.connections.size() >= kMaxConnections) {
    // Said at once, without waiting for the peer: the answer is small enough for any socket
    // buffer, and the connection goes in this turn.
    Refuse(server, *connection, std::to_string(kMaxConnections) + " connections of this user are open already");
    WriteWire(*connection);
    close(fd);
    return;
  }
  server.connections.push_back(std::move(connection));
}

}  // namespace tavmux::vport::serving
