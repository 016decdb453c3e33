// The server ID change of zel-create-db on an SQLite database holding
// 1,000,000 history rows, against the sqlite3 shell running the same
// UPDATE statements in one transaction on a copy of the same file. Each
// side works on a fresh copy per round; the figure printed is the ratio
// of the median times.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/shell_runs.hpp"
#include "cli/create_db/server_id_store.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/runner.hpp"

namespace fs = std::filesystem;
using namespace tessorim;

namespace {

constexpr int kRows = 1000000;
constexpr int kRounds = 3;

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tessorim-cdb-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path seed = dir / "seed.db";
  {
    auto pool = connect_pool_url(DbKind::Sqlite, seed.string());
    MigrationOptions o;
    o.server_id = [] { return Result<std::string>(std::string("old")); };
    if (!pool.ok() || !run_migrations(*pool, o).ok()) {
      std::fprintf(stderr, "cannot create the schema\n");
      return 1;
    }
    pool->close();
  }
  // 2,000 containers over 500 periods, written by the shell in one go.
  std::string fill = "sqlite3 '" + seed.string() +
                     "' \"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kRows - 1) +
                     ") INSERT INTO tessorim2_history (id, created, server_id, cpu, cpu_limit, io, mem) "
                     "SELECT 1000 + i % 2000, 1700000000 + (i / 2000) * 60, 'old', i % 100, 100, i, i FROM n;\"";
  if (bench::run_shell(fill) != 0) {
    std::fprintf(stderr, "sqlite3 shell not found or failed\n");
    return 1;
  }

  const fs::path sql = dir / "update.sql";
  {
    std::ofstream out(sql);
    out << "BEGIN;\n";
    for (auto table : create_db::server_id_tables())
      out << "UPDATE " << table << " SET server_id = 'new' WHERE server_id = 'old';\n";
    out << "COMMIT;\n";
  }

  std::vector<double> ours, peer;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path a = dir / "a.db", b = dir / "b.db";
    fs::copy_file(seed, a, fs::copy_options::overwrite_existing);
    fs::copy_file(seed, b, fs::copy_options::overwrite_existing);

    auto t0 = std::chrono::steady_clock::now();
    auto pool = connect_pool_url(DbKind::Sqlite, a.string());
    bool ok = pool.ok() && create_db::rewrite_server_id(*pool, "old", "new").ok();
    if (pool.ok()) pool->close();
    auto t1 = std::chrono::steady_clock::now();
    int rc = bench::run_shell("sqlite3 '" + b.string() + "' < '" + sql.string() + "'");
    auto t2 = std::chrono::steady_clock::now();
    if (!ok || rc != 0) {
      std::fprintf(stderr, "round %d failed\n", round);
      return 1;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  fs::remove_all(dir);
  double m_ours = bench::median(ours), m_peer = bench::median(peer);
  std::printf("server ID change, %d history rows: %.1f ms; sqlite3 shell, same UPDATEs in one transaction: %.1f ms; "
              "ratio %.2f (target <= 1.2)\n",
              kRows, m_ours, m_peer, m_ours / m_peer);
  return 0;
}
