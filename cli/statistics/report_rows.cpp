/*
 * Prepares the rows of a report and finds the names shown with them. History rows and vexator rows
 * are trimmed against each other, ordered or selected by share, and joined into ReportRow records
 * keyed by account id or by time. Names come from two sources: a database query that returns a
 * NameMap, and system lookups that SystemNames caches and can fetch in parallel beforehand.
 * lookup_account_name combines both for one row.
 */
#include "cli/statistics/report_rows.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <system_error>
#include <thread>

#include "core/reseller_container.hpp"
#include "core/texts/utf8.hpp"
#include "db/engine/statements.hpp"

namespace tessorim::statistics {

// With both flags set only ids found in both lists remain: history 1, 2 and vexator 2, 3 leave 2
// in each. The second step uses the history already trimmed by the first.
void restrict_report_rows(std::vector<HistoryRow>& history, std::vector<VexHistoryRow>& vex, bool need_vex,
                          bool need_history, bool series) {
  // Series rows are matched by time, not by account, so nothing is removed.
  if (series) return;
  if (need_vex) {
    std::unordered_set<int64_t> vex_uids;
    for (const auto& r : vex) vex_uids.insert(r.uid);
    std::erase_if(history, [&](const HistoryRow& r) { return !vex_uids.contains(r.id); });
  }
  if (need_history) {
    std::unordered_set<int64_t> ids;
    for (const auto& r : history) ids.insert(r.id);
    std::erase_if(vex, [&](const VexHistoryRow& r) { return !ids.contains(r.uid); });
  }
}

namespace {

// Both lists must be in ascending time order. History at 60 and 120 with vexator rows at 120 and
// 180 gives three rows, 60, 120 and 180, of which only 120 has both halves.
std::vector<ReportRow> merge_by_time(const std::vector<HistoryRow>& history, const std::vector<VexHistoryRow>& vex) {
  std::vector<ReportRow> out;
  out.reserve(history.size() + vex.size());
  size_t h = 0, v = 0;
  while (h < history.size() || v < vex.size()) {
    // The end-of-list tests come first so that neither list is read past its end.
    if (v == vex.size() || (h < history.size() && history[h].time_bucket < vex[v].ts)) {
      out.push_back({std::nullopt, history[h], history[h].time_bucket});
      ++h;
    } else if (h == history.size() || vex[v].ts < history[h].time_bucket) {
      out.push_back({vex[v], std::nullopt, vex[v].ts});
      ++v;
    } else {
      out.push_back({vex[v], history[h], vex[v].ts});
      ++h;
      ++v;
    }
  }
  return out;
}

}  // namespace

// The leading list sets the order of the result, and rows found only in the other list follow at
// the end. An id appears once: history 5, 3 and vexator 3, 9 give 5, 3, 9, or 3, 9, 5 with
// vex_first.
std::vector<ReportRow> join_report_rows(const std::vector<HistoryRow>& history, const std::vector<VexHistoryRow>& vex,
                                        bool by_time, bool vex_first) {
  if (by_time) return merge_by_time(history, vex);
  std::vector<ReportRow> out;
  out.reserve(history.size() + vex.size());
  std::unordered_set<int64_t> seen;
  if (!vex_first) {
    std::unordered_map<int64_t, const VexHistoryRow*> by_uid;
    for (const auto& r : vex) by_uid[r.uid] = &r;  // a later row replaces an earlier one
    for (const auto& r : history) {
      // The first row of an id in the leading list is kept and later ones are skipped.
      if (!seen.insert(r.id).second) continue;
      auto it = by_uid.find(r.id);
      out.push_back({it == by_uid.end() ? std::nullopt : std::optional<VexHistoryRow>(*it->second), r, r.id});
    }
    for (const auto& r : vex)
      if (seen.insert(r.uid).second) out.push_back({r, std::nullopt, r.uid});
    return out;
  }
  std::unordered_map<int64_t, const HistoryRow*> by_id;
  for (const auto& r : history) by_id[r.id] = &r;
  for (const auto& r : vex) {
    if (!seen.insert(r.uid).second) continue;
    auto it = by_id.find(r.uid);
    out.push_back({r, it == by_id.end() ? std::nullopt : std::optional<HistoryRow>(*it->second), r.uid});
  }
  for (const auto& r : history)
    if (seen.insert(r.id).second) out.push_back({std::nullopt, r, r.id});
  return out;
}

// Returns pointers into `rows`, so that vector must outlive the result and must not grow
// meanwhile.
std::vector<const ReportRow*> filter_account_uids(const std::vector<ReportRow>& rows, uint32_t offset,
                                                  bool hide_outside, uint32_t uid_min, uint32_t uid_max) {
  std::vector<const ReportRow*> kept;
  kept.reserve(rows.size());
  for (const auto& r : rows) {
    // The uid range is tested on the low 32 bits of the key, so a key of 4294967301 is tested as
    // 5.
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(r.key));
    const bool outside = low > uid_max || low < uid_min;
    // A row is dropped only when all three conditions hold. With offset 1000000 and the range 500
    // to 60000, key 100 is dropped when hiding is on, while 1000100 is kept because it lies above
    // the offset.
    if (r.key <= static_cast<int64_t>(offset) && hide_outside && outside) continue;
    kept.push_back(&r);
  }
  return kept;
}

double vex_cpu_figure(const VexHistoryRow& row) { return row.sum_cpu; }
double vex_io_figure(const VexHistoryRow& row) { return row.sum_read + row.sum_write; }

// Largest figure first; the stable sort leaves rows with equal figures in their incoming order.
void order_vex_rows(std::vector<VexHistoryRow>& rows, bool by_io) {
  const auto figure = by_io ? vex_io_figure : vex_cpu_figure;
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const VexHistoryRow& a, const VexHistoryRow& b) { return figure(a) > figure(b); });
}

void select_vex_rows_by_share(std::vector<VexHistoryRow>& rows, bool by_io, double fraction) {
  std::erase_if(rows, [&](const VexHistoryRow& r) {
    const double limit = by_io ? static_cast<double>(r.limit_read_on_period_end) +
                                     static_cast<double>(r.limit_write_on_period_end)
                               : static_cast<double>(r.limit_cpu_on_period_end);
    // Without a positive limit there is no share to compute, so the row goes. The negated
    // comparisons here and below also remove rows whose limit or figure is NaN.
    if (!(limit > 0)) return true;
    const double figure = by_io ? vex_io_figure(r) : vex_cpu_figure(r);
    // With fraction 0.5 and limit 100, a figure of 50 stays and 49 goes.
    return !(figure >= fraction * limit);
  });
}

// A missing list of names gives an empty set, and a name without a uid is skipped.
std::unordered_set<uint32_t> admin_uids(const NamesSource& admins, const UidSource& uid_for_name) {
  std::unordered_set<uint32_t> out;
  auto names = admins();
  if (!names) return out;
  for (const auto& n : *names)
    if (auto uid = uid_for_name(n)) out.insert(*uid);
  return out;
}

// A later record with the same uid replaces the earlier one. The records are copied, so the map
// does not depend on the input vector.
std::unordered_map<int64_t, UserInfo> user_info_map(const std::vector<UserInfo>& records) {
  std::unordered_map<int64_t, UserInfo> out;
  out.reserve(records.size());
  for (const auto& r : records) out[r.uid] = r;
  return out;
}

namespace {

// Keeps a single statement bounded: 600 uids make three statements, with 250, 250 and 100 uids.
constexpr size_t kUidsPerStatement = 250;

// Accepts the text only when all of it is a number that fits. The plus sign is removed by hand
// because from_chars does not accept one.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// The bytes of a hexadecimal text; none when it is not one (the NULL
// marker of a missing name).
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

// The uids are integers and are written into the text, while the server id is bound through the
// placeholder. Each statement runs on its own, so all of them use placeholder number 1. Without
// uids there are no statements.
std::vector<std::string> user_name_statements(const SqlDialect& dialect, const std::vector<int64_t>& uids) {
  std::vector<std::string> out;
  uint32_t number = 1;
  const std::string ph = dialect.placeholder(number);
  // The name is read as its bytes in hexadecimal: a name that is not UTF-8
  // would come back as the engine's NULL marker and be printed as one.
  const std::string name = dialect.hex_text("user_name");
  for (size_t start = 0; start < uids.size(); start += kUidsPerStatement) {
    std::string list;
    for (size_t i = start; i < std::min(uids.size(), start + kUidsPerStatement); ++i) {
      if (i > start) list += ',';
      list += std::to_string(uids[i]);
    }
    out.push_back("SELECT uid, " + name + " AS user_name FROM tessorim2_user WHERE server_id = " + ph +
                  " AND uid IN (" + list + ") ORDER BY uid ASC, user_name ASC");
  }
  return out;
}

Result<NameMap> query_user_names(const DbPool& pool, const std::vector<int64_t>& uids, const std::string& server_id,
                                 const SystemName& system_name) {
  NameMap names;
  // Uids with more than one name: every name, in byte order.
  std::unordered_map<int64_t, std::vector<std::string>> several;
  for (const std::string& sql : user_name_statements(pool.dialect(), uids)) {
    // Returning true continues with the next row, so a row with an unusable uid or name is passed
    // over without ending the read.
    auto read = for_each_row(pool, sql, {SqlValue::Text(server_id)}, [&](const RowView& row) {
      if (row.size() < 2) return true;
      const RawCell& id_cell = row.cell(0);
      // The uid is taken from an integer cell directly and otherwise parsed from the cell's text.
      auto uid = id_cell.kind == CellKind::Int ? std::optional<int64_t>(id_cell.int_value) : parse_i64(row.text(0));
      const std::optional<std::string> name = bytes_of_hex(row.text(1));
      if (!uid || !name || name->empty()) return true;
      // The first name of a uid goes into `names`. Only a second one opens a list in `several`,
      // which then starts with the first: "b2" after "a1" leaves "a1" in the map and both in the
      // list.
      auto [it, fresh] = names.try_emplace(*uid, *name);
      if (fresh) return true;
      auto& list = several[*uid];
      if (list.empty()) list.push_back(it->second);
      list.push_back(*name);
      return true;
    });
    // A failed statement ends the query, and the names read so far are dropped.
    if (!read.ok()) return read.error();
  }
  // Names that are not UTF-8 are printed with replacement characters,
  // chosen among the others by their stored bytes.
  for (auto& [uid, name] : names)
    if (!several.contains(uid)) name = utf8_lossy(name);
  for (auto& [uid, list] : several) {
    // The smallest name in byte order is the default, so the choice does not depend on the order
    // of the rows.
    std::sort(list.begin(), list.end());
    std::string chosen = list.front();
    // The range is tested before the cast, since a larger uid would be cut down to that of a
    // different account.
    if (uid >= 0 && uid <= static_cast<int64_t>(UINT32_MAX)) {
      // The system's name wins only when it is among the stored ones. Both sides are compared as
      // raw bytes, which is why the conversion to valid UTF-8 waits until the name is chosen.
      if (auto sys = system_name(static_cast<uint32_t>(uid));
          sys && std::find(list.begin(), list.end(), *sys) != list.end())
        chosen = *sys;
    }
    names[uid] = utf8_lossy(chosen);
  }
  return names;
}

// `lookup` is called from several threads at once and must allow that. Duplicates are removed
// first, so each uid is looked up once and has one slot.
std::unordered_map<uint32_t, std::optional<std::string>> system_names_of(const std::vector<uint32_t>& uids,
                                                                         const SystemName& lookup, size_t workers) {
  std::vector<uint32_t> wanted = uids;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Each worker takes the next unclaimed uid and writes only its own slot.
  std::vector<std::optional<std::string>> found(wanted.size());
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic increment hands each index to one thread. The slots are separate objects in a
    // vector that no longer grows, so no lock is needed.
    for (size_t i = next++; i < wanted.size(); i = next++) found[i] = lookup(wanted[i]);
  };
  std::vector<std::thread> threads;
  // The calling thread works too, so one thread fewer is started: 8 workers for 3 uids start 2.
  // Zero workers or an empty list start none.
  const size_t extra = std::min(workers, wanted.size()) > 1 ? std::min(workers, wanted.size()) - 1 : 0;
  for (size_t t = 0; t < extra; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads started, and this one, share the rest
    }
  }
  work();
  // The slots may be read only after every thread has been joined, and `found` and `next` must
  // live until then.
  for (std::thread& t : threads) t.join();
  std::unordered_map<uint32_t, std::optional<std::string>> out;
  out.reserve(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) out.emplace(wanted[i], std::move(found[i]));
  return out;
}

SystemNames::SystemNames(SystemName lookup) : lookup_(std::move(lookup)) {}

// Names already cached win over listed ones, including a cached result that says there is no name.
void SystemNames::take_listed(std::unordered_map<uint32_t, std::optional<std::string>> listed) {
  if (names_.empty()) {
    names_ = std::move(listed);
    return;
  }
  for (auto& [uid, name] : listed) names_.try_emplace(uid, std::move(name));
}

// A lookup that finds no name is cached as well, so the same uid is not asked for again. The map
// is changed without a lock, so calls must not overlap.
std::optional<std::string> SystemNames::operator()(uint32_t uid) {
  auto [it, fresh] = names_.try_emplace(uid);
  if (fresh) it->second = lookup_(uid);
  return it->second;
}

// The comparison keeps the unsigned subtraction from wrapping when busy exceeds cpus. With one
// busy thread, 4 CPUs give 3 workers and 32 give 8; the result is at least 1.
size_t system_name_workers_on(size_t cpus, size_t busy) {
  // A lookup the user database's sources cannot answer costs a few dozen
  // system calls (every source is asked, and may read files or sockets);
  // past eight threads they mostly wait for each other in the kernel.
  return std::clamp<size_t>(cpus > busy ? cpus - busy : 0, 1, 8);
}

size_t system_name_workers(size_t busy) {
  // A process held to some CPUs (taskset, a cgroup's cpuset) runs its
  // threads there only: more lookup threads than those CPUs take turns
  // with the threads beside them.
  size_t cpus = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the mask cannot be read, the hardware count stays. That count may be 0 when unknown,
  // which still ends as one worker.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  return system_name_workers_on(cpus, busy);
}

// Fills the cache ahead of single lookups. Below 256 unknown uids it fetches nothing and leaves
// them to operator(), one at a time as they are needed.
void SystemNames::prefetch(const std::vector<uint32_t>& uids) {
  constexpr size_t kParallelFrom = 256;
  const size_t workers = system_name_workers();
  std::vector<uint32_t> unknown;
  for (uint32_t uid : uids)
    if (!names_.contains(uid)) unknown.push_back(uid);
  if (unknown.size() < kParallelFrom) return;
  for (auto& [uid, name] : system_names_of(unknown, lookup_, workers)) names_.emplace(uid, std::move(name));
}

// The system's user database describes the configured server only, so it is asked just for reports
// on that server. A missing or empty system name falls through to the database names, and without
// one there the result is none.
std::optional<std::string> lookup_account_name(int64_t id, bool use_big_uids, const std::string& report_server,
                                               const std::string& configured_server, const NameMap& names,
                                               const SystemName& system_name) {
  const uint32_t uid = reseller_uid_from_container_id(id, use_big_uids);
  if (report_server == configured_server) {
    if (auto n = system_name(uid); n && !n->empty()) return n;
  }
  if (auto it = names.find(uid); it != names.end()) return it->second;
  return std::nullopt;
}

}  // namespace tessorim::statistics
