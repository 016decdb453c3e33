#include "cli/statistics/report_choices.hpp"

#include <array>

#include "core/texts/utf8_case.hpp"

namespace tessorim::statistics {

namespace {

constexpr std::array<std::string_view, 8> kByFault = {"any", "cpu", "io", "iops", "ep", "nproc", "pmem", "vmem"};
constexpr std::array<std::string_view, 9> kByUsage = {"cpu",  "mysql_cpu", "io",   "mysql_io", "iops",
                                                      "ep",   "nproc",     "pmem", "vmem"};
constexpr std::array<std::string_view, 17> kOrderBy = {
    "any_faults", "cpu",        "mysql_cpu",   "io",        "mysql_io",     "iops",       "ep",
    "nproc",      "pmem",       "vmem",        "cpu_faults", "io_faults",   "iops_faults", "ep_faults",
    "nproc_faults", "pmem_faults", "vmem_faults"};

}  // namespace

std::span<const std::string_view> by_fault_choices() { return kByFault; }
std::span<const std::string_view> by_usage_choices() { return kByUsage; }
std::span<const std::string_view> order_by_choices() { return kOrderBy; }

std::string lower_text(std::string_view text) { return utf8_to_lower(text); }

std::optional<std::string> validate_choice(std::string_view value, std::string_view option,
                                           std::span<const std::string_view> allowed) {
  const std::string lowered = lower_text(value);
  for (std::string_view word : allowed) {
    if (lowered == word) return std::nullopt;
  }
  std::string message = "\"" + std::string(value) + "\" is an invalid " + std::string(option) + "; must be one of: ";
  for (size_t i = 0; i < allowed.size(); ++i) {
    if (i > 0) message += ", ";
    message += allowed[i];
  }
  return message;
}

}  // namespace tessorim::statistics
