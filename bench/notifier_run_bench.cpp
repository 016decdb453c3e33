// One notifier run with 1,000 faulting customers (SQLite history, the
// control-panel helper stand-in, the aiosmtpd stand-in).
// 1. How long the run takes. The yardstick, in the same run: the same
//    1,000 messages sent by Python's smtplib, one connection each, plus the
//    same helper questions asked by a shell loop. The counter "ratio" is
//    our time over the yardstick's; target: at most 1.3.
// 2. How long the daemon's tick is held by such a run: the daemon's
//    notifier only hands the run over. The peer, in the same run: the same
//    run done inline, as the tick would wait for it. Target: the hand-off
//    under 5 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/host_paths.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/statements.hpp"
#include "db/migrations/create_tables.hpp"
#include "plugins/helpers/helper_runner.hpp"
#include "plugins/notifier/notifier_worker.hpp"
#include "plugins/notifier/stats_notifier.hpp"
#include "tests/support/smtp_peer.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;
constexpr int kCustomers = 1000;

// Each line of the listing holds the path of a JSON envelope, a tab and the path of the message
// bytes. All mails are loaded before the clock starts, so reading files and parsing JSON are not
// counted.
constexpr const char* kSmtplib = R"(
import json, smtplib, sys, time
port, listing = int(sys.argv[1]), sys.argv[2]
mails = []
for line in open(listing):
    env, eml = line.rstrip("\n").split("\t")
    e = json.load(open(env))
    mails.append((e["mail_from"], e["rcpt_tos"], open(eml, "rb").read()))
start = time.perf_counter()
for sender, rcpts, data in mails:
    s = smtplib.SMTP("127.0.0.1", port)
    s.sendmail(sender, rcpts, data)
    s.quit()
print(time.perf_counter() - start)
)";

// Parent directories are made first, since opening a stream creates only the file itself. An
// existing file is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Makes one shell word out of any text. Within single quotes only the quote itself is special, so
// it becomes: close, escaped quote, reopen. For example, it's turns into 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The simulated host: helpers, fixtures of 1,000 users, templates, the
// plugin settings folder and a history with one faulting row each.
struct BenchHost {
  // Stays empty until mkdtemp has succeeded; the destructor relies on that to know whether there
  // is a tree to remove.
  fs::path root;
  // Turns true only with the last setup step, the history insert. An early return from the
  // constructor leaves it false, so callers must check it before using the pool.
  bool ok = false;
  std::optional<DbPool> pool;

  BenchHost() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tessorim-notifier-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root = tmpl;
    ::setenv("TESSORIM_ROOT", root.c_str(), 1);
    auto installed = ProcessHelperRunner().run(std::string(TESSORIM_BENCH_BUILD_DIR) + "/testing/helpers/install-fake-helpers",
                                               {root.string()}, 30);
    // Two failures are told apart here: the installer did not run to a result, or it ran and
    // reported an unsuccessful status.
    if (!installed.ok() || !installed->status.success()) return;
    // The uids run from 2000 to 2999 and must match the ids of the history rows inserted below, so
    // that each faulting row has a user with an address of its own.
    nlohmann::json users = nlohmann::json::array();
    for (int i = 0; i < kCustomers; ++i)
      users.push_back({{"uid", 2000 + i}, {"username", "u" + std::to_string(i)},
                       {"email", "u" + std::to_string(i) + "@bench.example"},
                       {"domain", "d" + std::to_string(i) + ".example"}, {"locale", "en_US"}, {"reseller", ""},
                       {"display_name", ""}});
    const fs::path cp = root / "var/lib/fakehelpers/cpapi";
    write(cp / "user-info-sys.json", nlohmann::json{{"users", users}, {"unresolved", nlohmann::json::array()}}.dump());
    // The fixtures are JSON documents, so "no resellers" is an empty array and "no login URL" is a
    // quoted empty string, not an empty file.
    write(cp / "resellers.json", "[]");
    write(cp / "login-url.json", "\"\"");
    fs::create_directories(root / "usr/share/zel");
    fs::copy(fs::path(TESSORIM_BENCH_SOURCE_DIR) / "data/emails", root / "usr/share/zel/emails",
             fs::copy_options::recursive);
    fs::create_directories(root / "etc/sysconfig/tessorim.config/resellers.d");
    fs::create_directories(root / "var/zel");
    ::setenv("TESSORIM_PLUGIN_CONFIG_DIR", (root / "etc/sysconfig/tessorim.config").c_str(), 1);
    auto opened = connect_pool_url(DbKind::Sqlite, (root / "history.db").string());
    if (!opened.ok()) return;
    pool.emplace(std::move(*opened));
    if (!create_missing_tables(*pool).ok()) return;
    const int64_t created = real_clock().unix_now() - 60;
    // The recursive query counts n from 0 to 999 and yields one row per customer. Only the CPU
    // column has faults, 3 + n % 5, so from 3 to 7 and never zero; n = 7 gives id 2007 with 5
    // faults.
    ok = execute_sql(*pool, "WITH RECURSIVE c(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM c WHERE n < " +
                                std::to_string(kCustomers - 1) +
                                ") INSERT INTO tessorim2_history (id, created, server_id, cpu, cpu_limit, cpu_fault, "
                                "mep, mep_limit, mep_fault, io, io_limit, io_fault, mem, mem_limit, mem_fault, "
                                "lmemphy, memphy, memphy_fault, lnproc, nproc, nproc_fault, liops, iops, iops_fault) "
                                "SELECT 2000 + n, " +
                                std::to_string(created) +
                                ", 'bench', 5000, 10000, 3 + n % 5, 2, 20, 0, 100, 1024, 0, 1000, 262144, 0, "
                                "262144, 1000, 0, 100, 10, 0, 1024, 10, 0 FROM c")
             .ok();
  }
  // The pool is closed before the directory holding its database file is deleted. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~BenchHost() {
    if (pool) pool->close();
    ::unsetenv("TESSORIM_PLUGIN_CONFIG_DIR");
    ::unsetenv("TESSORIM_ROOT");
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// The same helper questions our run asked (its calls.log), one shell
// command each.
double shell_helper_seconds(const BenchHost& host) {
  // The log must still be the one from the run just measured, so this has to be called before the
  // next iteration deletes it.
  const fs::path log = host.root / "var/lib/fakehelpers/calls.log";
  const fs::path script = host.root / "questions.sh";
  std::ofstream out(script);
  const std::string cpapi = paths::host_path(paths::kCpapiHelper).string();
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // With exceptions switched off, a line that is not valid JSON gives a discarded value, which
    // is no array and is skipped like the calls to other helpers.
    auto call = nlohmann::json::parse(line, nullptr, false);
    if (!call.is_array() || call.empty() || call[0] != "cpapi") continue;
    out << quoted(cpapi);
    // Element 0 names the helper and has already been checked, so the arguments start at 1. Each
    // of them must be a JSON string, or get throws.
    for (size_t i = 1; i < call.size(); ++i) out << " " << quoted(call[i].get<std::string>());
    out << " >/dev/null\n";
  }
  // Closing flushes the script; without it, sh could read a file that is cut short.
  out.close();
  const auto start = std::chrono::steady_clock::now();
  const int rc = std::system(("sh " + quoted(script.string())).c_str());
  return rc == 0 ? seconds_since(start) : -1;
}

// Replays the mails the peer stored during our run, with their own senders and recipients. The
// replay goes to the same peer and adds to its messages, so the list is copied to the listing file
// before anything is sent.
double smtplib_seconds(const BenchHost& host, const testing::SmtpPeer& peer, size_t count) {
  const fs::path listing = host.root / "mails.txt";
  std::ofstream out(listing);
  const auto stored = peer.messages();
  for (size_t i = 0; i < count && i < stored.size(); ++i) {
    const std::string eml = stored[i].file.string();
    // Dropping the last four characters removes the .eml ending, so the envelope of a/7.eml is
    // looked up as a/7.json.
    out << eml.substr(0, eml.size() - 4) << ".json\t" << eml << "\n";
  }
  out.close();
  const fs::path script = host.root / "smtplib_send.py";
  std::ofstream(script) << kSmtplib;
  double secs = -1;
  const std::string cmd = "/usr/bin/python3 " + quoted(script.string()) + " " + std::to_string(peer.port()) + " " +
                          quoted(listing.string());
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
    ::pclose(p);
  }
  return secs;
}

// Only customer mails and CPU faults are switched on, which matches the history rows, where CPU is
// the sole resource with faults.
Config bench_config() {
  Config config;
  config.raw = {{"notify_customer", "Y"}, {"notify_cpu", "Y"}, {"notify_interval_user", "3600"},
                {"notify_interval_admin", "3600"}, {"notify_from_email", "noreply@bench.example"}};
  return config;
}

MailDeliverySettings bench_delivery(const testing::SmtpPeer& peer) {
  MailDeliverySettings delivery;
  delivery.smtp.host = "127.0.0.1";
  delivery.smtp.port = peer.port();
  return delivery;
}

void BM_CustomerRun1000VsSmtplibAndShell(benchmark::State& state) {
  BenchHost host;
  if (!host.ok) {
    state.SkipWithError("the simulated host could not be set up");
    return;
  }
  double ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    // A new peer for each iteration starts with no messages, so the count taken after the run
    // belongs to that run alone.
    testing::SmtpPeer peer;
    if (!peer.running()) {
      state.SkipWithError("the SMTP stand-in did not start");
      break;
    }
    // Removes what an earlier run recorded, so that every iteration starts from the same state. A
    // missing file is no error for remove.
    fs::remove(paths::host_path(paths::kNotifierTimestamps));
    fs::remove(host.root / "var/lib/fakehelpers/calls.log");
    StatsNotifier notifier(*host.pool, "bench", bench_config(), real_clock(), std::make_shared<CpapiHelper>(),
                           bench_delivery(peer));
    // The log is cleared again once the notifier is built: questions asked during construction are
    // outside the timed part and must not be charged to the shell loop.
    fs::remove(host.root / "var/lib/fakehelpers/calls.log");
    ZelData data;
    data.timestamp = real_clock().unix_now();
    const auto start = std::chrono::steady_clock::now();
    (void)notifier.execute(data);
    const double ours = seconds_since(start);
    // Counted before smtplib_seconds sends the same mails to this peer again, which would raise
    // the number.
    const size_t sent = peer.messages().size();
    // A run that sent fewer or more mails did different work from the yardstick, so its time would
    // not be comparable.
    if (sent != static_cast<size_t>(kCustomers)) {
      state.SkipWithError(("expected 1000 mails, the peer holds " + std::to_string(sent)).c_str());
      break;
    }
    const double shell = shell_helper_seconds(host);
    const double smtplib = smtplib_seconds(host, peer, sent);
    if (shell <= 0 || smtplib <= 0) {
      state.SkipWithError("the yardstick failed");
      break;
    }
    state.SetIterationTime(ours);
    ours_total += ours;
    // The yardstick is the sum of two separate runs, first all helper questions and then all
    // mails: 4 s and 2 s make 6 s to set against ours.
    theirs_total += shell + smtplib;
  }
  if (theirs_total > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["yardstick_ms"] = benchmark::Counter(theirs_total * 1000 / n);
    state.counters["ratio"] = benchmark::Counter(ours_total / theirs_total);
    std::printf("notifier run %.0f ms, smtplib + shell helper loop %.0f ms for %d customers: ratio %.2f "
                "(target: at most 1.3)\n",
                ours_total * 1000 / n, theirs_total * 1000 / n, kCustomers, ours_total / theirs_total);
  }
}
BENCHMARK(BM_CustomerRun1000VsSmtplibAndShell)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// One run of 1,000 customers from fresh state files: the time the calling
// thread is held, inline or by the daemon's worker; nullopt when the peer
// did not get every mail.
std::optional<double> held_seconds(BenchHost& host, bool inline_run) {
  testing::SmtpPeer peer;
  if (!peer.running()) return std::nullopt;
  fs::remove(paths::host_path(paths::kNotifierTimestamps));
  // One flag is shared by the delivery settings and the worker. Nothing in this benchmark sets it,
  // so a run is expected to deliver all its mails.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  MailDeliverySettings delivery = bench_delivery(peer);
  delivery.abandon = abandon;
  auto notifier = std::make_shared<StatsNotifier>(*host.pool, "bench", bench_config(), real_clock(),
                                                  std::make_shared<CpapiHelper>(), delivery);
  NotifierWorker worker(notifier, abandon);
  ZelData data;
  data.timestamp = real_clock().unix_now();
  const auto start = std::chrono::steady_clock::now();
  if (inline_run)
    (void)notifier->execute(data);
  else
    (void)worker.execute(data);
  // Read before wait_idle: for the hand-off this is only the time until execute returned, while
  // for the inline run it covers the whole run.
  const double held = seconds_since(start);
  // The worker may still be sending after the hand-off, so the mails can be counted, and the peer
  // destroyed, only once it is idle.
  worker.wait_idle();
  if (peer.messages().size() != static_cast<size_t>(kCustomers)) return std::nullopt;
  return held;
}

void BM_TickHeldByA1000CustomerRunVsInline(benchmark::State& state) {
  BenchHost host;
  if (!host.ok) {
    state.SkipWithError("the simulated host could not be set up");
    return;
  }
  double handoff_total = 0, inline_total = 0;
  for (auto _ : state) {
    // Both ways go through held_seconds, each with its own peer, notifier and cleared timestamps,
    // so the first run leaves no notifier timestamps to the second.
    auto handed = held_seconds(host, false);
    auto inline_run = held_seconds(host, true);
    if (!handed || !inline_run) {
      state.SkipWithError("a run did not deliver all 1000 mails");
      break;
    }
    state.SetIterationTime(*handed);
    handoff_total += *handed;
    inline_total += *inline_run;
  }
  if (inline_total > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["inline_ms"] = benchmark::Counter(inline_total * 1000 / n);
    // The hand-off is a tiny share of the run, hence six decimals in the printout: 0.5 ms against
    // 5,000 ms is 0.000100.
    state.counters["ratio"] = benchmark::Counter(handoff_total / inline_total);
    std::printf("tick held %.3f ms by the hand-off, %.0f ms by the same run inline, for %d customers: ratio %.6f "
                "(target: the hand-off under 5 ms)\n",
                handoff_total * 1000 / n, inline_total * 1000 / n, kCustomers, handoff_total / inline_total);
  }
}
BENCHMARK(BM_TickHeldByA1000CustomerRunVsInline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace tessorim

BENCHMARK_MAIN();
