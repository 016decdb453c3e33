// tessorim-burstwatcher: sets bursting containers back to their normal
// limits while the server's load is critical. It takes no arguments and
// runs until a signal ends it.
#include "cli/burstwatcher/startup.hpp"

int main() { return tessorim::burstwatcher::run_burstwatcher(); }
