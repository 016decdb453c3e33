// The crash-report client against a loopback HTTP listener: ERROR events
// become reports with the scope's tags, WARN and INFO breadcrumbs, and
// nothing is sent with env=testing or without a valid DSN.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "loopback_http.hpp"
#include "core/crash_report/crash_report.hpp"
#include "core/crash_report/sentry_dsn.hpp"
#include "server/crash_report_setup.hpp"

namespace tessorim {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(SentryDsn, ParsesTheFormsOfTheService) {
  auto d = parse_sentry_dsn("https://abc123@o1.ingest.example.com/42");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->public_key, "abc123");
  EXPECT_EQ(d->store_url(), "https://o1.ingest.example.com/api/42/store/");
  EXPECT_EQ(d->auth_header(1700000000, "c/1"),
            "Sentry sentry_version=7, sentry_client=c/1, sentry_timestamp=1700000000, sentry_key=abc123");

  auto p = parse_sentry_dsn("http://key:secret@127.0.0.1:9000/sub/path/7/");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->store_url(), "http://127.0.0.1:9000/sub/path/api/7/store/");
  EXPECT_NE(p->auth_header(1, "c").find(", sentry_secret=secret"), std::string::npos);

  for (const char* bad : {"", "   ", "not a dsn", "ftp://k@h/1", "https://h/1", "https://@h/1", "https://k@/1",
                          "https://k@h/", "https://k@h/abc", "https://k@h:99999/1", "https://k@h:x/1",
                          "https://k y@h/1"}) {
    EXPECT_FALSE(parse_sentry_dsn(bad)) << bad;
  }
}

LogRecord record(LogLevel level, std::string message, std::vector<LogField> fields = {}) {
  return LogRecord{level, "tessorim_server", std::move(message), std::move(fields),
                   std::chrono::system_clock::now()};
}

CrashReportOptions options_for(const testing::LoopbackHttp& server) {
  CrashReportOptions o;
  o.dsn = "http://pubkey@127.0.0.1:" + std::to_string(server.port()) + "/5";
  o.release = "3.0.0-5";
  o.environment = "production";
  return o;
}

TEST(CrashReportClient, ErrorBecomesAReportWithTagsFieldsAndBreadcrumbs) {
  testing::LoopbackHttp server;
  auto client = std::make_shared<CrashReportClient>(options_for(server));
  ASSERT_TRUE(client->active());
  client->set_tag("server_id", "srv1");
  CrashReportSink sink(client);
  sink.emit(record(LogLevel::Debug, "debug is ignored"));
  for (int i = 0; i < 105; ++i) sink.emit(record(LogLevel::Info, "info " + std::to_string(i)));
  sink.emit(record(LogLevel::Warn, "a warning", {{"key", LogValue("v")}}));
  client->with_scope({{"plugin", "DBSaver"}}, {"DBSaver", "Database"}, [&] {
    sink.emit(record(LogLevel::Error, "Plugin execution failed", {{"error", log_display("Database error: x")}}));
  });
  ASSERT_TRUE(client->flush(2000ms));

  auto got = server.wait_for(1, 2000ms);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.rfind("POST /api/5/store/ HTTP/1.1", 0), 0u) << got[0].head;
  EXPECT_NE(got[0].head.find("X-Sentry-Auth: Sentry sentry_version=7, sentry_client="), std::string::npos);
  EXPECT_NE(got[0].head.find("sentry_key=pubkey"), std::string::npos);
  json ev = json::parse(got[0].body);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"]["formatted"], "Plugin execution failed");
  EXPECT_EQ(ev["release"], "3.0.0-5");
  EXPECT_EQ(ev["environment"], "production");
  EXPECT_EQ(ev["tags"]["server_id"], "srv1");
  EXPECT_EQ(ev["tags"]["plugin"], "DBSaver");
  EXPECT_EQ(ev["fingerprint"], json::array({"DBSaver", "Database"}));
  EXPECT_EQ(ev["extra"]["error"], "Database error: x");
  EXPECT_EQ(ev["event_id"].get<std::string>().size(), 32u);
  const auto& crumbs = ev["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "info 6");
  EXPECT_EQ(crumbs.back()["message"], "a warning");
  EXPECT_EQ(crumbs.back()["level"], "warning");
  EXPECT_EQ(crumbs.back()["data"]["key"], "v");

  // Outside the temporary scope its tags and fingerprint are gone.
  sink.emit(record(LogLevel::Error, "second"));
  ASSERT_TRUE(client->flush(2000ms));
  got = server.wait_for(2, 2000ms);
  ASSERT_EQ(got.size(), 2u);
  json second = json::parse(got[1].body);
  EXPECT_FALSE(second["tags"].contains("plugin"));
  EXPECT_FALSE(second.contains("fingerprint"));
  client->close();
}

TEST(CrashReportClient, ReleaseWaitsAtMostItsTimeoutForAServerThatNeverAnswers) {
  testing::LoopbackHttp silent(false);
  CrashReportOptions o = options_for(silent);
  o.shutdown_timeout = 300ms;
  auto client = std::make_unique<CrashReportClient>(o);
  for (int i = 0; i < 3; ++i) client->capture(record(LogLevel::Error, "stuck"));
  auto start = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(CrashReportSetup, TestingEnvironmentInAnyCaseSendsNothingAndSetsNoTags) {
  testing::LoopbackHttp server;
  for (const char* env : {"testing", "TESTING", "TeStInG"}) {
    Config config = default_config();
    config.env = env;
    config.raw[kSentryDsnKey] = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/1";
    bool asked = false;
    CrashReporting r = setup_crash_reporting(config, [&] {
      asked = true;
      return std::string("cPanel");
    });
    EXPECT_TRUE(r.testing_env);
    EXPECT_FALSE(r.client->active());
    EXPECT_FALSE(asked) << "no tags, so the panel is not asked";
    CrashReportSink(r.client).emit(record(LogLevel::Error, "must not be sent"));
    r.client->close();
  }
  EXPECT_TRUE(server.wait_for(1, 300ms).empty());
}

TEST(CrashReportSetup, ActiveClientCarriesTheHostTags) {
  testing::LoopbackHttp server;
  Config config = default_config();
  config.server_id = "host-7";
  config.raw[kSentryDsnKey] = "http://k@127.0.0.1:" + std::to_string(server.port()) + "/1";
  CrashReporting r = setup_crash_reporting(config, [] { return std::string("cPanel"); });
  ASSERT_TRUE(r.client->active());
  CrashReportSink(r.client).emit(record(LogLevel::Error, "boom"));
  r.client->close();
  auto got = server.wait_for(1, 2000ms);
  ASSERT_EQ(got.size(), 1u);
  json ev = json::parse(got[0].body);
  EXPECT_EQ(ev["tags"]["server_id"], "host-7");
  EXPECT_EQ(ev["tags"]["Control Panel Name"], "cPanel");
  EXPECT_TRUE(ev["tags"].contains("package_version"));

  // An empty or malformed DSN: created, inactive, silent.
  Config none = default_config();
  none.raw[kSentryDsnKey] = "garbage";
  EXPECT_FALSE(setup_crash_reporting(none, [] { return std::string("x"); }).client->active());
}

}  // namespace
}  // namespace tessorim
