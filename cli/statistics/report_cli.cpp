/*
 * Declares the options of the report tool and turns argv into a Cli record or an exit status. The
 * CLI11 options write straight into one local Cli through references, so that record must outlive
 * the parse and is moved out only after it. A scan of the raw words runs first and can end the
 * call with status 2; then the shared tool parser runs, and any status it returns ends the call
 * without a record. The small helpers above the parser fix how names are listed and how integers
 * and word lists are read.
 */
#include "cli/statistics/report_cli.hpp"

#include <memory>
#include <ostream>
#include <string_view>

#include "cli/frame/tool_cli.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim::statistics {

namespace {

constexpr std::string_view kServerOption = "--server_id";

// Lists the server option under its own name only: "--server-id" is a
// hidden alias that older callers still pass.
class ReportFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    // get_name gives the first long name, so this comparison holds only while "--server_id" is
    // declared before its alias.
    if (opt->get_name() == kServerOption) return std::string(kServerOption);
    return CLI::Formatter::make_option_name(opt, positional);
  }
};

// One signed 64-bit decimal value, read by the core parser (CLI11's own
// conversion would read "010" as octal and "0x10" as hexadecimal).
CLI::Option* add_i64_option(CLI::App& app, const std::string& name, std::optional<int64_t>& target,
                            const std::string& help) {
  // The target is captured by reference and set only after the whole text has parsed. Returning
  // false makes CLI11 report a conversion error and leaves the optional empty.
  CLI::callback_t read = [&target](const CLI::results_t& values) {
    if (values.size() != 1) return false;
    auto parsed = parse_i64(values.front());
    if (!parsed.ok()) return false;
    target = parsed.value();
    return true;
  };
  CLI::Option* opt = app.add_option(name, read, help);
  opt->type_size(1)->expected(1);
  return opt;
}

// A word of one or more values that each further occurrence extends.
CLI::Option* add_word_list(CLI::App& app, const std::string& name, std::vector<std::string>& target,
                           const std::string& help) {
  // One occurrence takes the words up to the next option, so "--from 2024-01-01 10:00" stores two
  // elements. The first given value replaces a default such as "all" instead of being added to it.
  return app.add_option(name, target, help)->expected(1, CLI::detail::expected_max_vector_size);
}

// A value that begins with a hyphen counts as a value only when attached
// ("--id=-5"); given as the next word it is taken for an option, so that a
// forgotten value never swallows the option that follows it.
std::optional<std::string> detached_hyphen_value(const CLI::App& app, int argc, const char* const* argv) {
  // Stops one word early because the test needs a following word; an option at the very end is
  // left to the parser.
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") break;
    // A word with '=' already carries its value, and a lone "-" is no option.
    if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string_view::npos) continue;
    const bool long_form = word[1] == '-';
    // A longer short form such as "-f2024" has its value or further flags attached.
    if (!long_form && word.size() != 2) continue;
    const CLI::Option* opt = nullptr;
    for (const CLI::Option* o : app.get_options()) {
      // Flags take no value, so "--json -f" must pass.
      if (o->get_expected_min() < 1) continue;
      if (long_form ? o->check_lname(std::string(word.substr(2))) : o->check_sname(std::string(word.substr(1)))) {
        opt = o;
        break;
      }
    }
    const std::string_view next = argv[i + 1];
    // For "--id -5" this returns "--id". A lone "-" is accepted as a value.
    if (opt != nullptr && next.size() > 1 && next[0] == '-') return std::string(word);
  }
  return std::nullopt;
}

}  // namespace

ParsedCli parse_report_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Cli cli;
  CLI::App app("CLI utility that provides historical information about resource usage", kProgramName);
  app.formatter(std::make_shared<ReportFormatter>());
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion, "Print version");
  // A repeated flag becomes a usage error instead of being counted.
  auto once = CLI::MultiOptionPolicy::Throw;

  app.add_flag("-j,--json", cli.json, "return data in JSON format")->multi_option_policy(once);
  app.add_option("--by-usage", cli.by_usage, "show ZELs with usage within percentage of limit")
      ->type_name("BY_USAGE");
  // default_str is only the text shown by --help. The value used when the option is missing is the
  // member initialiser in Cli, so a changed default has to be changed in both places.
  cli::add_u32_option(app, "--percentage", cli.percentage, "percentage for --by-usage (0-100)")
      ->type_name("PERCENTAGE")
      ->default_str("90");
  app.add_option("--by-fault", cli.by_fault, "show only accounts with faults for given limit")
      ->type_name("BY_FAULT");
  cli::add_u32_option(app, "--threshold", cli.threshold, "minimum faults for --by-fault")
      ->type_name("THRESHOLD")
      ->default_str("1");
  app.add_option("--server_id,--server-id", cli.server_id, "server ID")->type_name("SERVER_ID");
  add_word_list(app, "-f,--from", cli.from, "from date (YYYY-MM-DD [HH:MM])")->type_name("FROM");
  add_word_list(app, "-t,--to", cli.to, "to date (YYYY-MM-DD [HH:MM])")->type_name("TO");
  app.add_option("--period", cli.period, "time period (5m, 4h, 2d, today, yesterday)")->type_name("PERIOD");
  cli::add_u32_option(app, "--limit", cli.limit, "limit number of results (0=unlimited)")->type_name("LIMIT");
  add_word_list(app, "--show", cli.show, "columns to show (cpu, io, iops, ep, nproc, pmem, vmem, mysql, all)")
      ->type_name("SHOW")
      ->default_str("all");
  app.add_option("-o,--order-by", cli.order_by, "order results by field")->type_name("ORDER_BY");
  add_i64_option(app, "--id", cli.id, "get detailed statistics for given ZEL id")->type_name("ID");
  app.add_option("--time-unit", cli.time_unit, "grouping time unit (e.g. 60, 1h, 30m)")
      ->type_name("TIME_UNIT")
      ->default_str("1m");
  app.add_option("-r,--for-reseller", cli.for_reseller, "show stats for given reseller")->type_name("FOR_RESELLER");
  app.add_flag("--with-domains", cli.with_domains,
               "include a per-domain breakdown for accounts with isolated domains")
      ->multi_option_policy(once);
  app.add_option("--domain", cli.domain,
                 "restrict the per-domain breakdown to one domain (name, docroot or id); implies --with-domains")
      ->type_name("DOMAIN");

  // Runs before the parser, so "--period --help" ends with status 2 and this message, not with the
  // help text.
  if (auto word = detached_hyphen_value(app, argc, argv)) {
    err << *word << ": a value that begins with '-' must be attached, as in " << *word << "=<value>\n"
        << "Run with --help for more information.\n";
    return ParsedCli{std::nullopt, 2};
  }
  if (auto status = cli::parse_tool_cli(app, argc, argv, out, err)) return ParsedCli{std::nullopt, *status};
  return ParsedCli{std::move(cli), 0};
}

}  // namespace tessorim::statistics
