// tavmux-portd over a fake device (fake_device.h): what the tests start in place of the real
// daemon, through TAVMUX_PORTD. TAVMUX_FAKE_TRACE, when set, adds --trace with that file, so a
// test can read what a daemon that libmorven started did.
#include <cstdlib>
#include <vector>

#include "fake_device.h"
#include "portd.h"

int main(int argc, char** argv) {
  if (!tavmux::test::SetUpFakeDevice()) return 2;
  std::vector<char*> args(argv, argv + argc);
  char traceOption[] = "--trace";
  if (char* trace = std::getenv("TAVMUX_FAKE_TRACE"); trace != nullptr && *trace != '\0') {
    args.push_back(traceOption);
    args.push_back(trace);
  }
  args.push_back(nullptr);
  return tavmux::portd::PortdMain(static_cast<int>(args.size()) - 1, args.data(), tavmux::test::kFakeUsbCalls,
                                  tavmux::test::kFakeParportCalls);
}
