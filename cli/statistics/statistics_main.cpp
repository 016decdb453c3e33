#include "cli/statistics/statistics_main.hpp"

#include <iostream>

#include "cli/statistics/report_cli.hpp"
#include "cli/statistics/report_document.hpp"
#include "cli/statistics/report_runner.hpp"
#include "cli/frame/caller_identity.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/vexctl_host.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"

namespace tessorim::statistics {

int statistics_main(int argc, const char* const* argv) {
  cli::restore_default_sigpipe();
  // No log destination: the caller reads the one JSON line and nothing
  // else, so the shared code's log events (which would otherwise reach
  // standard error) are dropped.
  install_logger(LogFilter::parse("off").value_or(LogFilter(LogLevel::Error)), {});
  ParsedCli parsed = parse_report_cli(argc, argv, std::cout, std::cerr);
  if (!parsed.cli) return parsed.status;
  if (!parsed.cli->json) {
    std::cout << "Only JSON mode supported for now\n" << std::flush;
    return 255;
  }
  const cli::Caller caller = cli::current_caller();
  auto text = run_report(std::move(*parsed.cli), caller);
  if (text.ok()) {
    std::cout << text.value() << "\n" << std::flush;
    return 0;
  }
  const int64_t now = real_clock().unix_now();
  const std::string doc = failure_document(text.error().message(), now, cli::vexctl_list(caller));
  if (!doc.empty()) std::cout << doc << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace tessorim::statistics
