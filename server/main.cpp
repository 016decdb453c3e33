// tessorim-server: the ZEL statistics collection daemon.
#include <malloc.h>

#include "server/daemon_entry.hpp"

int main(int argc, char** argv) {
  // One allocation arena for every thread. The tick runs on one thread;
  // the others (the reseller list reader, the mail worker, the plugin
  // runner's pipes) allocate little, and an arena of their own would hold
  // what they free apart from the tick's memory for good.
  (void)mallopt(M_ARENA_MAX, 1);
  return tessorim::run_daemon_main(argc, argv);
}
