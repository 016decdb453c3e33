#include "plugins/collectors/zel_collector.hpp"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "compat/proc_zel.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/users.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::collectors";

// Whether the sorted `ids` hold `id`. The halving step is a select rather
// than a branch: the reseller lists ask for thousands of ids a tick in no
// order the branch predictor could learn, and a mispredicted branch on
// every step cost more than the whole comparison.
bool sorted_ids_hold(const std::vector<uint32_t>& ids, uint32_t id) {
  size_t n = ids.size();
  if (n == 0) return false;
  const uint32_t* base = ids.data();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] <= id ? base + half : base;
    n -= half;
  }
  return *base == id;
}

}  // namespace

ZelCollector::ZelCollector()
    : ZelCollector(paths::host_path(paths::kProcZelDir), std::make_shared<CpapiHelper>(),
                   [](std::string_view name) { return uid_for_username(name); }, real_clock()) {}

ZelCollector::ZelCollector(std::filesystem::path root, std::shared_ptr<PanelApi> panel, UidLookup uid_lookup,
                           Clock& clock)
    : root_(std::move(root)),
      panel_(std::move(panel)),
      uid_lookup_(std::move(uid_lookup)),
      clock_(clock),
      known_(std::make_shared<const UidSet>()) {}

const UidSet* ZelCollector::resolve_filter() {
  // Reseller set and this tick's admission filter for aggregate rows.
  const ResellerResolution resolution = resolve_reseller_uids(*panel_, uid_lookup_);
  static const UidSet kAdmitNone;
  switch (resolution.kind) {
    case ResellerResolution::Kind::Usable:
      known_ = std::make_shared<const UidSet>(resolution.uids);
      return known_.get();
    case ResellerResolution::Kind::Unusable:
      log_debug(kTarget,
                "reseller UIDs unresolvable this tick; keeping the previously known set for usage attribution",
                {{"remembered", LogValue(known_->size())}});
      return &kAdmitNone;
    case ResellerResolution::Kind::Unavailable:
      break;
  }
  return nullptr;
}

Status ZelCollector::execute(ZelData& data) {
  // The lists are read first and the reading is stamped right after, before
  // the reseller set is asked for: the panel's answer can take a good part
  // of a second, which must not move the stamp into the next second.
  auto text = read_utf8_file_into(root_ / "list", list_text_);
  if (!text.ok()) {
    if (text.error().code() != ENOENT) {
      (void)resolve_filter();
      data.reading_failed = true;
      return CoreError::io(text.error());
    }
    const int64_t stamp = clock_.unix_now();
    (void)resolve_filter();
    data.reading_failed = false;
    data.old_stats = std::move(data.stats);
    data.stats = ProcZelMap();
    data.first_tick = data.old_stats.empty();
    data.old_reseller_stats = std::move(data.reseller_stats);
    data.reseller_stats = ProcZelMap();
    data.old_timestamp = data.timestamp;
    data.timestamp = stamp;
    log_debug(kTarget, "ZelCollector: /proc/zel/list not present (ZEL not available); skipping tick");
    return {};
  }
  auto parsed = parse_proc_zel_list(list_text_);
  if (!parsed.ok()) {
    (void)resolve_filter();
    data.reading_failed = true;
    return std::move(parsed).error();
  }
  ProcZelReading main = std::move(parsed).value();
  // A reseller list mostly repeats rows of the main list, whose rows
  // replace them below: those are listed by id alone, not parsed.
  main_ids_.clear();
  main_ids_.reserve(main.entries.size());
  for (const ProcZelEntry& row : main.entries) main_ids_.push_back(row.id);
  if (!std::is_sorted(main_ids_.begin(), main_ids_.end())) std::sort(main_ids_.begin(), main_ids_.end());
  ResellerListRows& resellers = resellers_;
  read_reseller_lists_into(root_ / "resellers", nullptr,
                           [this](uint32_t id) { return sorted_ids_hold(main_ids_, id); }, resellers);
  const int64_t stamp = clock_.unix_now();

  admit_reseller_rows(resellers.rows, resolve_filter());

  // The reading before last is dropped now; its nodes hold this reading.
  data.reading_failed = false;
  ProcZelMap spare = std::move(data.old_stats);
  data.old_stats = std::move(data.stats);
  data.first_tick = data.old_stats.empty();
  data.old_reseller_stats = std::move(data.reseller_stats);
  data.reseller_stats = std::move(resellers.aggregates);
  data.reseller_uids = known_;
  data.ZEL_VERSION = main.version;
  ProcZelMap stats;
  stats.reserve(resellers.rows.size() + main.entries.size());
  // Reseller rows first, then the main list: a later row replaces an
  // earlier one, so the main list wins over a reseller list; the
  // aggregate id itself never names a container.
  auto keep = [&](const ProcZelEntry& row) {
    if (row.id != kZepAggregateId) assign_reusing_node(stats, spare, row.id, row);
  };
  for (const ProcZelEntry& row : resellers.rows) keep(row);
  for (const ProcZelEntry& row : main.entries) keep(row);
  data.stats = std::move(stats);
  data.old_timestamp = data.timestamp;
  data.timestamp = stamp;
  log_debug(kTarget, "ZelCollector: read /proc/zel/list",
            {{"version", LogValue(data.ZEL_VERSION)}, {"entries", LogValue(data.stats.size())}});
  return {};
}

std::unique_ptr<Plugin> make_zel_collector(const BuiltinContext&) { return std::make_unique<ZelCollector>(); }

}  // namespace tessorim
