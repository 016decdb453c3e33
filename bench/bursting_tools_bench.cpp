// The bursting-history tools on SQLite against the sqlite3 shell running
// the same statements on a copy of the same file in the same run: the
// trimming of 2,000 containers with 500 events each (the shell in one
// transaction), and the interval report over 1,000,000 events with a
// one-hour window. Prints the two ratios of the median times.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/shell_runs.hpp"
#include "cli/bursting/interval_report.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/queries/bursting_events.hpp"

namespace fs = std::filesystem;
using namespace tessorim;

namespace {

// The program seeds one SQLite file, writes the peer's SQL scripts from it, and then times both
// sides for kRounds rounds. In each round the project's code works on copy a.db and the sqlite3
// shell on copy b.db. The report is timed before the trimming, because the trimming deletes rows
// that the report would read. The medians over the rounds give the printed ratios.
constexpr int kContainers = 2000;
constexpr int kEvents = 500;
constexpr int64_t kStart = 1700000000;
constexpr int kRounds = 3;

// Runs the step once and returns its wall time in milliseconds. A failing step ends the process,
// so the time of a failed run never enters a median.
double millis(const std::function<bool()>& step) {
  auto t0 = std::chrono::steady_clock::now();
  if (!step()) {
    std::fprintf(stderr, "a measured step failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tessorim-bursting-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path seed = dir / "seed.db";
  {
    auto pool = connect_pool_url(DbKind::Sqlite, seed.string());
    if (!pool.ok() || !create_bursting_events_table(*pool).ok()) return 1;
    pool->close();
  }
  // One event a minute per container, alternating Started and Stopped.
  const std::string fill = "sqlite3 '" + seed.string() +
                           "' \"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                           std::to_string(kContainers * kEvents - 1) +
                           ") INSERT INTO tessorim2_bursting_events (server_id, zel_id, timestamp, event_type) "
                           "SELECT 'localhost', 1000 + i % " + std::to_string(kContainers) + ", " +
                           std::to_string(kStart) + " + (i / " + std::to_string(kContainers) +
                           ") * 60, (i / " + std::to_string(kContainers) + ") % 2 = 0 FROM n;\"";
  // The counter i runs from 0 to 999,999. For i = 4001 the row gets zel_id 1001, timestamp kStart
  // + 120 (4001 / 2000 = 2 minutes) and event_type 1, since 2 is even.
  if (bench::run_shell(fill) != 0) {
    std::fprintf(stderr, "sqlite3 shell not found or failed\n");
    return 1;
  }
  // This is minute 250, 1700015000, and each container has an event exactly then. That event is
  // its anchor, so the script's deletes remove minutes 0 to 249 and keep 250 of the 500 events.
  const int64_t cut = kStart + (kEvents / 2) * 60;
  // The window runs from minute 200 to minute 260, so it lies inside the 500 seeded minutes.
  const int64_t from = kStart + 200 * 60, to = from + 3600;

  // The shell's statements: the anchor query, then one DELETE per
  // container with its anchor written in, all in one transaction, as the
  // tool sends them.
  const fs::path trim_sql = dir / "trim.sql";
  {
    auto pool = connect_pool_url(DbKind::Sqlite, seed.string());
    // The anchors are taken from the seed, and they hold in every round because b.db starts as a
    // fresh copy of it.
    auto anchors = fetch_rows(*pool,
                              "SELECT zel_id, MAX(timestamp) AS anchor FROM tessorim2_bursting_events WHERE "
                              "server_id = 'localhost' AND timestamp <= " + std::to_string(cut) + " GROUP BY zel_id",
                              {});
    pool->close();
    std::ofstream out(trim_sql);
    // The script runs the anchor query again although the answers are already written into the
    // deletes, so the shell's time includes that query. Without BEGIN and COMMIT, SQLite would
    // commit each of the 2,000 deletes separately.
    out << "SELECT zel_id, MAX(timestamp) AS anchor FROM tessorim2_bursting_events WHERE server_id = 'localhost' "
           "AND timestamp <= " << cut << " GROUP BY zel_id;\nBEGIN;\n";
    for (const auto& row : anchors.value())
      out << "DELETE FROM tessorim2_bursting_events WHERE server_id = 'localhost' AND zel_id = " << row[0].second
          << " AND timestamp < " << row[1].second << ";\n";
    out << "COMMIT;\n";
  }
  auto q = bursting::build_bursting_events_query(DbKind::Sqlite, "localhost", from, to, std::nullopt);
  std::string report = q.value().sql;
  // The same statement with its values written in.
  for (const auto& v : q.value().params) {
    // Each pass fills the first question mark still left, so the parameters must come in
    // placeholder order. Text is quoted without escaping, which works for 'localhost' because it
    // holds neither a quote nor a question mark.
    size_t at = report.find('?');
    report.replace(at, 1, v.kind() == SqlValue::Kind::Text ? "'" + v.as_text() + "'" : std::to_string(v.as_int()));
  }
  const fs::path report_sql = dir / "report.sql";
  std::ofstream(report_sql) << report << ";\n";

  std::vector<double> trim_ours, trim_peer, report_ours, report_peer;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path a = dir / "a.db", b = dir / "b.db";
    // Both copies are renewed each round, since the previous round's trimming removed rows from
    // them.
    fs::copy_file(seed, a, fs::copy_options::overwrite_existing);
    fs::copy_file(seed, b, fs::copy_options::overwrite_existing);
    // Opening and closing the pool is part of the measured time, as the shell's start and its
    // opening of the file are on the other side.
    report_ours.push_back(millis([&] {
      auto pool = connect_pool_url(DbKind::Sqlite, a.string());
      bool ok = pool.ok() && bursting::load_bursting_events(*pool, "localhost", from, to, std::nullopt).ok();
      if (pool.ok()) pool->close();
      return ok;
    }));
    report_peer.push_back(millis(
        [&] { return bench::run_shell("sqlite3 '" + b.string() + "' < '" + report_sql.string() + "' > /dev/null") == 0; }));
    trim_ours.push_back(millis([&] {
      auto pool = connect_pool_url(DbKind::Sqlite, a.string());
      bool ok = pool.ok() && cleanup_bursting_events(*pool, "localhost", cut).ok();
      if (pool.ok()) pool->close();
      return ok;
    }));
    trim_peer.push_back(millis([&] { return bench::run_shell("sqlite3 '" + b.string() + "' < '" + trim_sql.string() + "' > /dev/null") == 0; }));
  }
  fs::remove_all(dir);
  // The ratio divides one median by the other, so a value below 1 means the project's code was
  // faster. The target is only printed and does not change the exit status.
  std::printf("trimming %d containers x %d events: %.1f ms; sqlite3 shell, same deletes in one transaction: %.1f ms; "
              "ratio %.2f (target <= 1.3)\n",
              kContainers, kEvents, bench::median(trim_ours), bench::median(trim_peer), bench::median(trim_ours) / bench::median(trim_peer));
  std::printf("interval report, one-hour window over %d events: %.1f ms; sqlite3 shell, same statement: %.1f ms; "
              "ratio %.2f (target <= 1.3)\n",
              kContainers * kEvents, bench::median(report_ours), bench::median(report_peer),
              bench::median(report_ours) / bench::median(report_peer));
  return 0;
}
