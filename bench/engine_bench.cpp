// 10,000 history-shaped rows (24 parameters each) inserted in one batch
// into a new SQLite file, against the same rows inserted by the sqlite3
// shell in one transaction from a generated SQL file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "db/engine/db_pool.hpp"
#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/history_rows.hpp"
#include "db/migrations/schema_sql.hpp"
#include "db/migrations/table_names.hpp"

// Times the insert of one generated row set through the engine and through a spawned sqlite3
// process. Both benchmarks take their rows from make_rows and, in each iteration, a new database
// from fresh_db, so every insert meets an empty table. The engine binds the values as parameters,
// while the shell reads them as literals from a script written once before its loop. Starting the
// shell and opening its database count in its time; the engine's pool is opened while the clock is
// paused.
extern char** environ;

namespace tessorim {
namespace {

constexpr int kRows = 10000;
// Must divide kRows: both loops take full chunks, here 10 statements of 1,000 rows, and a
// remainder would read past the end of the rows. At 24 parameters a row, each engine statement
// binds 24,000, and SQLite caps that number per statement.
constexpr int kRowsPerStatement = 1000;

std::vector<HistoryInsertRow> make_rows() {
  std::vector<HistoryInsertRow> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    r.server_id = "bench-server";
    r.id = 1000 + i;
    r.created = 1700000000;
    r.cpu = i % 100;
    r.cpu_limit = 100;
    r.mep = 3;
    r.mep_limit = 20;
    r.io = i * 7;
    r.io_limit = 1048576;
    r.mem = 123456 + i;
    r.mem_limit = 1 << 30;
    r.memphy = 65536 + i;
    r.lmemphy = 1 << 30;
    r.nproc = 12;
    r.lnproc = 100;
    r.iops = 40;
    r.liops = 1024;
  }
  return rows;
}

// Closes its pool before returning, so the caller or the shell opens a file that no other
// connection holds. An empty path means the database could not be opened.
std::filesystem::path fresh_db(const std::filesystem::path& dir, int n) {
  auto path = dir / ("bench" + std::to_string(n) + ".db");
  std::filesystem::remove(path);
  auto pool = connect_pool_url(DbKind::Sqlite, path.string());
  if (!pool.ok()) return {};
  (void)execute_sql(*pool, schema::create_table_sql(DbKind::Sqlite, "tessorim2_history"));
  pool->close();
  return path;
}

// Both benchmarks get the same folder, as the process ID is the same, and each deletes it when
// done, so they must run one after the other.
std::filesystem::path bench_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("tessorim-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_EngineBatchInsert10k(benchmark::State& state) {
  auto dir = bench_dir();
  auto rows = make_rows();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_db(dir, n++);
    auto pool = connect_pool_url(DbKind::Sqlite, path.string());
    state.ResumeTiming();
    std::vector<BoundQuery> batch;
    for (int i = 0; i < kRows; i += kRowsPerStatement) {
      std::vector<HistoryInsertRow> chunk(rows.begin() + i, rows.begin() + i + kRowsPerStatement);
      batch.push_back(build_history_insert(DbKind::Sqlite, chunk));
    }
    auto r = execute_batch(*pool, batch);
    // The batch's result is compared with the rows of all ten statements together, so a short
    // insert fails too.
    if (!r.ok() || r.value() != static_cast<uint64_t>(kRows)) state.SkipWithError("batch failed");
    state.PauseTiming();
    pool->close();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EngineBatchInsert10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3Shell10k(benchmark::State& state) {
  auto dir = bench_dir();
  auto rows = make_rows();
  auto sql_file = dir / "insert.sql";
  {
    std::ofstream out(sql_file);
    out << "BEGIN;\n";
    for (int i = 0; i < kRows; i += kRowsPerStatement) {
      out << "INSERT INTO tessorim2_history (id, created, server_id, " << schema::kUsageColumns << ") VALUES ";
      for (int k = i; k < i + kRowsPerStatement; ++k) {
        const auto& r = rows[static_cast<size_t>(k)];
        // The values must follow the column order of kUsageColumns; for lmemphy, lnproc and liops
        // the limit comes before the usage.
        out << (k > i ? ", " : "") << "(" << r.id << ", " << r.created << ", '" << r.server_id << "', " << r.cpu
            << ", " << r.cpu_limit << ", " << r.cpu_fault << ", " << r.mep << ", " << r.mep_limit << ", "
            << r.mep_fault << ", " << r.io << ", " << r.io_limit << ", " << r.io_fault << ", " << r.mem << ", "
            << r.mem_limit << ", " << r.mem_fault << ", " << r.lmemphy << ", " << r.memphy << ", " << r.memphy_fault
            << ", " << r.lnproc << ", " << r.nproc << ", " << r.nproc_fault << ", " << r.liops << ", " << r.iops
            << ", " << r.iops_fault << ")";
      }
      out << ";\n";
    }
    out << "COMMIT;\n";
  }
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto path = fresh_db(dir, n++);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The script becomes the child's standard input, from which the shell runs its statements.
    posix_spawn_file_actions_addopen(&actions, 0, sql_file.c_str(), O_RDONLY, 0);
    std::string db = path.string();
    char* argv[] = {const_cast<char*>("sqlite3"), db.data(), nullptr};
    state.ResumeTiming();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("sqlite3 shell not found");
      break;
    }
    int status = 0;
    // The timed part lasts until the shell exits, which includes its commit.
    waitpid(pid, &status, 0);
    state.PauseTiming();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sqlite3 shell failed");
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
// Wall time is needed because the work happens in a child process, which this process's CPU time
// leaves out.
BENCHMARK(BM_Sqlite3Shell10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tessorim

BENCHMARK_MAIN();
