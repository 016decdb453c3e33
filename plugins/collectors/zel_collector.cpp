#include "plugins/collectors/zel_collector.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

}  // namespace

ZelCollector::ZelCollector()
    : ZelCollector(paths::host_path(paths::kProcZelDir), std::make_shared<CpapiHelper>(),
                   [](std::string_view name) { return uid_for_username(name); }, real_clock()) {}

ZelCollector::ZelCollector(std::filesystem::path root, std::shared_ptr<PanelApi> panel, UidLookup uid_lookup,
                           Clock& clock)
    : root_(std::move(root)),
      panel_(std::move(panel)),
      uid_lookup_(remembered_uid_lookup(std::move(uid_lookup), clock)),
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
  // The reseller lists are read on a thread of their own while the main
  // list is parsed here: reading two hundred small files is mostly the
  // kernel's time and the parse is ours, so the tick waits for the longer
  // of the two instead of for both. The thread ends before this returns.
  ResellerListRows& resellers = resellers_;
  const std::filesystem::path resellers_dir = root_ / "resellers";
  std::optional<std::jthread> reader;
  try {
    reader.emplace([&resellers_dir, &texts = resellers.texts] { read_reseller_list_texts(resellers_dir, texts); });
  } catch (const std::system_error&) {
    read_reseller_list_texts(resellers_dir, resellers.texts);
  }
  auto parsed = parse_proc_zel_list(list_text_);
  if (!parsed.ok()) {
    reader.reset();
    (void)resolve_filter();
    data.reading_failed = true;
    return std::move(parsed).error();
  }
  ProcZelReading main = std::move(parsed).value();
  // A reseller list mostly repeats rows of the main list, whose rows
  // replace them below: those are listed by id alone, not parsed.
  main_rows_.build(main.entries, kZepAggregateId);
  reader.reset();
  parse_reseller_list_texts(resellers.texts, nullptr,
                            [this](uint32_t id) { return main_rows_.find(id) != nullptr; }, resellers);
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
  // aggregate id itself never names a container. An id the main list
  // holds takes its place at its first reseller row, with the main list's
  // row that wins, and is not looked up again.
  size_t placed = 0;
  for (const ProcZelEntry& row : resellers.rows) {
    if (row.id == kZepAggregateId) continue;
    MainRowIndex::Slot* in_main = main_rows_.find(row.id);
    if (in_main == nullptr) {
      assign_reusing_node(stats, spare, row.id, row);
    } else if (!in_main->placed()) {
      in_main->mark_placed();
      ++placed;
      assign_reusing_node(stats, spare, row.id, main.entries[in_main->row()]);
    }
  }
  for (const ProcZelEntry& row : main.entries) {
    if (row.id == kZepAggregateId || (placed != 0 && main_rows_.find(row.id)->placed())) continue;
    assign_reusing_node(stats, spare, row.id, row);
  }
  data.stats = std::move(stats);
  data.old_timestamp = data.timestamp;
  data.timestamp = stamp;
  log_debug(kTarget, "ZelCollector: read /proc/zel/list",
            {{"version", LogValue(data.ZEL_VERSION)}, {"entries", LogValue(data.stats.size())}});
  return {};
}

std::unique_ptr<Plugin> make_zel_collector(const BuiltinContext&) { return std::make_unique<ZelCollector>(); }

}  // namespace tessorim
