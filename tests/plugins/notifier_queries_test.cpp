// The fault queries over seeded history on every backend: the statement,
// the window and server bounds, the scaling, the exact column names, the
// per-domain decoding, and no statement at all without a kind.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/engine/dialect.hpp"
#include "db/engine/statements.hpp"
#include "plugins/notifier/fault_queries.hpp"
#include "tests/plugins/savers_fixture.hpp"

namespace tessorim {
namespace {

constexpr const char* kServer = "srv";
constexpr int64_t kEnd = 1700003600;
constexpr int64_t kInterval = 3600;
// The window is half open and its first second is 1700003600 - 3600 = 1700000000.
// AccountStatementText spells out both numbers in its expected text, so a change to these
// constants must be made there too.
constexpr int64_t kFrom = kEnd - kInterval;

// Two switches give three sums, because memory covers both mem_fault and memphy_fault.
const FaultKindSwitches kCpuMemory{.cpu = true, .memory = true};

// put looks values up by these names, so a misspelt key in a Values map is dropped without an
// error and its column is stored as 0.
constexpr const char* kUsageColumns[] = {"cpu",     "cpu_limit", "cpu_fault",    "mep",    "mep_limit", "mep_fault",
                                         "io",      "io_limit",  "io_fault",     "mem",    "mem_limit", "mem_fault",
                                         "lmemphy", "memphy",    "memphy_fault", "lnproc", "nproc",     "nproc_fault",
                                         "liops",   "iops",      "iops_fault"};

using Values = std::map<std::string, SqlValue>;

// The helpers insert rows through bound parameters on the backend under test, and the tests read
// them back through the fault queries. Rows that must be left out are seeded beside the ones that
// count, so a lost filter shows up as an extra row or a wrong sum.
class FaultQueries : public testing::SaverBackend {
 protected:
  // One stored row: every usage column 0 unless `values` says otherwise
  // (SqlValue::Null() for NULL).
  void put(const std::string& table, const std::vector<std::pair<std::string, SqlValue>>& keys, const Values& values) {
    std::string columns, marks;
    std::vector<SqlValue> params;
    // PostgreSQL numbers its placeholders from $1. Nothing here increments n, so next_placeholder
    // has to advance it.
    uint32_t n = 1;
    // Extends the names, the placeholders and the parameters together; the three must stay in the
    // same order, since values are bound by position.
    auto add = [&](const std::string& name, SqlValue v) {
      columns += (columns.empty() ? "" : ", ") + name;
      marks += (marks.empty() ? "" : ", ") + next_placeholder(kind(), n);
      params.push_back(std::move(v));
    };
    for (const auto& [name, v] : keys) add(name, v);
    for (const char* c : kUsageColumns) {
      auto it = values.find(c);
      add(c, it == values.end() ? SqlValue::Int(0) : it->second);
    }
    auto done = execute_with(pool(), "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")", params);
    // A fatal failure leaves only this helper. The calling test goes on with the row missing and
    // will probably fail a later check as well.
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  void put_account(int64_t id, int64_t created, const std::string& server, const Values& values) {
    put("tessorim2_history",
        {{"id", SqlValue::Int(id)}, {"created", SqlValue::Int(created)}, {"server_id", SqlValue::Text(server)}},
        values);
  }
  void put_domain(int64_t owner, int64_t domain_id, int64_t created, const std::string& server, const Values& values) {
    put("tessorim2_history_domain",
        {{"owner_uid", SqlValue::Int(owner)},
         {"domain_id", SqlValue::Int(domain_id)},
         {"created", SqlValue::Int(created)},
         {"server_id", SqlValue::Text(server)}},
        values);
  }
  void put_catalogue(int64_t owner, int64_t domain_id, const std::string& server, const std::string& name,
                     const std::string& docroot) {
    uint32_t n = 1;
    std::string marks;
    // Five placeholders for the five columns named below; a new column needs a higher bound here
    // and one more parameter.
    for (int i = 0; i < 5; ++i) marks += (i ? ", " : "") + next_placeholder(kind(), n);
    auto done = execute_with(pool(),
                             "INSERT INTO tessorim2_domain (server_id, owner_uid, domain_id, domain_name, docroot) "
                             "VALUES (" +
                                 marks + ")",
                             {SqlValue::Text(server), SqlValue::Int(owner), SqlValue::Int(domain_id),
                              SqlValue::Text(name), SqlValue::Text(docroot)});
    ASSERT_TRUE(done.ok()) << done.error().display();
  }

  // For CPU and memory together the totals are 8 for 501 (5 + 2 + 1), 10 for 502, 0 for 504 and 4
  // for 505. The expected orders in the tests follow from these.
  void seed_accounts() {
    const auto I = [](int64_t v) { return SqlValue::Int(v); };
    // 501: at the window's first second, it counts; its row at the window
    // end does not.
    put_account(501, kFrom, kServer,
                {{"cpu_fault", I(5)},
                 {"mem_fault", I(2)},
                 {"memphy_fault", I(1)},
                 {"cpu_limit", I(250)},
                 {"io", I(-1536)},
                 {"mem", I(1000)},
                 {"cpu", SqlValue::Null()}});
    // With an inclusive end, 501 would sum to 105 CPU faults and move ahead of 502.
    put_account(501, kEnd, kServer, {{"cpu_fault", I(100)}});
    put_account(502, kFrom + 60, kServer, {{"cpu_fault", I(10)}, {"cpu", I(50)}, {"cpu_limit", I(100)}});
    // Enough faults to qualify, so only the server filter keeps 503 out.
    put_account(503, kFrom + 60, "other", {{"cpu_fault", I(50)}});
    // Has no CPU or memory faults, so it appears only when IO is asked for or the minimum is 0.
    put_account(504, kFrom + 120, kServer, {{"io_fault", I(9)}, {"io_limit", I(4096)}});
    // One fault short of the minimum of 5 that the tests use.
    put_account(505, kFrom + 60, kServer, {{"cpu_fault", I(4)}});
    // The aggregation-period rows of id 0 never count as a container.
    put_account(0, kFrom, kServer, {{"cpu_fault", I(99)}});
  }

  std::vector<AccountFaultRow> accounts(int64_t min, const FaultKindSwitches& kinds,
                                        const std::vector<int64_t>& ids = {}) {
    auto rows = query_account_faults(pool(), kServer, kInterval, kEnd, min, kinds, ids);
    // The message is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(rows.ok()) << rows.error().display();
    return rows.ok() ? rows.value() : std::vector<AccountFaultRow>{};
  }
  // Relies on the id being the first column of a row. An empty row becomes an empty string, so it
  // still shows up in the comparison.
  static std::vector<std::string> ids_of(const std::vector<AccountFaultRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.empty() ? "" : r.front().second);
    return out;
  }
};

TEST_P(FaultQueries, AccountStatementText) {
  const auto sql = account_faults_sql(kind(), kFrom, kEnd, 5, kCpuMemory, {});
  ASSERT_TRUE(sql);
  // The server is the one bound parameter expected here; the window, the minimum and the id list
  // are written into the text as numbers.
  const std::string p = kind() == DbKind::Postgresql ? "$1" : "?";
  // MySQL names the signed integer target of a CAST differently from the other two.
  const std::string integer = kind() == DbKind::Mysql ? "SIGNED" : "INTEGER";
  EXPECT_NE(sql->find("CAST(AVG(cpu) AS " + integer + ") as aCPU"), std::string::npos) << *sql;
  EXPECT_NE(sql->find("FROM tessorim2_history WHERE server_id = " + p +
                      " AND created >= 1700000000 AND created < 1700003600 AND id > 0 GROUP BY id "),
            std::string::npos)
      << *sql;
  // The minimum is tested against each sum on its own and joined with OR. CPU 4 with memory 4
  // would not qualify at 5, although the total is 8.
  EXPECT_NE(sql->find("HAVING (SUM(cpu_fault) >= 5 OR SUM(mem_fault) >= 5 OR SUM(memphy_fault) >= 5)\n         ORDER"),
            std::string::npos)
      << *sql;
  // Rows are ranked by the total over the chosen kinds, unlike the HAVING test, so the limit cuts
  // off the smallest totals.
  EXPECT_TRUE(sql->ends_with("ORDER BY (SUM(cpu_fault) + SUM(mem_fault) + SUM(memphy_fault)) DESC LIMIT 10000"))
      << *sql;
  const auto with_ids = account_faults_sql(kind(), kFrom, kEnd, 5, kCpuMemory, {501, 502});
  EXPECT_NE(with_ids->find(" AND id IN (501,502) GROUP BY id"), std::string::npos) << *with_ids;
  // A negative minimum reaches the statement unchanged, without being raised to 0.
  const auto iops = account_faults_sql(kind(), kFrom, kEnd, -2, {.iops = true}, {});
  EXPECT_TRUE(iops->ends_with("HAVING (SUM(iops_fault) >= -2)\n         ORDER BY (SUM(iops_fault)) DESC LIMIT 10000"))
      << *iops;
  // Fault sums are selected even for kinds that are switched off; the switches shape the HAVING
  // and ORDER BY parts.
  EXPECT_NE(iops->find("SUM(cpu_fault) as CPUf"), std::string::npos);
  // The sums come in the statement's own order, with EP and nproc ahead of IO, and not in the
  // order of the switches.
  const auto all = account_faults_sql(
      kind(), kFrom, kEnd, 1, {.cpu = true, .io = true, .iops = true, .memory = true, .ep = true, .nproc = true}, {});
  EXPECT_NE(all->find("ORDER BY (SUM(cpu_fault) + SUM(mem_fault) + SUM(memphy_fault) + SUM(mep_fault) + "
                      "SUM(nproc_fault) + SUM(io_fault) + SUM(iops_fault)) DESC"),
            std::string::npos)
      << *all;
  // An id list does not stand in for a kind: without one there is no statement to return.
  EXPECT_FALSE(account_faults_sql(kind(), kFrom, kEnd, 5, {}, {501}));
}

TEST_P(FaultQueries, AccountRowsWindowServerAndScaling) {
  seed_accounts();
  const auto rows = accounts(5, kCpuMemory);
  ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"502", "501"}));
  // CPU is divided by 100 (250 gives 2), memory pages are multiplied by 4 (1000 gives 4000) and IO
  // is divided by 1024, cut toward zero (-1536 gives -1). The average over a lone NULL arrives as
  // the text NULL and is not scaled. The comparison also fixes the names and order of the columns.
  const AccountFaultRow expected_501 = {
      {"id", "501"},   {"CPUf", "5"},   {"VMemF", "2"}, {"PMemF", "1"},   {"EPf", "0"},      {"NprocF", "0"},
      {"IOf", "0"},    {"IOPSf", "0"},  {"lCPU", "2"},  {"lVMem", "0"},   {"lPMem", "0"},    {"lEP", "0"},
      {"lNproc", "0"}, {"lIO", "0"},    {"lIOPS", "0"}, {"aCPU", "NULL"}, {"aVMem", "4000"}, {"aPMem", "0"},
      {"aEP", "0"},    {"aNproc", "0"}, {"aIO", "-1"},  {"aIOPS", "0"}};
  EXPECT_EQ(rows[1], expected_501);
  EXPECT_EQ(rows[0][8], (std::pair<std::string, std::string>{"lCPU", "1"}));
  // Integer division again: an average of 50 becomes 0, while the limit of 100 above becomes 1.
  EXPECT_EQ(rows[0][15], (std::pair<std::string, std::string>{"aCPU", "0"}));

  EXPECT_EQ(ids_of(accounts(5, kCpuMemory, {501, 502})), (std::vector<std::string>{"502", "501"}));
  // A list replaces the "id > 0" filter: id 0 is taken when asked for,
  // another server's container never.
  EXPECT_EQ(ids_of(accounts(5, kCpuMemory, {501, 503, 0})), (std::vector<std::string>{"0", "501"}));
  // Every container with rows in the window qualifies at a minimum of 0.
  EXPECT_EQ(ids_of(accounts(0, {.cpu = true})), (std::vector<std::string>{"502", "501", "505", "504"}));
  const auto io = accounts(5, {.io = true});
  ASSERT_EQ(ids_of(io), (std::vector<std::string>{"504"}));
  // 4096 / 1024 = 4.
  EXPECT_EQ(io[0][13], (std::pair<std::string, std::string>{"lIO", "4"}));
}

TEST_P(FaultQueries, DomainRowsDecodedPerOwner) {
  const auto I = [](int64_t v) { return SqlValue::Int(v); };
  put_catalogue(1001, 1, kServer, "shop.example", "/home/u/shop");
  // With an empty name the domain is reported by its docroot.
  put_catalogue(1001, 2, kServer, "", "/home/u/public_html");
  // With neither name nor docroot there is nothing to report the domain by, and its row is
  // dropped.
  put_catalogue(1001, 3, kServer, "", "");
  // Same owner and domain id as the faulting row below but another server, so a lookup that
  // ignored the server would wrongly find this name.
  put_catalogue(1002, 4, "other", "elsewhere.example", "/x");
  // Scaled like the account rows: 250 gives 2, 1000 gives 4000 and 2048 gives 2, while the EP and
  // IOPS limits stay as stored, even a negative one.
  put_domain(1001, 1, kFrom, kServer,
             {{"mem_fault", I(3)},
              {"cpu_limit", I(250)},
              {"mem_limit", I(1000)},
              {"io_limit", I(2048)},
              {"mep_limit", I(20)},
              {"liops", I(-5)}});
  put_domain(1001, 2, kFrom + 60, kServer, {{"cpu_fault", I(7)}});
  // The highest count of owner 1001, so it would head that owner's list if it were not dropped.
  put_domain(1001, 3, kFrom + 60, kServer, {{"cpu_fault", I(9)}});
  // Domain 4 has no catalogue entry on this server.
  put_domain(1002, 4, kFrom + 60, kServer, {{"cpu_fault", I(2)}, {"memphy_fault", I(3)}});
  put_domain(1002, 5, kFrom + 60, "other", {{"cpu_fault", I(50)}});
  put_domain(1002, 6, kEnd, kServer, {{"cpu_fault", I(50)}});
  // Two faults miss the minimum of 3, and the owner then has no entry in the map at all, not an
  // empty list.
  put_domain(1003, 7, kFrom + 60, kServer, {{"cpu_fault", I(2)}});

  auto got = query_domain_faults(pool(), kServer, kInterval, kEnd, 3, kCpuMemory);
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Zero sums and zero limits decode to unset fields, which is why only the CPU count is given.
  DomainFaultRow root{.owner_uid = 1001, .domain = "/home/u/public_html", .faults = {.cpu = 7}, .limits = {}};
  DomainFaultRow shop{.owner_uid = 1001,
                      .domain = "shop.example",
                      .faults = {.vmem = 3},
                      .limits = {.cpu = 2, .vmem = 4000, .ep = 20, .io = 2, .iops = -5}};
  // The missing catalogue entry yields the text NULL as the domain, and the row is kept. Its CPU
  // count of 2 is below the minimum, but the 3 physical memory faults qualify it.
  DomainFaultRow missing{.owner_uid = 1002, .domain = "NULL", .faults = {.cpu = 2, .pmem = 3}, .limits = {}};
  // Within an owner the rows stay in statement order, by falling total: 7 before 3.
  EXPECT_EQ(got.value(), (DomainFaultMap{{1001, {root, shop}}, {1002, {missing}}}));

  const auto sql = domain_faults_sql(kind(), kFrom, kEnd, 3, kCpuMemory);
  EXPECT_NE(sql->find("HAVING (SUM(h.cpu_fault) >= 3 OR SUM(h.mem_fault) >= 3 OR SUM(h.memphy_fault) >= 3) "
                      "ORDER BY h.owner_uid, (SUM(h.cpu_fault) + SUM(h.mem_fault) + SUM(h.memphy_fault)) DESC"),
            std::string::npos)
      << *sql;
  // Nothing follows the ordering, so unlike the account statement this one has no LIMIT.
  EXPECT_TRUE(sql->ends_with(" DESC"));
}

TEST_P(FaultQueries, NoKindRunsNoStatement) {
  // With both tables gone any statement against them would fail, so an empty success below shows
  // that none was run.
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history").ok());
  ASSERT_TRUE(execute_sql(pool(), "DROP TABLE tessorim2_history_domain").ok());
  auto rows = query_account_faults(pool(), kServer, kInterval, kEnd, 1, {}, {501});
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  EXPECT_TRUE(rows.value().empty());
  auto domains = query_domain_faults(pool(), kServer, kInterval, kEnd, 1, {});
  ASSERT_TRUE(domains.ok());
  EXPECT_TRUE(domains.value().empty());
  // With a kind on, the statement runs and its failure is returned.
  auto failed = query_account_faults(pool(), kServer, kInterval, kEnd, 1, {.ep = true});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(query_domain_faults(pool(), kServer, kInterval, kEnd, 1, {.ep = true}).ok());
}

INSTANTIATE_TEST_SUITE_P(AllBackends, FaultQueries,
                         ::testing::Values(DbKind::Sqlite, DbKind::Mysql, DbKind::Postgresql), testing::BackendName());

// Row decoding and scaling where no database can produce the values.
TEST(FaultRowDecoding, ScalingLeavesNonIntegersAndOverflowAlone) {
  // Here 2305843009213693952 is 2^61, and times 4 it would be 2^63, one past the largest int64_t,
  // so it stays as it is. A plus sign is accepted. Fault counts are not scaled, and column names
  // match by exact case.
  AccountFaultRow row = {{"lCPU", "-250"}, {"aCPU", "199"},  {"lVMem", "x"},  {"aPMem", "2305843009213693952"},
                         {"lIO", "1536"},  {"aIO", "+2048"}, {"CPUf", "250"}, {"lcpu", "250"}};
  scale_account_fault_row(row);
  EXPECT_EQ(row, (AccountFaultRow{{"lCPU", "-2"},
                                  {"aCPU", "1"},
                                  {"lVMem", "x"},
                                  {"aPMem", "2305843009213693952"},
                                  {"lIO", "1"},
                                  {"aIO", "2"},
                                  {"CPUf", "250"},
                                  {"lcpu", "250"}}));
}

TEST(FaultRowDecoding, DomainRowsThatAreDropped) {
  // The owner must be an integer and the domain must hold something besides whitespace; a row
  // without the domain column counts as having none.
  EXPECT_FALSE(decode_domain_fault_row({{"owner_uid", "x"}, {"domain", "a"}}));
  EXPECT_FALSE(decode_domain_fault_row({{"owner_uid", "NULL"}, {"domain", "a"}}));
  EXPECT_FALSE(decode_domain_fault_row({{"owner_uid", "1"}, {"domain", " \t "}}));
  EXPECT_FALSE(decode_domain_fault_row({{"owner_uid", "1"}}));
  // A negative owner is accepted and the domain is trimmed. Fault counts of zero, below zero or
  // not numeric are left unset, as is a limit that is not a number, without losing the row.
  const auto kept = decode_domain_fault_row(
      {{"owner_uid", "-1"}, {"domain", "  a.example "}, {"CPUf", "0"}, {"VMemF", "-1"}, {"IOf", "x"}, {"lCPU", "x"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (DomainFaultRow{.owner_uid = -1, .domain = "a.example", .faults = {}, .limits = {}}));
}

}  // namespace
}  // namespace tessorim
