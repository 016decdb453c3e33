// The row stage of kolvarenix-statistics: the history and vexator rows
// matched and joined into report rows, the uid-range rule, and the
// lookups an entry needs (administrators, panel records, user names, the
// vexator's current limits).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/history/history_types.hpp"
#include "core/error.hpp"
#include "core/helper_replies.hpp"
#include "db/engine/db_pool.hpp"

namespace tessorim::statistics {

using history::HistoryRow;
using history::VexHistoryRow;

// One joined row: an account's (or a bucket's) history row and vexator
// row under one key; at least one of the two is present.
struct ReportRow {
  std::optional<history::VexHistoryRow> vex_row;
  std::optional<history::HistoryRow> history_row;
  int64_t key = 0;  // container id, or bucket start in a series
};

// Outside a series: `need_vex` keeps the history rows that have vexator
// rows; `need_history` then keeps the vexator rows that have history rows.
void restrict_report_rows(std::vector<history::HistoryRow>& history, std::vector<history::VexHistoryRow>& vex, bool need_vex,
                          bool need_history, bool series);

// The joined rows: merged by bucket start (`by_time`), else history first
// (or vexator first with `vex_first`), the other side's unmatched rows
// after, each key once.
std::vector<ReportRow> join_report_rows(const std::vector<history::HistoryRow>& history, const std::vector<history::VexHistoryRow>& vex,
                                        bool by_time, bool vex_first);

// The rows whose uid lies in [uid_min, uid_max]; reseller containers and
// every row when `hide_outside` is off are kept.
std::vector<const ReportRow*> filter_account_uids(const std::vector<ReportRow>& rows, uint32_t offset,
                                                  bool hide_outside, uint32_t uid_min, uint32_t uid_max);

// The MySQL figures an account is selected or ordered by: the CPU sum, or
// read plus write; their vexator limits alike.
double vex_cpu_figure(const history::VexHistoryRow& row);
double vex_io_figure(const history::VexHistoryRow& row);

// Orders grouped vexator rows by the figure (cpu or io) descending; ties
// keep uid order.
void order_vex_rows(std::vector<history::VexHistoryRow>& rows, bool by_io);

// Keeps the vexator rows whose figure reaches `fraction` of their own
// vexator limit; a row without a positive limit is dropped.
void select_vex_rows_by_share(std::vector<history::VexHistoryRow>& rows, bool by_io, double fraction);

// The uids of the panel's administrators; empty when the panel fails.
using NamesSource = std::function<std::optional<std::vector<std::string>>()>;
using UidSource = std::function<std::optional<uint32_t>(std::string_view)>;
std::unordered_set<uint32_t> admin_uids(const NamesSource& admins, const UidSource& uid_for_name);

// The panel's records by uid, a later record of a uid replacing an earlier.
std::unordered_map<int64_t, UserInfo> user_info_map(const std::vector<UserInfo>& records);

// Name map: uid to user name, from tessorim2_user.
using NameMap = std::unordered_map<int64_t, std::string>;

// The system user database's name of a uid; the report asks it once per
// uid at most.
using SystemName = std::function<std::optional<std::string>(uint32_t)>;

// The system user database's names of `uids` (each looked up once through
// `lookup`, which must be safe to call from several threads at a time),
// spread over at most `workers` threads: one lookup after another costs a
// report of thousands of accounts most of a second. Runs on the calling
// thread alone when a thread cannot be started.
std::unordered_map<uint32_t, std::optional<std::string>> system_names_of(const std::vector<uint32_t>& uids,
                                                                         const SystemName& lookup, size_t workers);

// How many threads look system names up at once: one per CPU this process
// may run on (its affinity, else the machine's), less the `busy` threads
// that run beside them and keep their CPUs; at least one, at most eight.
size_t system_name_workers(size_t busy = 0);
// The arithmetic of the above for `cpus` CPUs.
size_t system_name_workers_on(size_t cpus, size_t busy);

// The system user database's names, each uid asked at most once: the
// names a scan of the database listed (listed_usernames) stand, the other
// uids go to `lookup` (username_for_uid in a report).
class SystemNames {
 public:
  explicit SystemNames(SystemName lookup);
  // Takes names found beforehand (by a scan, or by the same lookup);
  // uids already known keep theirs.
  void take_listed(std::unordered_map<uint32_t, std::optional<std::string>> listed);
  std::optional<std::string> operator()(uint32_t uid);
  // Asks for many uids at once, on several threads when there are enough
  // unknown ones to repay starting the threads (else they wait for
  // operator()).
  void prefetch(const std::vector<uint32_t>& uids);

 private:
  SystemName lookup_;
  std::unordered_map<uint32_t, std::optional<std::string>> names_;
};

// The names tessorim2_user holds for these uids on the server, in
// statements of at most 250 uids. A uid with several names (an account
// renamed) takes the one the system user database gives when it is among
// them, else the first in byte order.
Result<NameMap> query_user_names(const DbPool& pool, const std::vector<int64_t>& uids, const std::string& server_id,
                                 const SystemName& system_name);
// The statements of query_user_names, one per chunk of at most 250 uids;
// the uids are written into the text, the server ID is the placeholder.
std::vector<std::string> user_name_statements(const SqlDialect& dialect, const std::vector<int64_t>& uids);

// The name of a container id: for a report on the configured server the
// system user database first, then the name map; none when neither knows.
std::optional<std::string> lookup_account_name(int64_t id, bool use_big_uids, const std::string& report_server,
                                               const std::string& configured_server, const NameMap& names,
                                               const SystemName& system_name);

// The vexator limits of one user: CPU and I/O in bytes.
using VexLimitPair = std::pair<double, double>;

}  // namespace tessorim::statistics
