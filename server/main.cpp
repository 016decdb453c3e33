// tessorim-server: the ZEL statistics collection daemon.
#include "server/daemon_entry.hpp"

int main(int argc, char** argv) { return tessorim::run_daemon_main(argc, argv); }
