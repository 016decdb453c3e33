/*
 * Converts interval texts to seconds and judges them in pairs. The pair check parses both texts,
 * and if either gives none it logs one warning and returns the default for both, discarding a good
 * value beside a bad one. An absent text counts as a failure too, so setting just one of the two
 * also yields the defaults.
 */
#include "plugins/notifier/notifier_interval.hpp"

#include <array>

#include "core/log.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/notifier/notifier_log.hpp"

namespace tessorim {

namespace {

struct UnitFactor {
  std::string_view unit;
  int64_t factor;
};

// The empty unit makes a bare number count as seconds: "90" is 90.
constexpr std::array<UnitFactor, 16> kUnits = {{
    {"", 1},
    {"s", 1},
    {"sec", 1},
    {"second", 1},
    {"seconds", 1},
    {"m", 60},
    {"min", 60},
    {"minute", 60},
    {"minutes", 60},
    {"h", 3600},
    {"hr", 3600},
    {"hour", 3600},
    {"hours", 3600},
    {"d", 86400},
    {"day", 86400},
    {"days", 86400},
}};

std::optional<int64_t> unit_factor(std::string_view unit) {
  // Every known unit is ASCII, so ASCII lower-casing decides a match.
  std::string lower(unit);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const UnitFactor& u : kUnits)
    if (u.unit == lower) return u.factor;
  return std::nullopt;
}

std::string shown(std::optional<std::string_view> text) {
  return text ? "Some(" + quote_debug(*text) + ")" : std::string("None");
}

}  // namespace

std::optional<int64_t> parse_interval(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode(*text);
  size_t digits = 0;
  while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
  // A sign is not a digit, so "-5" is refused here, as is "h" alone.
  if (digits == 0) return std::nullopt;
  auto number = parse_i64(trimmed.substr(0, digits));
  if (!number.ok()) return std::nullopt;
  // The whole rest must be one unit: "12 hours" gives 12 * 3600 = 43200, while "1h30m" leaves
  // "h30m", which matches nothing.
  auto factor = unit_factor(trim_unicode(trimmed.substr(digits)));
  if (!factor) return std::nullopt;
  int64_t seconds = 0;
  // The number may fit 64 bits while the product does not; the builtin reports that without
  // undefined signed overflow.
  if (__builtin_mul_overflow(number.value(), *factor, &seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

std::string invalid_interval_message(std::optional<std::string_view> first, std::optional<std::string_view> second) {
  return "StatsNotifier: invalid interval config (admin=" + shown(first) + ", user=" + shown(second) +
         "), falling back to default 43200s for both";
}

std::pair<int64_t, int64_t> check_intervals(std::optional<std::string_view> first,
                                            std::optional<std::string_view> second) {
  auto a = parse_interval(first);
  auto b = parse_interval(second);
  if (a && b) return {*a, *b};
  log_warn(kNotifierLogTarget, invalid_interval_message(first, second));
  return {kDefaultNotifyInterval, kDefaultNotifyInterval};
}

}  // namespace tessorim
