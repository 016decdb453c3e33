// tessorim-burstwatcher: sets bursting containers back to their normal
// limits while the server's load is critical. It takes no arguments and
// runs until a signal ends it.
#include "cli/burstwatcher/burstwatcher_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::burstwatcher::burstwatcher_main(argc, argv); });
}
