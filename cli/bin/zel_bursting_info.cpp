// zel-bursting-info: shows the bursts of the limit burster in a time window.
#include "cli/bursting/bursting_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::bursting::bursting_info_main(argc, argv); });
}
