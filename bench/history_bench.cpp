// history_show on SQLite against the sqlite3 shell running the same
// statement (server ID written in) on the same file in the same run:
//  - the summary form over one day of 60-second history for 2,000
//    containers (every container's row, hourly window probe included);
//  - the time series of one container over 30 days at a step of 60.
// After the runs it prints both ratios, history_show / shell; target at
// most 1.3 each, from the median of five runs of each. The shell runs
// with the engine's connection settings
// that bear on a read (cache size, temporary store in memory).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "db/engine/db_pool.hpp"
#include "db/history/history_query.hpp"
#include "db/history/history_sql.hpp"
#include "tests/support/history_fixture.hpp"

extern char** environ;

namespace tessorim {
namespace {

using namespace tessorim::history;

constexpr const char* kSummary = "summary, 2000 containers over one day";
constexpr const char* kSeries = "series, one container over 30 days at step 60";

std::filesystem::path scratch_dir() {
  return std::filesystem::temp_directory_path() / ("tessorim-history-bench-" + std::to_string(getpid()));
}

// Removes the scratch folder when the benchmark binary exits.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_dir(), ec);
  }
} scratch_cleanup;

testing::GeneratedHistory day_of_2000() {
  testing::GeneratedHistory g;
  g.containers = 2000;
  g.to = g.from + 86400;
  return g;
}

testing::GeneratedHistory month_of_one() {
  testing::GeneratedHistory g;
  g.containers = 1;
  g.to = g.from + 30 * 86400;
  return g;
}

// One SQLite file holding a generated history, the question asked of it
// and the same statement for the shell; built once per binary run.
struct Case {
  std::filesystem::path file;
  std::filesystem::path statement;
  history::HistoryQuery query;
  std::string error;
};

Case make_case(const char* name, const testing::GeneratedHistory& g, history::HistoryQuery q) {
  Case c;
  c.query = std::move(q);
  std::filesystem::create_directories(scratch_dir());
  c.file = scratch_dir() / (std::string(name) + ".db");
  c.statement = scratch_dir() / (std::string(name) + ".sql");
  auto pool = connect_pool_url(DbKind::Sqlite, c.file.string());
  if (!pool.ok()) {
    c.error = pool.error().display();
    return c;
  }
  if (auto s = testing::write_generated_history(*pool, g); !s.ok()) c.error = s.error().display();
  std::optional<history::X60Window> window;
  if (!c.query.id && !c.query.raw_only) {
    auto w = history::history_time_range(*pool, "tessorim2_history_x60", c.query.server_id, c.query.from, c.query.to);
    if (w.ok()) window = *w;
  }
  pool->close();
  // The shell gets the statement with the server ID written in as a
  // literal; the statement holds no other question mark.
  auto [sql, params] = history::build_history_query(DbKind::Sqlite, c.query, window);
  std::string text;
  for (char ch : sql) text += ch == '?' ? "'" + c.query.server_id + "'" : std::string(1, ch);
  // With the engine's connection settings that bear on a read.
  std::ofstream(c.statement) << "PRAGMA cache_size = -16000;\nPRAGMA temp_store = MEMORY;\n" << text << ";\n";
  return c;
}

const Case& summary_case() {
  static const Case c = [] {
    auto g = day_of_2000();
    history::HistoryQuery q;
    q.server_id = g.server_id;
    q.from = g.from;
    q.to = g.to;
    q.limit = 0;
    return make_case("summary", g, q);
  }();
  return c;
}

const Case& series_case() {
  static const Case c = [] {
    auto g = month_of_one();
    history::HistoryQuery q;
    q.id = g.first_id;
    q.server_id = g.server_id;
    q.from = g.from;
    q.to = g.to;
    q.step = 60;
    q.limit = 0;
    q.raw_only = true;
    return make_case("series", g, q);
  }();
  return c;
}

void run_history_show(benchmark::State& state, const Case& c) {
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  auto pool = connect_pool_url(DbKind::Sqlite, c.file.string());
  if (!pool.ok()) {
    state.SkipWithError("cannot open the fixture");
    return;
  }
  size_t rows = 0;
  for (auto _ : state) {
    auto r = history::history_show(*pool, c.query);
    if (!r.ok()) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    rows = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  pool->close();
}

void run_shell(benchmark::State& state, const Case& c) {
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::string db = c.file.string();
  char* argv[] = {const_cast<char*>("sqlite3"), db.data(), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, c.statement.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("sqlite3 shell not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sqlite3 shell failed");
      break;
    }
  }
}

void BM_HistoryShowSummaryDay(benchmark::State& state) { run_history_show(state, summary_case()); }
void BM_Sqlite3ShellSummaryDay(benchmark::State& state) { run_shell(state, summary_case()); }
void BM_HistoryShowSeriesMonth(benchmark::State& state) { run_history_show(state, series_case()); }
void BM_Sqlite3ShellSeriesMonth(benchmark::State& state) { run_shell(state, series_case()); }

BENCHMARK(BM_HistoryShowSummaryDay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sqlite3ShellSummaryDay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_HistoryShowSeriesMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sqlite3ShellSeriesMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio(std::string("ratio history_show / sqlite3 shell (") + tessorim::kSummary + ")",
                  "BM_HistoryShowSummaryDay", "BM_Sqlite3ShellSummaryDay", "target: <= 1.3");
    r.print_ratio(std::string("ratio history_show / sqlite3 shell (") + tessorim::kSeries + ")",
                  "BM_HistoryShowSeriesMonth", "BM_Sqlite3ShellSeriesMonth", "target: <= 1.3");
  });
}
