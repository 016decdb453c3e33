// zel-bursting-cleanup: trims the limit burster's event history.
#include "cli/bursting/bursting_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::bursting::bursting_cleanup_main(argc, argv); });
}
