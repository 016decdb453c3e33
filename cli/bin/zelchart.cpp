// zelchart: draws a container's or a domain's usage history as a chart.
#include "cli/zelchart/zelchart_main.hpp"
#include "cli/frame/tool_output.hpp"

int main(int argc, char** argv) {
  return tessorim::cli::run_with_checked_stdout([&] { return tessorim::zelchart::zelchart_main(argc, argv); });
}
