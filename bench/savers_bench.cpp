// One closed aggregation period of 10,000 containers written by DBSaver
// into a SQLite file, and, as the yardstick, the sqlite3 shell running the
// saver's own statements (the server row and the 100-row inserts, values
// written in) in one transaction with the engine's connection settings
// (journal DELETE, synchronous FULL). Target: the saver within 1.5 times
// the shell's time and under 100 ms. With a PostgreSQL server (as
// scripts/bench-hosts runs it), also the routes a period can take into a
// server that twenty hosts share, against today's inserts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "db/migrations/history_rows.hpp"
#include "plugins/savers/db_saver.hpp"
#include "plugins/savers/saver_sql.hpp"

extern char** environ;

namespace tessorim {
namespace {

constexpr uint32_t kContainers = 10000;

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / ("tessorim-savers-bench-" + std::to_string(getpid()));
}

// Removes the scratch folder when the benchmark binary exits.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} scratch_cleanup;

std::filesystem::path scratch(const char* name) {
  auto dir = scratch_dir();
  std::filesystem::create_directories(dir);
  return dir / name;
}

AggregatedZelUsage usage(uint32_t id, int64_t created) {
  AggregatedZelUsage u;
  u.id = id;
  u.created = created;
  u.count = 12;
  u.cpu = id % 97 + 0.5;
  u.cpu_limit = 100;
  u.mep = id % 5;
  u.mep_limit = 20;
  u.io = 1024.4;
  u.io_limit = 1024;
  u.mem = 1e6 + id;
  u.mem_limit = 1 << 30;
  u.lmemphy = 1 << 30;
  u.memphy = 5e5 + id;
  u.lnproc = 100;
  u.nproc = id % 30;
  u.liops = 1024;
  u.iops = id % 50;
  return u;
}

void BM_DbSaverPeriod(benchmark::State& state) {
  const auto db_path = scratch("saver.db");
  std::filesystem::remove(db_path);
  auto pool = connect_pool_url(DbKind::Sqlite, db_path.string());
  if (!pool.ok() || !create_missing_tables(*pool).ok()) {
    state.SkipWithError("cannot open the SQLite database");
    return;
  }
  RebootLockPolicy lock;
  lock.path = scratch("tessorim.lock");
  DbSaver saver(*pool, "bench-server", lock);
  ZelData data;
  data.zel_usage_ready = true;
  data.ZEL_VERSION = 8;
  for (uint32_t id = 0; id < kContainers; ++id) data.zel_usage[id] = usage(id, 1700000000);
  for (auto _ : state) {
    state.PauseTiming();
    (void)execute_sql(*pool, "DELETE FROM tessorim2_history");
    state.ResumeTiming();
    auto done = saver.execute(data);
    if (!done.ok()) state.SkipWithError(done.error().display().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kContainers);
  pool->close();
}
BENCHMARK(BM_DbSaverPeriod)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The statement with each "?" replaced by its value as an SQL literal
// (the saver's texts hold no "?" and no quote).
std::string with_values(const BoundQuery& q) {
  std::string out;
  out.reserve(q.sql.size() + q.params.size() * 8);
  size_t next = 0;
  for (char c : q.sql) {
    if (c != '?' || next >= q.params.size()) {
      out += c;
      continue;
    }
    const SqlValue& v = q.params[next++];
    switch (v.kind()) {
      case SqlValue::Kind::Int: out += std::to_string(v.as_int()); break;
      case SqlValue::Kind::Float: out += std::to_string(v.as_float()); break;
      case SqlValue::Kind::Text: out += "'" + v.as_text() + "'"; break;
      case SqlValue::Kind::Null: out += "NULL"; break;
    }
  }
  return out + ";\n";
}

// Runs `sqlite3 <db>` with the script on standard input; false on failure.
bool run_shell(const std::filesystem::path& db, const std::filesystem::path& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string db_arg = db.string();
  const char* argv[] = {"sqlite3", "-bail", db_arg.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Sqlite3ShellPeriod(benchmark::State& state) {
  const auto db_path = scratch("shell.db");
  const auto empty_path = scratch("shell-empty.db");
  std::filesystem::remove(empty_path);
  {
    auto pool = connect_pool_url(DbKind::Sqlite, empty_path.string());
    if (!pool.ok() || !create_missing_tables(*pool).ok()) {
      state.SkipWithError("cannot create the SQLite database");
      return;
    }
    pool->close();
  }
  const auto script = scratch("period.sql");
  {
    std::ofstream out(script);
    out << "PRAGMA journal_mode = DELETE;\nPRAGMA synchronous = FULL;\nPRAGMA cache_size = -16000;\n"
           "PRAGMA temp_store = MEMORY;\nBEGIN;\n";
    std::vector<HistoryInsertRow> rows;
    rows.reserve(kContainers);
    for (uint32_t id = 0; id < kContainers; ++id) rows.push_back(history_row(usage(id, 1700000000), "bench-server"));
    const auto batch = build_history_batch(DbKind::Sqlite, "bench-server", 8, rows,
                                           history_rows_per_insert(SqlDialect(DbKind::Sqlite)));
    for (const BoundQuery& q : batch) out << with_values(q);
    out << "COMMIT;\n";
  }
  for (auto _ : state) {
    // Each run starts from the same empty database, like the saver's.
    state.PauseTiming();
    std::filesystem::copy_file(empty_path, db_path, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!run_shell(db_path, script)) {
      state.SkipWithError("the sqlite3 shell is missing or failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kContainers);
}
BENCHMARK(BM_Sqlite3ShellPeriod)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// PostgreSQL shared by `hosts` hosts (TESSORIM_TEST_PG_URL, as
// scripts/lib/db-servers.sh starts it; scripts/bench-hosts runs these):
// each host, on a connection of its own, writes a period of kHostRows
// containers with the same ids and `created` as every other host's, all
// at the same moment, as hosts without a write delay do. The iteration's
// time is the hosts' median write; "worst_ms" the slowest write of the
// run. Routes: today's inserts of 1,000 rows, one insert of the whole
// period, and COPY.
constexpr uint32_t kHostRows = 2000;

void BM_PgHostsPeriod(benchmark::State& state, HistoryRoute route, size_t chunk) {
  const char* url = std::getenv("TESSORIM_TEST_PG_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("TESSORIM_TEST_PG_URL is not set: run through scripts/bench-hosts");
    return;
  }
  const auto hosts = static_cast<size_t>(state.range(0));
  std::vector<DbPool> pools;
  for (size_t h = 0; h < hosts; ++h) {
    auto pool = connect_pool_url(DbKind::Postgresql, url);
    if (!pool.ok()) {
      state.SkipWithError(pool.error().display().c_str());
      return;
    }
    pools.push_back(*pool);
  }
  // Each run starts from an empty table.
  if (!execute_sql(pools[0], "DROP TABLE IF EXISTS tessorim2_history").ok() || !create_missing_tables(pools[0]).ok()) {
    state.SkipWithError("cannot create the tables");
    return;
  }
  std::vector<std::vector<HistoryInsertRow>> rows(hosts);
  std::vector<double> all;
  int64_t created = 1700000000;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    created += 300;
    for (size_t h = 0; h < hosts; ++h) {
      const std::string server_id = "bench-host-" + std::to_string(h);
      rows[h].clear();
      for (uint32_t id = 0; id < kHostRows; ++id) rows[h].push_back(history_row(usage(id, created), server_id));
    }
    std::vector<double> ms(hosts, 0);
    std::latch start(static_cast<std::ptrdiff_t>(hosts));
    std::vector<std::thread> threads;
    for (size_t h = 0; h < hosts; ++h)
      threads.emplace_back([&, h] {
        auto session = DbSession::open(pools[h]);
        start.arrive_and_wait();
        const auto t0 = std::chrono::steady_clock::now();
        Status done = session.ok() ? write_history_period(*session, rows[h].front().server_id, 8, rows[h], route, chunk)
                                   : Status(std::move(session).error());
        ms[h] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!done.ok()) failed = true;  // the first failure ends the run
      });
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("a period write failed");
      break;
    }
    all.insert(all.end(), ms.begin(), ms.end());
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(hosts / 2), ms.end());
    state.SetIterationTime(ms[hosts / 2] / 1000.0);
  }
  if (!all.empty()) state.counters["worst_ms"] = *std::max_element(all.begin(), all.end());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hosts * kHostRows));
  for (auto& pool : pools) pool.close();
}
// Registered only beside a PostgreSQL server, so scripts/bench (which
// starts none) runs the SQLite figures alone. Several periods per run, at
// 1 host and at 20, each under a name of its own for the ratios below.
void register_pg_hosts_benchmarks() {
  const char* url = std::getenv("TESSORIM_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return;
  struct Route {
    const char* name;
    HistoryRoute route;
    size_t chunk;
  };
  for (const Route& r : {Route{"inserts_1000", HistoryRoute::Inserts, DbSaver::kRowsPerStatement},
                         Route{"one_insert", HistoryRoute::Inserts, kHostRows},
                         Route{"copy", HistoryRoute::Copy, DbSaver::kRowsPerStatement}})
    for (int hosts : {1, 20})
      benchmark::RegisterBenchmark(
          ("BM_PgHostsPeriod/" + std::string(r.name) + "_hosts" + std::to_string(hosts)).c_str(),
          [r](benchmark::State& state) { BM_PgHostsPeriod(state, r.route, r.chunk); })
          ->Arg(hosts)
          ->Iterations(12)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  tessorim::register_pg_hosts_benchmarks();
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("DBSaver period / sqlite3 shell running the same statements", "BM_DbSaverPeriod",
                  "BM_Sqlite3ShellPeriod", "  target: at most 1.5 (and the period under 100 ms)");
    for (const char* route : {"inserts_1000", "one_insert", "copy"}) {
      const std::string name = std::string("BM_PgHostsPeriod/") + route;
      r.print_ratio(std::string("PostgreSQL ") + route + ", 20 hosts at once / 1 host", name + "_hosts20",
                    name + "_hosts1", "  (the median host's write)");
      if (std::string(route) != "inserts_1000") {
        r.print_ratio(std::string("PostgreSQL ") + route + " / inserts_1000, 1 host", name + "_hosts1",
                      "BM_PgHostsPeriod/inserts_1000_hosts1", "");
        r.print_ratio(std::string("PostgreSQL ") + route + " / inserts_1000, 20 hosts at once", name + "_hosts20",
                      "BM_PgHostsPeriod/inserts_1000_hosts20", "");
      }
    }
  });
}
