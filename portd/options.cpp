// Command line of tavmux-portd.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "portd.h"

namespace tavmux::portd {

// Holds the help text and turns the command line into a PortdOptions. ParsePortdOptions reads the
// arguments from left to right, stops at the first error or request for help, and checks for the
// required device only after the last argument.
const char kPortdHelp[] =
    "Usage: tavmux-portd --device DEVICE [--socket PATH] [options]\n"
    "\n"
    "Owns one real device and serves it on the virtual port to every process of its user, as\n"
    "libmorven expects for the port map entries parport:... and usb:.... libmorven starts it\n"
    "on demand; it also runs by hand or as a systemd user service (tavmux-portd@.service).\n"
    "Prints \"listening PATH\" once it accepts connections, or one line with the reason it\n"
    "cannot serve the device, and exits with 1 then.\n"
    "\n"
    "  --device DEVICE     parport:/dev/parportN (through libieee1284; the port is claimed\n"
    "                      while the daemon runs), usb:/dev/usb/lpN (a usblp node), or\n"
    "                      usb:serial=SERIAL (the usblp node whose device ID has that\n"
    "                      SERIALNUMBER or SN key)\n"
    "  --socket PATH       the socket to serve (default: the one libmorven looks for in\n"
    "                      $XDG_RUNTIME_DIR/tavmux/, or /run/tavmux/ for root)\n"
    "  --foreground        stay in the foreground (default: go to the background once\n"
    "                      listening)\n"
    "  --idle-exit MS      stop MS ms after the last session went (default 3000; -1 never)\n"
    "  --trace FILE        append every packet both ways, decoded, with timestamps, and the\n"
    "                      log to FILE\n"
    "  --help              this text\n";

// Returns 0 when the options are complete, 1 when help was asked for and 2 with the reason in
// *error. Options not given keep the values the caller put in, a repeated one takes its last
// value, and after a 2 some fields may already be changed.
int ParsePortdOptions(int argc, char** argv, PortdOptions& options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Moves i on to the value, so the loop does not read it as an option. The value may start with
    // a dash, which "--idle-exit -1" needs.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (name == "--help" || name == "-h") return 1;
    if (name == "--device") {
      if (!value(&options.device)) return 2;
    } else if (name == "--socket") {
      if (!value(&options.socketPath)) return 2;
    } else if (name == "--trace") {
      if (!value(&options.traceFile)) return 2;
    } else if (name == "--foreground") {
      options.foreground = true;
    } else if (name == "--idle-exit") {
      if (!value(&text)) return 2;
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old error would
      // otherwise reject a good number.
      errno = 0;
      const long ms = std::strtol(text.c_str(), &end, 10);
      // Empty text needs its own test, since end then points at the terminator as after a full
      // parse; "12x" stops at 'x'. The upper bound is 24 hours (24 * 3600 * 1000), so the cast to
      // int below loses nothing.
      if (text.empty() || *end != '\0' || errno != 0 || ms < -1 || ms > 86400000) {
        *error = "--idle-exit: not a number of ms in -1..86400000: " + text;
        return 2;
      }
      options.idleExitMs = static_cast<int>(ms);
    } else {
      *error = "unknown option " + name + " (see --help)";
      return 2;
    }
  }
  if (options.device.empty()) {
    *error = "--device DEVICE is required (see --help)";
    return 2;
  }
  return 0;
}

}  // namespace tavmux::portd
