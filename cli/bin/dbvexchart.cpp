// dbvexchart: draws one MySQL user's database vexator usage as a chart.
#include "cli/vexchart/vexchart_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::vexchart::vexchart_main(argc, argv); });
}
