// kolvarenix-statistics: the historical resource usage of accounts,
// resellers and domains, as one line of JSON.
#include "cli/statistics/statistics_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::statistics::statistics_main(argc, argv); });
}
