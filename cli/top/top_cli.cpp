/*
 * Turns the top viewer's command line into a Cli, whose members keep their defaults for options
 * not given. The arguments are first rewritten so that an explicitly empty value survives CLI11;
 * then the options are registered and the shared frame parses them and decides whether the run
 * ends there. The overload for a bare argument list puts the program name in front and takes the
 * same path.
 */
#include "cli/top/top_cli.hpp"

#include <CLI/CLI.hpp>

#include <string_view>

#include "cli/frame/tool_cli.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim::top {

namespace {

// CLI11 takes "--name=" with nothing after the sign as the option alone
// and then swallows the next argument; the empty value is meant.
std::vector<std::string> split_empty_values(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--") {
      // What follows "--" is positional, so the rest is copied as it stands, even a text such as
      // "--domain=".
      for (; i < argc; ++i) args.emplace_back(argv[i]);
      break;
    }
    // The first "=" must also be the last character: "--username=" becomes "--username" and an
    // empty argument, while "--username=a=" stays whole. The size test leaves out a bare "--=".
    if (a.size() > 3 && a.substr(0, 2) == "--" && a.back() == '=' && a.find('=') == a.size() - 1) {
      args.emplace_back(a.substr(0, a.size() - 1));
      args.emplace_back();
      continue;
    }
    args.emplace_back(a);
  }
  return args;
}

}  // namespace

std::optional<int> parse_top_cli(int argc, const char* const* argv, Cli& cli, std::ostream& out, std::ostream& err) {
  const std::vector<std::string> args = split_empty_values(argc, argv);
  std::vector<const char*> split{argc > 0 ? argv[0] : kTopProgram};
  // These pointers borrow the strings' buffers, so `args` must stay unchanged and alive until the
  // parse is done.
  for (const std::string& a : args) split.push_back(a.c_str());
  CLI::App app("Show current ZEL resource usage", kTopProgram);
  app.set_version_flag("-V,--version", std::string(kTopProgram) + " " + kTopVersion);
  const auto once = CLI::MultiOptionPolicy::Throw;
  // The policy makes a repeated flag a usage error, and disable_flag_override refuses an attached
  // value such as "--json=false".
  app.add_flag("-j,--json", cli.json, "Return data in JSON format (required)")
      ->multi_option_policy(once)
      ->disable_flag_override();
  app.add_flag("--hide-mysql", cli.hide_mysql, "Don't show MySQL related info")
      ->multi_option_policy(once)
      ->disable_flag_override();
  app.add_option("-u,--username", cli.username, "Filter: show users whose username contains this text")
      ->option_text("USERNAME")
      ->multi_option_policy(once);
  app.add_option("-r,--for-reseller", cli.for_reseller, "Get information only about specified reseller and his users")
      ->option_text("FOR_RESELLER")
      ->multi_option_policy(once);
  app.add_option("-d,--domain", cli.domain, "Filter: show users with domain matching pattern")
      ->option_text("DOMAIN")
      ->multi_option_policy(once);
  // CLI11's own conversion would read "010" as octal and accept "-1"
  // wrapped; the core parser keeps to "+" and digits.
  CLI::callback_t read_max = [&cli](const CLI::results_t& values) {
    // The callback receives the collected values as texts, so the count is checked before the
    // first one is read.
    if (values.size() != 1) throw CLI::ArgumentMismatch("--max", 1, values.size());
    auto parsed = parse_u64(values.front());
    if (!parsed.ok()) throw CLI::ValidationError("--max", "invalid value '" + values.front() + "': " + parsed.error());
    // Assigned only after a successful parse, so the default of 25 stands when --max is absent.
    cli.max = parsed.value();
    return true;
  };
  app.add_option("-m,--max", read_max, "Show up to N records (default top 25)")
      ->option_text("MAX [default: 25]")
      ->type_size(1)
      ->expected(1);
  app.add_option("-o,--order-by", cli.order_by, "Sort order: cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, pmem")
      ->option_text("ORDER_BY [default: cpu]")
      ->multi_option_policy(once);
  app.add_flag("--domains", cli.domains, "Include per-domain usage for isolated accounts")
      ->multi_option_policy(once)
      ->disable_flag_override();
  return cli::parse_tool_cli(app, static_cast<int>(split.size()), split.data(), out, err);
}

std::optional<int> parse_top_cli(const std::vector<std::string>& args, Cli& cli, std::ostream& out,
                                 std::ostream& err) {
  std::vector<const char*> argv{kTopProgram};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parse_top_cli(static_cast<int>(argv.size()), argv.data(), cli, out, err);
}

}  // namespace tessorim::top
