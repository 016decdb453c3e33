/*
 * Adapts CLI11 to the tools' conventions for exit statuses and number syntax. Options are
 * registered first through the add_u32_option overloads, whose callbacks write the caller's
 * variables while parse_tool_cli runs.
 */
#include "cli/frame/tool_cli.hpp"

#include <csignal>
#include <ostream>

#include "core/texts/numbers.hpp"

namespace tessorim::cli {

namespace {

// The one value of a u32 option, read by the core parser: CLI11's own
// conversion would take "010" as octal and "0x10" as hexadecimal.
template <typename Target>
CLI::Option* add_u32(CLI::App& app, const std::string& name, Target& target, const std::string& help) {
  // The callback holds a reference, so target must live until parsing is over. Returning false
  // makes CLI11 raise a conversion error, and target then keeps its old value.
  CLI::callback_t read = [&target](const CLI::results_t& values) {
    if (values.size() != 1) return false;
    auto parsed = parse_u32(values.front());
    if (!parsed.ok()) return false;
    target = parsed.value();
    return true;
  };
  CLI::Option* opt = app.add_option(name, read, help);
  opt->type_name("UINT")->type_size(1)->expected(1);
  return opt;
}

}  // namespace

std::optional<int> parse_tool_cli(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Error& e) {
    // CLI11 throws for help and version too; exit prints their text and returns 0. Its various
    // non-zero codes are folded into 2.
    const int status = app.exit(e, out, err);
    return status == 0 ? 0 : 2;
  } catch (const std::exception& e) {
    err << "error: " << e.what() << "\n";
    return 2;
  }
  return std::nullopt;
}

CLI::Option* add_u32_option(CLI::App& app, const std::string& name, std::optional<uint32_t>& target,
                            const std::string& help) {
  return add_u32(app, name, target, help);
}

CLI::Option* add_u32_option(CLI::App& app, const std::string& name, uint32_t& target, const std::string& help) {
  return add_u32(app, name, target, help);
}

void restore_default_sigpipe() { std::signal(SIGPIPE, SIG_DFL); }

}  // namespace tessorim::cli
