/*
 * Turns a parsed command line into the decisions a report needs: which containers, columns, order,
 * limits, time range and bucket width. check_choices has to run before order_settings, which
 * compares and cuts the choice words as lower-case text. report_step takes the unit from
 * read_time_unit and the range from report_range. Nothing is remembered between calls, and
 * check_choices alone changes the command line it is given.
 */
#include "cli/statistics/report_settings.hpp"

#include "cli/statistics/report_choices.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::statistics {

namespace {

std::optional<std::string> joined(const std::vector<std::string>& words) {
  // No words must stay "not given" rather than become an empty text, so that check_time_range can
  // tell an absent option from a present one.
  if (words.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

cli::ToolResult<TimeUnit> read_time_unit(std::string_view text) {
  if (text == "dynamic" || text == "dyn") return TimeUnit{true, 0};
  auto secs = cli::parse_period(text);
  if (!secs.ok()) return cli::ToolError("Invalid --time-unit value: " + std::string(text));
  return TimeUnit{false, secs.value()};
}

cli::ToolStatus check_choices(Cli& cli) {
  struct Choice {
    std::optional<std::string>& value;
    std::string_view option;
    std::span<const std::string_view> allowed;
  };
  const Choice choices[] = {{cli.by_fault, "--by-fault", by_fault_choices()},
                            {cli.by_usage, "--by-usage", by_usage_choices()},
                            {cli.order_by, "--order-by", order_by_choices()}};
  for (const Choice& c : choices) {
    if (!c.value) continue;
    if (auto message = validate_choice(*c.value, c.option, c.allowed)) return cli::ToolError(std::move(*message));
  }
  // Lower-casing waits for a second pass, so an error in a later option leaves the command line
  // untouched. The entries hold references, so these writes land in `cli` itself.
  for (const Choice& c : choices) {
    if (c.value) *c.value = lower_text(*c.value);
  }
  return {};
}

ReportScope decide_scope(const Cli& cli, uint32_t real_uid, bool use_big_uids,
                         const cli::ResellerUsersLookup& reseller_users, const UidLookup& uid_for_name) {
  // For an ordinary user --id and --for-reseller are ignored without an error; the scope is the
  // caller's own uid whatever was asked.
  if (real_uid != 0) return SingleScope{static_cast<int64_t>(real_uid)};
  if (!cli.for_reseller) {
    if (cli.id) return SingleScope{*cli.id};
    return AllScope{};
  }
  std::vector<uint64_t> ids = cli::reseller_allowed_ids(*cli.for_reseller, use_big_uids, reseller_users, uid_for_name);
  if (!cli.id) return IdsScope{std::move(ids)};
  const int64_t id = *cli.id;
  for (uint64_t allowed : ids) {
    // The sign is tested before the cast, since -1 would otherwise turn into 18446744073709551615
    // and be compared as a huge valid id.
    if (id >= 0 && static_cast<uint64_t>(id) == allowed) return SingleScope{id};
  }
  return DeniedScope{"Permission denied. User with id " + std::to_string(id) + " does not belong reseller `" +
                     *cli.for_reseller + "`"};
}

std::vector<std::string> report_columns(const std::vector<std::string>& show) {
  std::vector<std::string> columns;
  for (const std::string& raw : show) {
    const std::string word = lower_text(raw);
    if (word == "all") {
      for (const char* c : {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql"}) columns.emplace_back(c);
      continue;
    }
    std::string_view rest = word;
    while (true) {
      // Without a further comma, substr takes the whole remainder as the last piece. "CPU, io,,"
      // gives "cpu" and "io"; repeated names are kept.
      const size_t comma = rest.find(',');
      const std::string_view piece = trim_unicode(rest.substr(0, comma));
      if (!piece.empty()) columns.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return columns;
}

OrderSettings order_settings(const Cli& cli) {
  OrderSettings out;
  if (cli.order_by) {
    const std::string& key = *cli.order_by;
    if (ends_with(key, "_faults")) {
      // Seven is the length of "_faults": "cpu_faults" becomes "cpuf", while a plain "cpu" takes
      // the last branch and becomes "acpu".
      out.order_alias = key.substr(0, key.size() - 7) + "f";
    } else if (starts_with(key, "mysql_")) {
      out.vex_order = true;
    } else {
      out.order_alias = "a" + key;
    }
  } else if (cli.by_fault) {
    // --by-fault sets the order only when --order-by is absent.
    out.order_alias = *cli.by_fault == "any" ? std::string("anyf") : *cli.by_fault + "f";
  }
  if (cli.by_usage) {
    if (starts_with(*cli.by_usage, "mysql_")) {
      out.vex_usage = true;
    } else {
      out.usage_column = *cli.by_usage;
    }
  }
  const uint32_t limit = cli.limit.value_or(0);
  // The limit belongs to whichever query does the ordering. With --limit 5, a "mysql_" order gives
  // 0 for the history query and 5 for the vexator query; other orders give 5 and 0. The printed
  // entries are limited to 5 either way.
  out.query_limit = out.vex_order ? 0 : limit;
  out.vex_limit = out.vex_order ? limit : 0;
  out.entry_limit = limit;
  return out;
}

cli::ToolResult<cli::TimeRange> report_range(const Cli& cli, Clock& clock) {
  if (cli.period) return cli::check_time_range(cli.period, std::nullopt, std::nullopt, kDefaultPeriod, clock);
  return cli::check_time_range(std::nullopt, joined(cli.from), joined(cli.to), kDefaultPeriod, clock);
}

int64_t report_step(const TimeUnit& unit, const cli::TimeRange& range) {
  // A range from check_time_range has from < to; the guard keeps a
  // hand-made one from overflowing.
  int64_t span = 0;
  // An overflowing difference is clamped to INT64_MAX for a forward range and to 0 for a reversed
  // one, which then skips the raising below.
  if (__builtin_sub_overflow(range.to, range.from, &span)) span = range.to > range.from ? INT64_MAX : 0;
  int64_t step = unit.secs;
  if (unit.dynamic) {
    if (span <= 3600) {
      step = 60;
    } else if (span <= 86400) {
      step = 300;
    } else if (span <= 604800) {
      step = 1800;
    } else if (span <= 2592000) {
      step = 7200;
    } else {
      step = 86400;
    }
  }
  if (span > 0 && step > 0) {
    // Rounds the division up without adding to span first, which could overflow near INT64_MAX. A
    // span of 31536000 with a 60 second unit gives 315 and a remainder, so 316, and the step rises
    // from 60 to 316.
    const int64_t floor = span / kMaxBuckets + (span % kMaxBuckets != 0 ? 1 : 0);
    if (floor > step) step = floor;
  }
  return step;
}

}  // namespace tessorim::statistics
