// tavmux-portd over a fake device (fake_device.h): what the tests start in place of the real
// daemon, through TAVMUX_PORTD.
#include "fake_device.h"
#include "portd.h"

int main(int argc, char** argv) {
  if (!tavmux::test::SetUpFakeDevice()) return 2;
  return tavmux::portd::PortdMain(argc, argv, tavmux::test::kFakeUsbCalls, tavmux::test::kFakeParportCalls);
}
