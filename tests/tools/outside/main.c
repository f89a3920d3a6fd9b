/* A program built outside the tree against an installed TAVMUX: it asks the module for its
 * info record and prints the transport name and whether the module is ready. */
#include <stdio.h>
#include <string.h>

#include <tavmux/applet.h>
#include <tavmux/host.h>
#include <tavmux/kestra.h>

int main(void) {
  AppletInfoRecord info;
  memset(&info, 0, sizeof info);
  if (AppletInfo(2, 0, &info) != 1) {
    fprintf(stderr, "AppletInfo failed\n");
    return 1;
  }
  printf("transport %s, record %u bytes, module ready %d, database entries %u\n",
         info.transportName, info.recordSize, TavmuxModuleReady(), DBGetCount(0x40000020u));
  return 0;
}
