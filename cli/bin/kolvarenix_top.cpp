// kolvarenix-top: the current resource usage of the accounts, resellers
// and domains the caller may see, as one pretty JSON document.
#include "cli/top/top_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::top::top_main(argc, argv); });
}
