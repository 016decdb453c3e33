// kolvarenix-statistics in process: the command line, the choice checks,
// what a run derives from its options before the first query, and the
// document writer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>

#include "cli/statistics/report_choices.hpp"
#include "cli/statistics/report_cli.hpp"
#include "cli/statistics/report_document.hpp"
#include "cli/statistics/report_settings.hpp"
#include "tests/support/fake_clock.hpp"

namespace tessorim {
namespace {

using namespace statistics;
using Names = std::vector<std::string>;

// Holds everything one in-process parse produces, with the two output streams kept apart. The
// tests can then check that accepted lines print nothing and that errors go to the error stream
// alone.
struct Parse {
  ParsedCli parsed;
  std::string out;
  std::string err;
};

// Runs the real parser on a line given without the program name, which goes in front as argv[0].
// The pointers in argv borrow from the strings in args, so the insertion has to come before they
// are collected, and args must stay unchanged until the parser returns.
Parse parse(std::vector<std::string> args) {
  args.insert(args.begin(), kProgramName);
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Parse p;
  // The array has no null pointer after its last element, so the count alone tells the parser
  // where it ends.
  p.parsed = parse_report_cli(static_cast<int>(argv.size()), argv.data(), out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Each row pairs a line with a check that looks only at the fields the row is about. The loop adds
// what all the rows share: a filled record and nothing on either stream.
TEST(StatisticsCli, AcceptedLinesFillTheRecord) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const Cli&)> check;
  };
  // The first row gives only -j and so pins the default of the other options it checks. A change
  // to a default belongs there.
  const Case cases[] = {
      {{"-j"},
       [](const Cli& c) {
         EXPECT_TRUE(c.json);
         EXPECT_EQ(c.show, Names{"all"});
         EXPECT_EQ(c.time_unit, "1m");
         EXPECT_EQ(c.percentage, 90u);
         EXPECT_EQ(c.threshold, 1u);
         EXPECT_TRUE(c.from.empty() && c.to.empty());
         EXPECT_FALSE(c.limit || c.id || c.period || c.server_id || c.with_domains);
       }},
      {{},
       [](const Cli& c) { EXPECT_FALSE(c.json); }},
      {{"--from", "2024-05-01", "10:00", "--to", "2024-05-02"},
       [](const Cli& c) {
         // The extra parentheses keep the comma inside the braces from being read as a separator
         // between macro arguments. The one-word lists do without them.
         EXPECT_EQ(c.from, (Names{"2024-05-01", "10:00"}));
         EXPECT_EQ(c.to, Names{"2024-05-02"});
       }},
      {{"-f", "a", "-t", "b", "-f", "c"},
       [](const Cli& c) {
         // A repeated --from adds to the words already collected, even with another option in
         // between: a, then -t b, then c gives from = {a, c}.
         EXPECT_EQ(c.from, (Names{"a", "c"}));
         EXPECT_EQ(c.to, Names{"b"});
       }},
      {{"--show", "cpu", "io", "--show", "mysql"}, [](const Cli& c) { EXPECT_EQ(c.show, (Names{"cpu", "io", "mysql"})); }},
      {{"--show", "cpu,io"}, [](const Cli& c) { EXPECT_EQ(c.show, Names{"cpu,io"}); }},
      {{"--server-id", "web1"}, [](const Cli& c) { EXPECT_EQ(c.server_id, "web1"); }},
      {{"--server_id", "web1"}, [](const Cli& c) { EXPECT_EQ(c.server_id, "web1"); }},
      {{"--id=-5", "-j"},
       [](const Cli& c) {
         // The negative id is accepted because it is attached with an equals sign. The same value
         // given as a separate word is a usage error in the next test.
         EXPECT_EQ(c.id, -5);
         EXPECT_TRUE(c.json);
       }},
      {{"--percentage", "150", "--threshold", "0", "--limit", "4294967295"},
       [](const Cli& c) {
         // The parser sets no upper bound of 100 on the percentage and lets a threshold of 0
         // through. The limit here is the largest unsigned 32-bit value; 4294967296 is refused in
         // the next test.
         EXPECT_EQ(c.percentage, 150u);
         EXPECT_EQ(c.threshold, 0u);
         EXPECT_EQ(c.limit, 4294967295u);
       }},
      {{"--id", "9223372036854775807", "-r", "r1", "-o", "CPU", "--time-unit", "dyn", "--domain=-x.example"},
       [](const Cli& c) {
         EXPECT_EQ(c.id, INT64_MAX);
         EXPECT_EQ(c.for_reseller, "r1");
         // Parsing keeps the case as typed. Lower-casing is left to check_choices, and the time
         // unit also stays plain text until read_time_unit reads it.
         EXPECT_EQ(c.order_by, "CPU");
         EXPECT_EQ(c.time_unit, "dyn");
         // A value that begins with a hyphen is taken when attached.
         EXPECT_EQ(c.domain, "-x.example");
       }},
      {{"--with-domains", "--by-usage", "mysql_cpu", "--by-fault", "IO", "--period", "today"},
       [](const Cli& c) {
         EXPECT_TRUE(c.with_domains);
         EXPECT_EQ(c.by_usage, "mysql_cpu");
         EXPECT_EQ(c.by_fault, "IO");
         EXPECT_EQ(c.period, "today");
       }},
  };
  for (const Case& c : cases) {
    Parse p = parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // This must be a fatal check, because the record is dereferenced below. It also means that the
    // first refused line ends the test, leaving the later rows unchecked.
    ASSERT_TRUE(p.parsed.cli) << line << p.err;
    EXPECT_TRUE(p.out.empty() && p.err.empty()) << line;
    c.check(*p.parsed.cli);
  }
}

TEST(StatisticsCli, UsageErrorsEndWithStatus2) {
  // The rows cover numbers out of range or malformed, single-value options and flags given twice,
  // missing values, unknown options and stray words. --server-id and --server_id count as one
  // option, so giving both is a repeat. A detached value starting with a hyphen is refused, though
  // the attached form passes.
  const std::vector<std::vector<std::string>> lines = {
      {"--limit", "-1"},           {"--limit", "4294967296"},        {"--percentage", "abc"},
      {"--period", "1h", "--period", "2h"}, {"--id", "-5"},          {"--id", "0x10"},
      {"--id", "9223372036854775808"},      {"-j", "-j"},            {"--with-domains", "--with-domains"},
      {"--server-id", "a", "--server_id", "b"}, {"--bogus"},         {"-j", "stray"},
      {"--time-unit"},             {"--threshold", "+-1"},           {"--domain", "-x.example"},            {"--by-fault", "cpu", "--by-fault", "io"},
  };
  for (const auto& args : lines) {
    Parse p = parse(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_FALSE(p.parsed.cli) << line;
    EXPECT_EQ(p.parsed.status, 2) << line;
    EXPECT_FALSE(p.err.empty()) << line;
    EXPECT_TRUE(p.out.empty()) << line;
  }
}

TEST(StatisticsCli, HelpListsTheOptionsAndVersionNamesTheProgram) {
  Parse help = parse({"--help"});
  // An empty record does not by itself mean an error: help leaves it empty too, and only the
  // status, 0 here against 2 for usage errors, tells the two apart.
  EXPECT_FALSE(help.parsed.cli);
  EXPECT_EQ(help.parsed.status, 0);
  EXPECT_NE(help.out.find("CLI utility that provides historical information about resource usage"), std::string::npos);
  const char* options[] = {"--json",  "--by-usage", "--percentage", "--by-fault", "--threshold", "--server_id",
                           "--from",  "--to",       "--period",     "--limit",    "--show",      "--order-by",
                           "--id",    "--time-unit", "--for-reseller", "--with-domains", "--domain"};
  // Guards the table itself, so that an option dropped from it by accident is noticed and not
  // silently left unchecked.
  EXPECT_EQ(std::size(options), 17u);
  // The added space makes the match end where the option's name ends, so a longer option with the
  // same beginning cannot stand in for it.
  for (const char* o : options) EXPECT_NE(help.out.find(std::string(o) + " "), std::string::npos) << o;
  // The hyphenated spelling is accepted on the command line but kept out of the help, which shows
  // only --server_id.
  EXPECT_EQ(help.out.find("--server-id"), std::string::npos) << help.out;
  // The search respects case, so these are met by the upper-case value names and not by the
  // lower-case options themselves.
  for (const char* v : {"BY_USAGE", "PERCENTAGE", "SERVER_ID", "FROM", "TIME_UNIT", "FOR_RESELLER", "DOMAIN"})
    EXPECT_NE(help.out.find(v), std::string::npos) << v;

  Parse version = parse({"--version"});
  EXPECT_EQ(version.parsed.status, 0);
  EXPECT_EQ(version.out, "kolvarenix-statistics 3.0.0\n");
}

TEST(StatisticsChoices, WordsAreCheckedIgnoringCase) {
  EXPECT_EQ(validate_choice("CPU", "--order-by", order_by_choices()), std::nullopt);
  EXPECT_EQ(validate_choice("Any_Faults", "--order-by", order_by_choices()), std::nullopt);
  // The message quotes the word as typed, not lower-cased, and lists the choices in a fixed order,
  // so reordering them changes the text. The word also shows that merely starting with a valid
  // choice is not enough.
  EXPECT_EQ(validate_choice("Cpux", "--order-by", order_by_choices()),
            "\"Cpux\" is an invalid --order-by; must be one of: any_faults, cpu, mysql_cpu, io, mysql_io, iops, ep, "
            "nproc, pmem, vmem, cpu_faults, io_faults, iops_faults, ep_faults, nproc_faults, pmem_faults, vmem_faults");
  // The fault list has its own words: it says any where --order-by says any_faults, and it has no
  // mysql entries.
  EXPECT_EQ(validate_choice("mem", "--by-fault", by_fault_choices()),
            "\"mem\" is an invalid --by-fault; must be one of: any, cpu, io, iops, ep, nproc, pmem, vmem");
  EXPECT_EQ(validate_choice("cpu_faults", "--by-usage", by_usage_choices()),
            "\"cpu_faults\" is an invalid --by-usage; must be one of: cpu, mysql_cpu, io, mysql_io, iops, ep, nproc, "
            "pmem, vmem");
  // Lower-casing is Unicode's, and a word only matches whole.
  EXPECT_EQ(lower_text("CPÜ\xC3\x89X"), "cpü\xC3\xA9x");
  // The byte 0xFF is not valid UTF-8. It passes through unchanged while the letters on both sides
  // are still lower-cased. The Z also ends the hex escape, which would swallow a following hex
  // digit.
  EXPECT_EQ(lower_text("A\xFFZ"), "a\xFFz");
  EXPECT_NE(validate_choice("cpu ", "--by-fault", by_fault_choices()), std::nullopt);

  // The three are checked in the order --by-fault, --by-usage, --order-by,
  // and lower-cased once they pass.
  Cli cli;
  // Both words are wrong at once, so the error that comes back shows which option is checked
  // first. Seven characters cover the quoted word and the space after it.
  cli.by_fault = "bad1";
  cli.by_usage = "bad2";
  EXPECT_EQ(check_choices(cli).error().message().substr(0, 7), "\"bad1\" ");
  // Repairing only --by-fault lets the next call get as far as --by-usage, which is still wrong.
  cli.by_fault = "IO";
  EXPECT_EQ(check_choices(cli).error().message().substr(0, 7), "\"bad2\" ");
  cli.by_usage = "MySQL_CPU";
  cli.order_by = "NPROC_Faults";
  // The check rewrites the record in place, so the expectations below read the same object that
  // was passed in.
  ASSERT_TRUE(check_choices(cli).ok());
  EXPECT_EQ(cli.by_fault, "io");
  EXPECT_EQ(cli.by_usage, "mysql_cpu");
  EXPECT_EQ(cli.order_by, "nproc_faults");
}

TEST(StatisticsTimeUnit, DynamicIsExactAndZeroIsRefused) {
  EXPECT_EQ(read_time_unit("dynamic").value(), (TimeUnit{true, 0}));
  EXPECT_EQ(read_time_unit("dyn").value(), (TimeUnit{true, 0}));
  // One hour and thirty minutes make 3600 + 1800 = 5400 seconds. The flag in front is false
  // because the width is fixed; the dynamic units carry true and a width of 0.
  EXPECT_EQ(read_time_unit("1h30m").value(), (TimeUnit{false, 5400}));
  EXPECT_EQ(read_time_unit("60").value(), (TimeUnit{false, 3600}));  // a bare number counts minutes
  // Unlike the choice words, the dynamic words must match in exact case. Zero widths, empty text,
  // unknown suffixes and trailing blanks are refused as well, and the message repeats the input
  // untouched.
  for (const char* bad : {"Dynamic", "DYN", "0m", "0", "", "5x", "1h "}) {
    auto r = read_time_unit(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), std::string("Invalid --time-unit value: ") + bad);
  }
}

// ---- what a run derives from its options ----

class StatisticsSettings : public ::testing::Test {
 protected:
  // Dates on the command line carry no zone, so the zone is pinned to UTC to make them convert to
  // the same epoch seconds on every machine. The old value is copied first because setenv may
  // invalidate the pointer from getenv, and tzset makes the C library take up the change.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores the process-wide zone so that tests run later in this process are not affected. A
  // variable that was not set before is removed, which is different from setting it to an empty
  // string.
  void TearDown() override {
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Empty when TZ was not set at all, as opposed to set to an empty string.
  std::optional<std::string> saved_tz_;
};

constexpr int64_t kNow = 1717243200;  // 2024-06-01 12:00 UTC
constexpr int64_t kMay1At10 = 1714557600;  // 2024-05-01 10:00 UTC

// Takes each row through the steps in order: parse, choice check, scope, columns, ordering and
// limits, time range and finally the step, which depends on the range. The panel and the uid
// lookup are replaced by small local tables.
TEST_F(StatisticsSettings, EdgeCasesOfScopeColumnsOrderLimitsRangeAndStep) {
  // Reseller r1 has the users u1, u2 and ghost (who has no system account).
  const cli::ResellerUsersLookup panel = [](std::string_view r) -> HelperResult<Names> {
    // Every reseller other than r1 gets an error, which is how the row with "-r other" meets a
    // failing panel.
    if (r == "r1") return Names{"u1", "u2", "ghost"};
    return HelperError{"no such reseller"};
  };
  // The user ghost is missing on purpose, so one of r1's users has no uid. The transparent
  // comparator lets find take a string_view without building a string.
  const std::map<std::string, uint32_t, std::less<>> system_users = {{"u1", 1001}, {"u2", 1002}, {"r1", 900}};
  const UidLookup uid_of = [&](std::string_view name) -> Result<uint32_t> {
    auto it = system_users.find(name);
    if (it == system_users.end()) return CoreError::user_not_found(std::string(name));
    return it->second;
  };
  // The uids of u1 and u2, then r1's own uid 900, then its container id, 900 + 1000000000. The
  // user ghost is left out without failing the whole list.
  const std::vector<uint64_t> r1_ids = {1001, 1002, 900, 1000000900};

  // The rows fill these fields by position, so a field that is added or moved has to be matched in
  // every row.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t uid;  // the caller's real uid
    ReportScope scope;
    Names columns;
    std::optional<std::string> alias;
    bool vex_order;
    std::optional<std::string> usage_column;
    bool vex_usage;
    // Without --limit all three are 0. A limit of 7 normally gives 7, 0, 7; under a mysql order a
    // limit of 5 gives 0, 5, 5, so the query itself is not cut before that ordering is applied.
    uint32_t query_limit, vex_limit, entry_limit;
    cli::TimeRange range;
    int64_t step;
  };
  // What the default --show of "all" expands to. Mixed with other words it is not expanded: "CPU,
  // ,io" and "cpu,ALL" give cpu, io, cpu, all, with the blank piece dropped and the duplicate
  // kept.
  const Names all = {"cpu", "ep", "vmem", "pmem", "nproc", "io", "iops", "mysql"};
  // An unknown reseller must give an empty id list, never the scope of all users. For ordering,
  // --order-by beats --by-fault: NPROC with io gives anproc, while IO alone gives iof. For the
  // step, 400 days are 34560000 seconds: one minute is widened to 346 seconds, which makes just
  // under 100000 steps, while one hour is already wide enough and stays 3600.
  const Case cases[] = {
      {"defaults", {}, 0, AllScope{}, all, {}, false, {}, false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"root --id", {"--id", "42", "--limit", "7"}, 0, SingleScope{42}, all, {}, false, {}, false, 7, 0, 7,
       {kNow - 600, kNow}, 60},
      {"an ordinary caller sees only itself", {"--id", "42", "-r", "r1"}, 1005, SingleScope{1005}, all, {}, false, {},
       false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"reseller ids", {"-r", "r1"}, 0, IdsScope{r1_ids}, all, {}, false, {}, false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"reseller's container", {"-r", "r1", "--id", "1000000900"}, 0, SingleScope{1000000900}, all, {}, false, {},
       false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"not the reseller's", {"-r", "r1", "--id", "1234"}, 0,
       DeniedScope{"Permission denied. User with id 1234 does not belong reseller `r1`"}, all, {}, false, {}, false, 0,
       0, 0, {kNow - 600, kNow}, 60},
      {"a failing panel and an unknown reseller give no ids", {"-r", "other"}, 0, IdsScope{{}}, all, {}, false, {}, false, 0, 0,
       0, {kNow - 600, kNow}, 60},
      {"show pieces", {"--show", "CPU, ,io", "--show", "cpu,ALL", "--order-by", "cpu_faults"}, 0, AllScope{},
       {"cpu", "io", "cpu", "all"}, "cpuf", false, {}, false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"order by a figure", {"--order-by", "NPROC", "--by-fault", "io"}, 0, AllScope{}, all, "anproc", false, {}, false,
       0, 0, 0, {kNow - 600, kNow}, 60},
      {"by-fault without order", {"--by-fault", "IO", "--by-usage", "pmem"}, 0, AllScope{}, all, "iof", false, "pmem",
       false, 0, 0, 0, {kNow - 600, kNow}, 60},
      {"by-fault any", {"--by-fault", "any", "--order-by", "any_faults"}, 0, AllScope{}, all, "anyf", false, {}, false,
       0, 0, 0, {kNow - 600, kNow}, 60},
      {"mysql order moves the limit", {"--order-by", "mysql_cpu", "--limit", "5", "--by-usage", "mysql_io"}, 0,
       AllScope{}, all, {}, true, {}, true, 0, 5, 5, {kNow - 600, kNow}, 60},
      {"dynamic over 2d", {"--time-unit", "dynamic", "--period", "2d"}, 0, AllScope{}, all, {}, false, {}, false, 0, 0,
       0, {kNow - 172800, kNow}, 1800},
      {"dynamic over 1h", {"--time-unit", "dyn", "--period", "1h"}, 0, AllScope{}, all, {}, false, {}, false, 0, 0, 0,
       {kNow - 3600, kNow}, 60},
      {"dynamic over 31d", {"--time-unit", "dynamic", "--period", "31d"}, 0, AllScope{}, all, {}, false, {}, false, 0,
       0, 0, {kNow - 31 * 86400, kNow}, 86400},
      {"1m over 400d is floored", {"--period", "400d"}, 0, AllScope{}, all, {}, false, {}, false, 0, 0, 0,
       {kNow - 400 * 86400, kNow}, 346},
      {"1h over 400d keeps its width", {"--time-unit", "1h", "--period", "400d"}, 0, AllScope{}, all, {}, false, {},
       false, 0, 0, 0, {kNow - 400 * 86400, kNow}, 3600},
      {"--period wins over --from", {"--from", "2024-05-01", "10:00", "--period", "1h"}, 0, AllScope{}, all, {}, false,
       {}, false, 0, 0, 0, {kNow - 3600, kNow}, 60},
      {"--from alone runs to now", {"--from", "2024-05-01", "10:00"}, 0, AllScope{}, all, {}, false, {}, false, 0, 0, 0,
       {kMay1At10, kNow}, 60},
      {"--to alone takes ten minutes", {"-t", "2024-05-01", "10:00"}, 0, AllScope{}, all, {}, false, {}, false, 0, 0,
       0, {kMay1At10 - 600, kMay1At10}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parse p = parse(c.args);
    ASSERT_TRUE(p.parsed.cli) << p.err;
    // A copy is taken because the choice check changes the record. It has to run before the
    // ordering is derived, so that words such as NPROC arrive there in lower case.
    Cli cli = *p.parsed.cli;
    ASSERT_TRUE(check_choices(cli).ok());
    // The false selects the ordinary container offset; the big-uid offset is covered in the next
    // test.
    EXPECT_EQ(decide_scope(cli, c.uid, false, panel, uid_of), c.scope);
    EXPECT_EQ(report_columns(cli.show), c.columns);
    const OrderSettings order = order_settings(cli);
    EXPECT_EQ(order.order_alias, c.alias);
    EXPECT_EQ(order.vex_order, c.vex_order);
    EXPECT_EQ(order.usage_column, c.usage_column);
    EXPECT_EQ(order.vex_usage, c.vex_usage);
    EXPECT_EQ(order.query_limit, c.query_limit);
    EXPECT_EQ(order.vex_limit, c.vex_limit);
    EXPECT_EQ(order.entry_limit, c.entry_limit);
    // A clock fixed at kNow makes the ranges that end now exact, such as the default of the last
    // 600 seconds.
    testing::FakeClock clock(kNow);
    auto range = report_range(cli, clock);
    ASSERT_TRUE(range.ok()) << range.error().message();
    EXPECT_EQ(range.value(), c.range);
    EXPECT_EQ(report_step(read_time_unit(cli.time_unit).value(), range.value()), c.step);
  }
}

TEST_F(StatisticsSettings, RangeErrorsAndBigUidContainers) {
  testing::FakeClock clock(kNow);
  Cli cli;
  // Ten o'clock is 1714557600 and nine o'clock is 3600 seconds less, so the range runs backwards.
  // The message shows both as epoch seconds, not as the text typed.
  cli.from = {"2024-05-01", "10:00"};
  cli.to = {"2024-05-01", "09:00"};
  EXPECT_EQ(report_range(cli, clock).error().message(), "--from (1714557600) must be before --to (1714554000)");
  cli.to = {"tomorrow"};
  EXPECT_EQ(report_range(cli, clock).error().message(), "Cannot parse datetime: tomorrow. Expected YYYY-MM-DD [HH:MM]");

  // Root's own reseller container is 4294967295; with big uids the offset is 2147483647.
  const UidLookup uid_of = [](std::string_view name) -> Result<uint32_t> {
    if (name == "root") return 0u;
    if (name == "big") return 5u;
    return CoreError::user_not_found(std::string(name));
  };
  // The panel succeeds but names no users, so the expected lists hold just the reseller's own uid
  // and its container id.
  const cli::ResellerUsersLookup none = [](std::string_view) -> HelperResult<Names> { return Names{}; };
  Cli r;
  r.for_reseller = "root";
  EXPECT_EQ(decide_scope(r, 0, false, none, uid_of), (ReportScope{IdsScope{{0, 4294967295u}}}));
  r.for_reseller = "big";
  // With big uids the container of uid 5 is 5 + 2147483647 = 2147483652, which still fits in 32
  // unsigned bits.
  EXPECT_EQ(decide_scope(r, 0, true, none, uid_of), (ReportScope{IdsScope{{5, 2147483652u}}}));
  r.id = -1;
  // The id -1 is not one of big's two ids, so the request is denied although the caller is root.
  // Only the kind of scope is checked here, not its message.
  EXPECT_TRUE(std::holds_alternative<DeniedScope>(decide_scope(r, 0, true, none, uid_of)));
}

// ---- the document ----

TEST(StatisticsDocument, KeysInOrderAndOnlyWhenPresent) {
  ReportDocument doc;
  doc.result = "success";
  doc.timestamp = -5;
  // Each entry is JSON text already and is placed in the array as it stands, which is why 100.0
  // keeps its decimal.
  doc.users = std::vector<std::string>{R"({"domain":"x","id":7,"username":"a"})", R"({"usage":{"cpu":{"zel":100.0}}})"};
  // A list that is present but empty is written as [], whereas one never set leaves its key out
  // altogether.
  doc.resellers.emplace();
  // The placeholder in the warning is not filled in by the writer; its value travels separately in
  // the context. The context comes out in key order, command before util, whatever order it was
  // given in.
  doc.set_vexctl(VexctlStatus{"error", "%(util)s down \"now\"",
                              std::map<std::string, std::string>{{"util", "MySQL vexator"}, {"command", "c\n"}}});
  EXPECT_EQ(write_report_json(doc).value(),
            R"({"result":"success","timestamp":-5,"users":[{"domain":"x","id":7,"username":"a"},)"
            R"({"usage":{"cpu":{"zel":100.0}}}],"resellers":[],"mySqlVex":"error","warning":"%(util)s down \"now\"",)"
            R"("context":{"command":"c\n","util":"MySQL vexator"}})");

  // With no vexctl status set, the document still carries mySqlVex, as "disabled", and the
  // untouched timestamp is written as 0.
  ReportDocument series;
  series.result = "success";
  series.user = std::vector<std::string>{};
  EXPECT_EQ(write_report_json(series).value(), R"({"result":"success","timestamp":0,"user":[],"mySqlVex":"disabled"})");

  EXPECT_EQ(message_document("Permission denied", 1700000000, VexctlStatus{}).value(),
            R"({"result":"Permission denied","timestamp":1700000000,"mySqlVex":"disabled"})");
  // An empty warning and context are left out, so a working status adds only the one word.
  EXPECT_EQ(message_document("x", 1, VexctlStatus{"enabled", {}, {}}).value(),
            R"({"result":"x","timestamp":1,"mySqlVex":"enabled"})");
}

TEST(StatisticsDocument, TextThatIsNotUtf8) {
  // A message quoting the caller's bytes still reaches the caller, with
  // replacement characters; so does a failure document's text.
  auto quoted = message_document("No domain matching '\xff'", 1, VexctlStatus{});
  ASSERT_TRUE(quoted.ok());
  // The bytes EF BF BD are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(quoted.value(), "{\"result\":\"No domain matching '\xEF\xBF\xBD'\",\"timestamp\":1,\"mySqlVex\":\"disabled\"}");
  // Each of the two bad bytes becomes a replacement character of its own. The text is compared
  // directly, with no result to unwrap as there is for message_document.
  EXPECT_EQ(failure_document("Database error: \xff\xfe bad", 9, VexctlStatus{}),
            "{\"result\":\"Database error: \xEF\xBF\xBD\xEF\xBF\xBD bad\",\"timestamp\":9,\"mySqlVex\":\"disabled\"}");
  // The byte 0xC3 opens a two-byte sequence that is then cut off, so it becomes one replacement
  // character. Context values are cleaned in the same way as the message.
  EXPECT_EQ(failure_document("Failed to load config", 9,
                             VexctlStatus{"error", kVexctlErrorWarning,
                                          std::map<std::string, std::string>{{"output", "\xc3"}}}),
            "{\"result\":\"Failed to load config\",\"timestamp\":9,\"mySqlVex\":\"error\",\"warning\":\"vexctl error: "
            "%(output)s\",\"context\":{\"output\":\"\xEF\xBF\xBD\"}}");
}

}  // namespace
}  // namespace tessorim
