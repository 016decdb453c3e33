// The administrator's fault query (query_account_faults) over 5,000
// containers x 720 periods of history in a SQLite file, and, as the
// yardstick, the sqlite3 shell running the same statement, with the
// server id bound the same way, on the same file in the same run. The
// shell first takes the connection settings the engine's pool reports
// (page cache, temporary store, journal, sync, lock wait), so both run the
// statement under the same settings; a second shell run with the shell's
// own defaults shows what those settings cost SQLite itself. The engine's
// pool stays open between runs, as the daemon's does. Target: at most 1.2
// times the same-settings shell's time; the ratios are printed at the end.
// The statement scans 3.6 million rows, so each run takes seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/schema_sql.hpp"
#include "plugins/notifier/fault_queries.hpp"

extern char** environ;

namespace tessorim {
namespace {

constexpr int64_t kContainers = 5000;
constexpr int64_t kPeriods = 720;
constexpr int64_t kPeriodSecs = 60;
constexpr int64_t kStart = 1700000000;
constexpr int64_t kInterval = kPeriods * kPeriodSecs;
constexpr int64_t kWindowEnd = kStart + kInterval;
constexpr const char* kServer = "bench";
const FaultKindSwitches kKinds{.cpu = true, .io = true, .memory = true, .ep = true};

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / ("tessorim-notifier-bench-" + std::to_string(getpid()));
}

struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} scratch_cleanup;

// The history file, made once: every container has a row in every period,
// with a fault in some of them, so every container qualifies. Rows are
// stored period by period, as the daemon writes them.
const std::filesystem::path& history_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::create_directories(scratch_dir());
    const auto file = scratch_dir() / "history.db";
    auto pool = connect_pool_url(DbKind::Sqlite, file.string());
    if (!pool.ok()) return std::filesystem::path();
    const std::string table = "tessorim2_history";
    bool ok = execute_sql(*pool, schema::create_table_sql(DbKind::Sqlite, table)).ok();
    ok = ok &&
         execute_sql(*pool, "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                                std::to_string(kContainers * kPeriods - 1) +
                                ") INSERT INTO tessorim2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, "
                                "mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, "
                                "lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault) "
                                "SELECT 1000 + n % 5000, " +
                                std::to_string(kStart) +
                                " + (n / 5000) * 60, 'bench', n % 97, 100, n % 7 = 0, "
                                "n % 5, 20, n % 13 = 0, n % 4096, 1048576, 0, 100000 + n % 1000, 262144, n % 11 = 0, "
                                "262144, 50000 + n % 500, 0, 100, n % 30, 0, 1024, n % 200, 0 FROM c")
             .ok();
    for (const auto& index : schema::table_indexes(table))
      ok = ok && execute_sql(*pool, schema::create_index_sql(table, index)).ok();
    pool->close();
    return ok ? file : std::filesystem::path();
  }();
  return path;
}

// "PRAGMA name = value;" lines for the settings an engine connection has.
std::string engine_settings_script(const DbPool& pool) {
  std::string out;
  for (const char* name : {"journal_mode", "synchronous", "cache_size", "busy_timeout", "temp_store"}) {
    auto rows = fetch_rows(pool, std::string("PRAGMA ") + name, {});
    if (!rows.ok() || rows->empty() || rows->front().empty()) return {};
    out += std::string("PRAGMA ") + name + " = " + rows->front().front().second + ";\n";
  }
  return out;
}

std::filesystem::path shell_script(const char* name, const std::string& settings) {
  const auto script = scratch_dir() / name;
  std::ofstream out(script);
  // The settings' own answers ("delete") go to /dev/null with the rows.
  out << settings << ".parameter set ?1 '" << kServer << "'\n"
      << *account_faults_sql(DbKind::Sqlite, kWindowEnd - kInterval, kWindowEnd, 1, kKinds, {}) << ";\n";
  return script;
}

// Runs the shell on the script; false when it cannot be started or fails.
bool run_shell(const std::filesystem::path& script, const std::string& db) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), const_cast<char*>(db.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <typename F>
double seconds_of(F&& f, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
  double ours = 0, shell = 0, shell_defaults = 0;
};
Figures g_figures;

// The three runs take turns in every iteration, so a change in the
// machine's load falls on all of them; each keeps its fastest run.
void BM_QueryAccountFaultsVsShell(benchmark::State& state) {
  const auto& file = history_file();
  auto pool = connect_pool_url(DbKind::Sqlite, file.string());
  if (file.empty() || !pool.ok()) {
    state.SkipWithError("cannot build the history file");
    return;
  }
  const std::string settings = engine_settings_script(*pool);
  if (settings.empty()) {
    state.SkipWithError("cannot read the engine's connection settings");
    return;
  }
  const auto same_settings = shell_script("query_engine_settings.sql", settings);
  const auto defaults = shell_script("query_defaults.sql", "");
  const std::string db = file.string();
  Figures best{1e300, 1e300, 1e300};
  size_t rows = 0;
  for (auto _ : state) {
    bool ok = true;
    const double ours = seconds_of(
        [&] {
          auto got = query_account_faults(*pool, kServer, kInterval, kWindowEnd, 1, kKinds);
          rows = got.ok() ? got.value().size() : 0;
          return got.ok();
        },
        ok);
    bool shell_ok = true, defaults_ok = true;
    const double shell = seconds_of([&] { return run_shell(same_settings, db); }, shell_ok);
    const double plain = seconds_of([&] { return run_shell(defaults, db); }, defaults_ok);
    if (!ok || !shell_ok || !defaults_ok) {
      state.SkipWithError(!ok ? "query_account_faults failed" : "sqlite3 shell missing or failed");
      break;
    }
    best = {std::min(best.ours, ours), std::min(best.shell, shell), std::min(best.shell_defaults, plain)};
  }
  pool->close();
  g_figures = best;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ours_s"] = best.ours;
  state.counters["shell_s"] = best.shell;
  state.counters["shell_defaults_s"] = best.shell_defaults;
}
BENCHMARK(BM_QueryAccountFaultsVsShell)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  const auto& f = tessorim::g_figures;
  if (f.ours > 0 && f.shell > 0 && f.shell < 1e300) {
    std::printf(
        "query_account_faults %.2f s, sqlite3 shell with the engine's settings %.2f s: %.2f (target at most "
        "1.2); shell with its defaults %.2f s: %.2f\n",
        f.ours, f.shell, f.ours / f.shell, f.shell_defaults, f.ours / f.shell_defaults);
  }
  benchmark::Shutdown();
  return 0;
}
