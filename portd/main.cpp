// tavmux-portd: a real parallel port or USB printer node served on the virtual port. See --help.
#include "portd.h"

int main(int argc, char** argv) {
  using namespace tavmux::portd;
  return PortdMain(argc, argv, kSystemUsbCalls, kSystemParportCalls);
}
