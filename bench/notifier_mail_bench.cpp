// 1,000 notification e-mails handed by send_mail to a local SMTP server
// (the aiosmtpd stand-in), one connection each, against Python's smtplib
// sending the same bytes to the same server, one connection each, in the
// same run. The counter "ratio" is our time over smtplib's; target: at
// most 1.5.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/notifier/mail_delivery.hpp"
#include "plugins/notifier/mail_message.hpp"
#include "tests/support/smtp_peer.hpp"

namespace tessorim {
namespace {

constexpr int kMessages = 1000;

// The clock starts after the interpreter is up and the message is read, so the printed seconds
// cover only connecting, sending and quitting. Passing local_hostname also spares smtplib the host
// name lookup it would otherwise do for each connection.
constexpr const char* kSmtplib = R"(
import smtplib, sys, time
path, port, sender, rcpt, helo, count = sys.argv[1:7]
data = open(path, 'rb').read()
start = time.perf_counter()
for _ in range(int(count)):
    s = smtplib.SMTP('127.0.0.1', int(port), local_hostname=helo)
    s.sendmail(sender, [rcpt], data)
    s.quit()
print(time.perf_counter() - start)
)";

// The same 20-row table goes into both the text and the HTML part. If composing fails, the result
// is an empty message.
ComposedMessage notification() {
  std::string stats = "UID      CPU Limit, %    CPU Faults     \n";
  for (int i = 0; i < 20; ++i) stats += std::to_string(1000 + i) + "     100             " + std::to_string(i) + "\n";
  auto m = compose_message(Mailbox{"", "tessorim@bench.example"}, {Mailbox{"Admin", "admin@bench.example"}},
                           "Tessorim: Resource faults detected", "Hello Admin,\n\n" + stats,
                           std::string("<html><body><pre>" + stats + "</pre></body></html>"));
  return m.ok() ? *m : ComposedMessage{};
}

// Seconds smtplib took for `count` messages, or a negative value.
double smtplib_seconds(const std::filesystem::path& bytes_file, uint16_t port, int count) {
  // The script is put beside the message file, so the caller's removal of that directory takes it
  // away too.
  const std::filesystem::path script = bytes_file.parent_path() / "smtplib_send.py";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // script before python3 opens it.
  std::ofstream(script) << kSmtplib;
  // The arguments must keep the order in which the script unpacks sys.argv[1:7]: path, port,
  // sender, recipient, greeting name, count.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + bytes_file.string() + "' " +
                          std::to_string(port) + " tessorim@bench.example admin@bench.example '" +
                          smtp_greeting_name() + "' " + std::to_string(count);
  double secs = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Output that holds no number, as when the script dies with an exception, puts the result back
    // to -1. The caller takes zero or less as a failure.
    if (std::fscanf(p, "%lf", &secs) != 1) secs = -1;
    ::pclose(p);
  }
  return secs;
}

void BM_SendMail1000VsSmtplib(benchmark::State& state) {
  testing::SmtpPeer peer;
  if (!peer.running()) {
    state.SkipWithError("the SMTP stand-in did not start");
    return;
  }
  const ComposedMessage message = notification();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessorim-mail-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path bytes_file = dir / "message.eml";
  std::ofstream(bytes_file, std::ios::binary) << message.bytes;

  MailDeliverySettings settings;
  settings.smtp.host = "127.0.0.1";
  settings.smtp.port = peer.port();
  double ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      if (!send_mail(message, settings).ok()) {
        state.SkipWithError("send_mail failed");
        break;
      }
    }
    // Our time is taken before smtplib starts, so the two loops never overlap on the server they
    // share.
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double theirs = smtplib_seconds(bytes_file, peer.port(), kMessages);
    if (theirs <= 0) {
      state.SkipWithError("python3 smtplib run failed");
      break;
    }
    // With UseManualTime the reported time is just what is set here; the smtplib run in the same
    // iteration is left out of it.
    state.SetIterationTime(ours);
    ours_total += ours;
    theirs_total += theirs;
  }
  // The total stays zero when no iteration got through both runs, and the divisions below are then
  // skipped.
  if (theirs_total > 0) {
    state.counters["smtplib_ms"] = benchmark::Counter(theirs_total * 1000 / static_cast<double>(state.iterations()));
    // This is a ratio of sums, not a mean of ratios: 3.0 s of ours over 2.5 s of smtplib's gives
    // 1.20.
    state.counters["ratio"] = benchmark::Counter(ours_total / theirs_total);
    std::printf("send_mail %.0f ms, smtplib %.0f ms per %d messages: ratio %.2f (target: at most 1.5)\n",
                ours_total * 1000 / static_cast<double>(state.iterations()),
                theirs_total * 1000 / static_cast<double>(state.iterations()), kMessages, ours_total / theirs_total);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SendMail1000VsSmtplib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace tessorim

BENCHMARK_MAIN();
