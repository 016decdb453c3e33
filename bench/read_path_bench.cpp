// The history read path as whole programs on simulated roots (SQLite),
// each against its peer measured in the same run:
// - zelchart over 366 days of one account's minute history, to SVG, PNG
//   and HTML, and of an account whose limits and faults change every
//   minute, against the sqlite3 shell selecting the same rows (target: at
//   most 3x);
// - zelchart over one day on a host of 2,000 accounts against the same
//   chart on a database of that one account (target: at most 1.5x);
// - kolvarenix-statistics -j over one day of 10,000 accounts, with the
//   hourly roll-ups a host holds and without them (all raw rows), against
//   the sqlite3 shell running the report's history statement with its
//   default settings (target: at most 1x).
// Every program's peak resident memory (wait4's ru_maxrss) is reported as
// the counter peak_rss_mib and printed after the ratios (target: under
// 200 MB). The databases are filled by the shell, the hosts of many
// accounts in the order the daemon writes their rows (period by period,
// each hour's roll-ups at its end), and kept between runs in the folder
// TESSORIM_READ_PATH_CACHE names, if set.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "bench/shell_runs.hpp"
#include "db/engine/db_pool.hpp"
#include "db/history/history_query.hpp"
#include "db/history/history_sql.hpp"
#include "db/migrations/table_names.hpp"
#include "tests/support/history_fixture.hpp"

extern char** environ;

namespace tessorim {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kYearFrom = 1704067200;  // 2024-01-01 00:00 UTC
constexpr int64_t kYearTo = 1735689600;    // 2025-01-01 00:00 UTC: 366 days
constexpr int64_t kDayFrom = 1717200000;   // 2024-06-01 00:00 UTC
constexpr int64_t kDayTo = kDayFrom + 86400;
constexpr int64_t kAccount = 1001;
constexpr const char* kServer = "localhost";

fs::path scratch_root() { return fs::temp_directory_path() / ("tessorim-read-path-bench-" + std::to_string(getpid())); }

struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    fs::remove_all(scratch_root(), ec);
  }
} scratch_cleanup;

// TESSORIM_READ_PATH_CACHE names a folder in which the filled databases
// are kept between runs (filling the 10,000-account hosts takes minutes):
// a host whose fill finished is used again as it is. Without it the hosts
// live in the scratch folder, removed at exit.
std::optional<fs::path> cache_folder() {
  const char* dir = std::getenv("TESSORIM_READ_PATH_CACHE");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

fs::path program(const char* name) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bin" / name;
}

// One simulated root: its settings and database.
struct Host {
  fs::path root;
  fs::path db;
  std::string error;
};

// The account values of a restless account: every limit and fault count
// changes every minute, the worst case of a chart's compact rows.
constexpr const char* kRestlessValues =
    "200 + (i % 1440) * 2, 10000 + i % 2 * 100, i % 3, (id + i) % 21, 20 + i % 2, i % 2, (id * 31 + i) % 1000 * 512, "
    "1048576 + i % 2 * 4096, i % 2, 16777216 + (id + i) % 1000 * 65536, 1073741824 + i % 2 * 4096, i % 2, "
    "1073741824 + i % 2 * 4096, 8388608 + (id + i) % 1000 * 32768, i % 2, 100 + i % 2, 1 + (id + i) % 60, i % 2, "
    "1024 + i % 2, (id + i) % 700, i % 2";

// An account's minute values, varying by account (id) and minute (i):
// CPU with a daily rhythm and one busy day in 28.
constexpr const char* kMinuteValues =
    "CASE WHEN (i / 1440 + id) % 28 = 0 THEN 9000 ELSE 200 + (i % 1440) * 2 + (id * 7919 + i * 104729) % 300 END, "
    "10000, (id * 7919 + i * 104729) % 97 = 0, (id + i) % 21, 20, 0, (id * 31 + i) % 1000 * 512, 1048576, 0, "
    "16777216 + (id + i) % 1000 * 65536, 1073741824, 0, 1073741824, 8388608 + (id + i) % 1000 * 32768, 0, 100, "
    "1 + (id + i) % 60, 0, 1024, (id + i) % 700, 0";

// The period row's values (id 0): the period is counted, its usage none.
constexpr const char* kPeriodRowValues = "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";

// An account's hourly roll-up values, varying by account (id) and hour (k).
constexpr const char* kHourlyValues =
    "60, 500.5 + (id * 7 + k) % 300, 10000, (id + k) % 13 = 0, (id + k) % 21, 20, 0, (id + k) % 1000 * 512.0, "
    "1048576, 0, 16777216.0 + (id + k) % 1000 * 65536, 1073741824, 0, 1073741824, 8388608.0, 0, 100, 30, 0, 1024, "
    "(id + k) % 700, 0";

constexpr const char* kFillSettings =
    "PRAGMA journal_mode = OFF;\nPRAGMA synchronous = OFF;\nPRAGMA cache_size = -100000;\n";

// The accounts [first, first + count) as the table a(id).
std::string accounts_cte(int64_t first, int64_t count) {
  return "a(id) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT id + 1 FROM a WHERE id < " +
         std::to_string(first + count - 1) + ")";
}

std::string history_insert() {
  return "INSERT INTO tessorim2_history (id, created, server_id, " + std::string(schema::kUsageColumns) + ") ";
}

// The statements filling one account's history over [from, to): every
// period row, then every minute row of the account (or of a restless
// one). A chart of the one account reads its rows from adjacent pages in
// this order as in the daemon's, so these hosts keep it and their
// figures stay comparable with earlier runs.
std::string one_account_sql(int64_t account, int64_t from, int64_t to, bool restless = false) {
  const std::string minutes = std::to_string((to - from) / 60 - 1);
  const std::string f = std::to_string(from);
  return std::string(kFillSettings) + "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         minutes + ") " + history_insert() + "SELECT 0, " + f + " + i * 60, '" + kServer + "', " + kPeriodRowValues +
         " FROM n;\n"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + minutes + "), " +
         accounts_cte(account, 1) + " " + history_insert() + "SELECT id, " + f + " + i * 60, '" + kServer + "', " +
         (restless ? kRestlessValues : kMinuteValues) + " FROM a, n;\n";
}

// The script filling the history of accounts [first, first + count) over
// [from, to) as the daemon writes it, one closed period at a time: the
// period row (id 0) and every account's row of that minute together,
// then, once an hour's last period is stored, that hour's roll-ups of
// every account (with `hourly`; one row per account and hour lying wholly
// inside [from, to), stamped at the hour's end). The history tables keep
// their rows in insert order, so this order decides which pages a read
// of a day touches: a report over every account reads a span of whole
// periods, a chart of one account one row from each period's pages.
// CROSS JOIN keeps the accounts the inner loop.
std::string host_sql(int64_t first, int64_t count, int64_t from, int64_t to, bool hourly) {
  const std::string accounts = accounts_cte(first, count);
  const int64_t minutes = (to - from) / 60;
  const int64_t hours = (to - from) / 3600 - 1;
  std::string out = std::string(kFillSettings) + "BEGIN;\n";
  for (int64_t i = 0; i < minutes; ++i) {
    const std::string created = std::to_string(from) + " + i * 60";
    out += "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(i) + "), " + accounts + " " + history_insert() +
           "SELECT 0, " + created + ", '" + kServer + "', " + kPeriodRowValues + " FROM n UNION ALL SELECT id, " +
           created + ", '" + kServer + "', " + kMinuteValues + " FROM n CROSS JOIN a;\n";
    if (const int64_t k = i / 60; hourly && i % 60 == 0 && k >= 1 && k <= hours)
      out += "WITH RECURSIVE h(k) AS (SELECT " + std::to_string(k) + "), " + accounts +
             " INSERT INTO tessorim2_history_x60 (id, created, server_id, time, " +
             std::string(schema::kUsageColumns) + ") SELECT id, " + std::to_string(from) + " + k * 3600, '" +
             kServer + "', " + kHourlyValues + " FROM h CROSS JOIN a;\n";
  }
  return out + "COMMIT;\n";
}

Host make_host(const std::string& name, const std::vector<std::string>& scripts) {
  Host h;
  const std::optional<fs::path> cache = cache_folder();
  h.root = cache.value_or(scratch_root()) / name;
  h.db = h.root / "var/zel/tessorim2.db";
  // Written only once every fill script has run: a fill cut short is done
  // again from an empty folder.
  const fs::path filled = h.root / "filled";
  if (cache && fs::exists(filled)) return h;
  std::error_code ec;
  fs::remove_all(h.root, ec);
  fs::create_directories(h.root / "etc/sysconfig");
  fs::create_directories(h.root / "var/zel");
  std::ofstream(h.root / "etc/sysconfig/tessorim2") << "db_type=sqlite\nserver_id=" << kServer << "\nenv=bench\n";
  {
    auto pool = connect_pool_url(DbKind::Sqlite, h.db.string());
    if (!pool.ok()) {
      h.error = pool.error().display();
      return h;
    }
    if (auto s = testing::create_history_schema(*pool); !s.ok()) h.error = s.error().display();
    pool->close();
    if (!h.error.empty()) return h;
  }
  for (size_t i = 0; i < scripts.size(); ++i) {
    const fs::path file = h.root / ("fill" + std::to_string(i) + ".sql");
    std::ofstream(file) << scripts[i];
    if (bench::run_shell("sqlite3 '" + h.db.string() + "' < '" + file.string() + "' > /dev/null") != 0) {
      h.error = "sqlite3 shell not found or failed";
      return h;
    }
  }
  std::ofstream(filled) << "done\n";
  return h;
}

const Host& year_host() {
  static const Host h = make_host("year", {one_account_sql(kAccount, kYearFrom, kYearTo)});
  return h;
}
const Host& restless_year_host() {
  static const Host h = make_host("year-restless", {one_account_sql(kAccount, kYearFrom, kYearTo, true)});
  return h;
}
const Host& day_one_host() {
  static const Host h = make_host("day-one", {one_account_sql(kAccount, kDayFrom, kDayTo)});
  return h;
}
const Host& day_many_host() {
  static const Host h = make_host("day-2000-by-period", {host_sql(kAccount - 1000, 2000, kDayFrom, kDayTo, false)});
  return h;
}
const Host& report_raw_host() {
  static const Host h = make_host("report-raw-by-period", {host_sql(kAccount, 10000, kDayFrom, kDayTo, false)});
  return h;
}
const Host& report_hourly_host() {
  static const Host h = make_host("report-hourly-by-period", {host_sql(kAccount, 10000, kDayFrom, kDayTo, true)});
  return h;
}

std::map<std::string, long>& peak_rss() {
  static std::map<std::string, long> peaks;
  return peaks;
}

// Runs `args` on the host's root (the sqlite3 shell with the caller's own
// environment) every iteration, keeping its largest peak memory.
void measure(benchmark::State& state, const char* name, const Host& host, const std::vector<std::string>& args, const char* in,
             bool on_root) {
  if (!host.error.empty()) {
    state.SkipWithError(host.error.c_str());
    return;
  }
  if (on_root && !fs::exists(args[0])) {
    state.SkipWithError(("no " + args[0]).c_str());
    return;
  }
  std::vector<std::string> env_text = {"TESSORIM_ROOT=" + host.root.string(), "TZ=UTC", "PATH=/usr/bin:/bin",
                                       "NO_COLOR=1"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char** use_env = on_root ? env.data() : environ;
  long peak = 0;
  for (auto _ : state) {
    auto run = bench::run_measured(args, in, use_env);
    if (!run.ok) {
      state.SkipWithError((args[0] + " failed").c_str());
      return;
    }
    peak = std::max(peak, run.peak_rss_kib);
  }
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  peak_rss()[name] = peak;
}

// A statement file for the shell: the SQL with its text parameters
// written in, no settings of its own.
fs::path statement_file(const Host& host, const std::string& name, const history::HistorySql& statement) {
  std::string text;
  size_t next = 0;
  for (char ch : statement.first)
    text += ch == '?' && next < statement.second.size() ? "'" + statement.second[next++] + "'" : std::string(1, ch);
  const fs::path file = host.root / (name + ".sql");
  std::ofstream(file) << text << ";\n";
  return file;
}

std::vector<std::string> zelchart_args(const std::string& from, const std::string& to, const char* format) {
  return {program("zelchart").string(), "--id", std::to_string(kAccount), "--from", from, "--to", to, "--format",
          format};
}

void BM_ZelchartYearSvg(benchmark::State& state) {
  measure(state, "BM_ZelchartYearSvg", year_host(), zelchart_args("2024-01-01", "2025-01-01", "svg"), "/dev/null", true);
}
void BM_ZelchartYearPng(benchmark::State& state) {
  measure(state, "BM_ZelchartYearPng", year_host(), zelchart_args("2024-01-01", "2025-01-01", "png"), "/dev/null", true);
}
void BM_ZelchartYearHtml(benchmark::State& state) {
  measure(state, "BM_ZelchartYearHtml", year_host(), zelchart_args("2024-01-01", "2025-01-01", "html"), "/dev/null",
          true);
}
// Every limit and fault count changing every minute: the chart's rows and
// its limit lines at their largest.
void BM_ZelchartRestlessYearSvg(benchmark::State& state) {
  measure(state, "BM_ZelchartRestlessYearSvg", restless_year_host(), zelchart_args("2024-01-01", "2025-01-01", "svg"),
          "/dev/null", true);
}
void BM_ZelchartRestlessYearPng(benchmark::State& state) {
  measure(state, "BM_ZelchartRestlessYearPng", restless_year_host(), zelchart_args("2024-01-01", "2025-01-01", "png"),
          "/dev/null", true);
}
void BM_Sqlite3ShellYearRows(benchmark::State& state) {
  const Host& h = year_host();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  static const fs::path file = statement_file(
      h, "year-rows",
      {"SELECT * FROM tessorim2_history WHERE id = " + std::to_string(kAccount) + " AND server_id = ? AND created >= " +
           std::to_string(kYearFrom) + " AND created < " + std::to_string(kYearTo),
       {kServer}});
  measure(state, "BM_Sqlite3ShellYearRows", h, {"sqlite3", h.db.string()}, file.c_str(), false);
}
void BM_ZelchartDayOn2000Accounts(benchmark::State& state) {
  measure(state, "BM_ZelchartDayOn2000Accounts", day_many_host(), zelchart_args("2024-06-01", "2024-06-02", "svg"), "/dev/null", true);
}
void BM_ZelchartDayOnOneAccount(benchmark::State& state) {
  measure(state, "BM_ZelchartDayOnOneAccount", day_one_host(), zelchart_args("2024-06-01", "2024-06-02", "svg"), "/dev/null", true);
}

std::vector<std::string> statistics_args() {
  return {program("kolvarenix-statistics").string(), "-j", "--from", "2024-06-01", "00:00:00", "--to", "2024-06-02",
          "00:00:00"};
}

// The report's history question as the program asks it: every account
// over the day by CPU, the hourly rows inside their window.
fs::path report_statement(const Host& h, const std::string& name) {
  history::HistoryQuery q;
  q.server_id = kServer;
  q.from = kDayFrom;
  q.to = kDayTo;
  q.limit = 0;
  std::optional<history::X60Window> window;
  if (auto pool = connect_pool_url(DbKind::Sqlite, h.db.string()); pool.ok()) {
    auto w = history::history_time_range(*pool, schema::kHistoryX60, kServer, q.from, q.to);
    if (w.ok()) window = *w;
    pool->close();
  }
  return statement_file(h, name, history::build_history_query(DbKind::Sqlite, q, window));
}

void BM_StatisticsDayHourly(benchmark::State& state) {
  measure(state, "BM_StatisticsDayHourly", report_hourly_host(), statistics_args(), "/dev/null", true);
}
void BM_Sqlite3ShellReportDayHourly(benchmark::State& state) {
  const Host& h = report_hourly_host();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  static const fs::path file = report_statement(h, "report-hourly");
  measure(state, "BM_Sqlite3ShellReportDayHourly", h, {"sqlite3", h.db.string()}, file.c_str(), false);
}
void BM_StatisticsDayRaw(benchmark::State& state) {
  measure(state, "BM_StatisticsDayRaw", report_raw_host(), statistics_args(), "/dev/null", true);
}
void BM_Sqlite3ShellReportDayRaw(benchmark::State& state) {
  const Host& h = report_raw_host();
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  static const fs::path file = report_statement(h, "report-raw");
  measure(state, "BM_Sqlite3ShellReportDayRaw", h, {"sqlite3", h.db.string()}, file.c_str(), false);
}

BENCHMARK(BM_ZelchartYearSvg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZelchartYearPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZelchartYearHtml)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZelchartRestlessYearSvg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ZelchartRestlessYearPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sqlite3ShellYearRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// In repetitions, so that the shuffled order sets each beside the other
// rather than running one block after the other.
BENCHMARK(BM_ZelchartDayOn2000Accounts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(BM_ZelchartDayOnOneAccount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
// The report and its shell peer are taken at the median of runs that
// take turns with each other (see main): the program spends most of its
// time in the very statement the shell runs, so the ratio sits near 1 and
// a change in the machine's load between two blocks of runs would decide
// it.
BENCHMARK(BM_StatisticsDayHourly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sqlite3ShellReportDayHourly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
// All raw rows take a minute and more a run: three runs each.
BENCHMARK(BM_StatisticsDayRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);
BENCHMARK(BM_Sqlite3ShellReportDayRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  // Repetitions of the benchmarks run in a shuffled order, a program's
  // beside its peer's; the command line may still turn it off.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return tessorim::run_benchmarks_with_ratios(count, args.data(), [](const tessorim::RatioReporter& r) {
    r.print_ratio("ratio zelchart / sqlite3 shell (366 days of one account, SVG)", "BM_ZelchartYearSvg",
                  "BM_Sqlite3ShellYearRows", "target: <= 3");
    r.print_ratio("ratio zelchart / sqlite3 shell (366 days of one account, PNG)", "BM_ZelchartYearPng",
                  "BM_Sqlite3ShellYearRows", "target: <= 3");
    r.print_ratio("ratio zelchart / sqlite3 shell (366 days of one account, HTML)", "BM_ZelchartYearHtml",
                  "BM_Sqlite3ShellYearRows", "target: <= 3");
    r.print_ratio("ratio zelchart / sqlite3 shell (366 restless days, SVG)", "BM_ZelchartRestlessYearSvg",
                  "BM_Sqlite3ShellYearRows", "target: <= 3");
    r.print_ratio("ratio zelchart on 2000 accounts / on one account (one day)", "BM_ZelchartDayOn2000Accounts",
                  "BM_ZelchartDayOnOneAccount", "target: <= 1.5");
    r.print_ratio("ratio kolvarenix-statistics / sqlite3 shell (10000 accounts, one day, hourly roll-ups)",
                  "BM_StatisticsDayHourly", "BM_Sqlite3ShellReportDayHourly", "target: <= 1");
    r.print_ratio("ratio kolvarenix-statistics / sqlite3 shell (10000 accounts, one day, raw rows only)",
                  "BM_StatisticsDayRaw", "BM_Sqlite3ShellReportDayRaw", "target: <= 1");
    for (const auto& [name, kib] : tessorim::peak_rss())
      std::printf("peak RSS %s: %.1f MiB   target: < 200 MB for the programs\n", name.c_str(),
                  static_cast<double>(kib) / 1024.0);
  });
}
