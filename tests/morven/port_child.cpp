// A second process for the library's cross-process tests: it runs a list of calls on a port
// handle and prints one line per call, so that a test can check what another process sees.
//
//   port_child HANDLE OP...     ops run in order on HANDLE
//   port_child open OP...       opens LPT1 first and prints "handle N"
// OPs: read:N (prints "read R ERR HEX"), write:HEX ("write R N ERR"), mode:M ("mode R ERR"),
// id ("id R COUNT TEXT"), wait:MS ("wait R"), lasterror ("lasterror E"), close ("close R"),
// hold (prints "holding", then sleeps until killed).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <tavmux/morven.h>

namespace {

std::string Hex(const uint8_t* bytes, uint32_t n) {
  std::string text;
  char digits[3];
  for (uint32_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof(digits), "%02x", bytes[i]);
    text += digits;
  }
  return text.empty() ? "-" : text;
}

std::string Unhex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int32_t handle = 0;
  if (std::strcmp(argv[1], "open") == 0) {
    handle = VCOMM_OpenComm("LPT1", -1);
    Say("handle " + std::to_string(handle) + (handle > 0 ? "" : std::string(" ") + VCOMM_LastOpenFailure()));
    if (handle <= 0) return 1;
  } else {
    handle = static_cast<int32_t>(std::strtol(argv[1], nullptr, 10));
  }
  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    const size_t colon = op.find(':');
    const std::string name = op.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : op.substr(colon + 1);
    if (name == "read") {
      std::string buffer(static_cast<size_t>(std::stoul(arg)), '\0');
      uint32_t received = 0;
      const int32_t r = VCOMM_ReadComm(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &received);
      Say("read " + std::to_string(r) + " " + std::to_string(VCOMM_GetLastError(handle)) + " " +
          Hex(reinterpret_cast<const uint8_t*>(buffer.data()), received));
    } else if (name == "write") {
      const std::string bytes = Unhex(arg);
      uint32_t written = 0;
      const int32_t r = VCOMM_WriteComm(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
      Say("write " + std::to_string(r) + " " + std::to_string(written) + " " +
          std::to_string(VCOMM_GetLastError(handle)));
    } else if (name == "mode") {
      uint8_t mode = static_cast<uint8_t>(std::stoul(arg));
      const int32_t r = VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_SET_MODE, &mode, nullptr);
      Say("mode " + std::to_string(r) + " " + std::to_string(VCOMM_GetLastError(handle)));
    } else if (name == "id") {
      uint8_t answer[256] = {};
      uint32_t count = 255;
      const int32_t r = VCOMM_EscapeCommFunction(handle, VCOMM_ESCAPE_DEVICE_ID, &count, answer);
      const std::string text = count > 2 ? std::string(reinterpret_cast<char*>(answer + 2), count - 2) : "-";
      Say("id " + std::to_string(r) + " " + std::to_string(count) + " " + text);
    } else if (name == "wait") {
      Say("wait " + std::to_string(VCOMM_WaitForInput(handle, static_cast<uint32_t>(std::stoul(arg)))));
    } else if (name == "lasterror") {
      Say("lasterror " + std::to_string(VCOMM_GetLastError(handle)));
    } else if (name == "close") {
      Say("close " + std::to_string(VCOMM_CloseComm(handle)));
    } else if (name == "hold") {
      Say("holding");
      for (;;) pause();
    } else {
      Say("unknown " + op);
      return 2;
    }
  }
  return 0;
}
