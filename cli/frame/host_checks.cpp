/*
 * Answers two host questions on a best-effort basis: neither function returns an error to its
 * caller. The chart mode comes from running a helper and reading its JSON reply, with a default at
 * each failing step. The usage-gap check goes from the cheap test of the window to the registry
 * listing, and captures a report only when both point to a real gap.
 */
#include "cli/frame/host_checks.hpp"

#include <sys/stat.h>

#include <chrono>

#include "core/domain_registry.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/helpers/reply_reader.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim::cli {

namespace {

constexpr std::string_view kRegistryTarget = "tessorim_plugins::domain_registry";
constexpr std::string_view kUsageGapMessage =
    "per-domain limits are enabled but a per-domain usage read returned nothing; usage may not be reaching the "
    "domain ZELs";
// A shorter window may just not have reached the first aggregation yet.
constexpr int64_t kMinGapWindowSecs = 3600;

bool path_exists(const std::filesystem::path& path) {
  // Any stat failure counts as absent, a denied permission as well as a missing file; a symbolic
  // link is followed to its target.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

VexChartMode vex_chart_mode(std::string_view helper_path, std::string_view user, HelperRunner& runner) {
  const VexChartMode fallback;
  // One of the two files is enough. With neither, the helper is not run at all.
  if (!path_exists(paths::host_path(paths::kVexatorRunConfig)) && !path_exists(paths::host_path(paths::kVexatorConfig)))
    return fallback;
  auto run = runner.run(std::string(helper_path), {"chart-info", std::string(user)}, kVexHelperTimeoutSecs);
  if (!run.ok() || !run.value().status.success()) return fallback;
  // Invalid UTF-8 is replaced rather than refused, so a stray byte inside a string does not by
  // itself discard the reply.
  const std::string text = utf8_lossy(run.value().stdout_bytes);
  auto doc = reply::parse(trim_unicode(text));
  if (!doc.ok()) return fallback;
  const DocView root(doc.value());
  if (root.kind() != JsonKind::Object) return fallback;
  // A member given twice counts with its later value.
  VexChartMode out;
  root.each_member([&](std::string_view key, const DocView& value) {
    // A value of the wrong type sets the default again instead of being skipped: "mode" given as
    // "x" and then as 5 ends as "none". An absent member keeps the default that out started with.
    if (key == "mode") out.mode = value.kind() == JsonKind::String ? std::string(value.text()) : fallback.mode;
    if (key == "ignored") out.ignored = value.kind() == JsonKind::Bool ? value.boolean() : fallback.ignored;
    return true;
  });
  return out;
}

void report_domain_usage_gap(int64_t window_from, ReportScope& scope, Clock& clock) {
  report_domain_usage_gap(window_from, scope, clock, paths::host_path(paths::kZedIdsDir));
}

void report_domain_usage_gap(int64_t window_from, ReportScope& scope, Clock& clock,
                             const std::filesystem::path& registry_dir) {
  const int64_t now = clock.unix_now();
  int64_t window_secs = 0;
  // On overflow the sign of window_from tells the direction: a hugely negative start means a huge
  // window, a positive one a start far in the future. The latter becomes INT64_MIN and leaves at
  // the next test.
  if (__builtin_sub_overflow(now, window_from, &window_secs)) window_secs = window_from < 0 ? INT64_MAX : INT64_MIN;
  // A window of 3599 seconds stops here and one of 3600 goes on; the registry is not listed for
  // short windows.
  if (window_secs < kMinGapWindowSecs) return;
  auto ids = list_domain_registry(registry_dir);
  if (!ids.ok()) {
    log_debug(kRegistryTarget, "per-domain registry unreadable; treating host as non-isolated",
              {{"dir", log_display(registry_dir.string())}, {"error", log_display(ids.error())}});
    return;
  }
  // With no registered containers an empty per-domain read is the expected result, not a gap.
  if (ids.value().empty()) return;
  scope.with_scope({{"feature", "domain_zel"}}, {"domain-zel", "usage-gap"}, [&] {
    scope.capture(LogRecord{LogLevel::Error, std::string(kRegistryTarget), std::string(kUsageGapMessage),
                            {{"window_from", window_from}, {"window_secs", window_secs}},
                            std::chrono::system_clock::now()});
  });
}

}  // namespace tessorim::cli
