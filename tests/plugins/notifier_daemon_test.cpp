// The notifier in the daemon: StatsNotifier.cfg in the plugin settings
// directory overrides the daemon settings' notifier names, and the built
// pipeline holds the notifier at its order with its computed period.
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/notifier/notifier_worker.hpp"
#include "server/pipeline_builder.hpp"
#include "server/start_daemon.hpp"
#include "tests/plugins/notifier_run_fixture.hpp"

namespace tessorim {
namespace {

class NotifierDaemon : public testing::NotifierRunFixture {};

TEST_P(NotifierDaemon, CfgFileOverridesTheDaemonSettings) {
  std::ofstream(plugin_dir_ / "StatsNotifier.cfg") << "NOTIFY_ADMIN=Y\nNOTIFY_CPU=Y\nNOTIFY_INTERVAL_ADMIN=1800\n"
                                                      "REPORT_ADMIN_EMAIL=cfg@example.com\n";
  Config config;
  config.server_id = testing::kNotifierServer;
  config.raw = {{"notify_interval_admin", "7200"},
                {"notify_interval_user", "7200"},
                {"email_admin", "raw@example.com"},
                {"notify_from_email", "from@example.com"}};
  merge_builtin_settings(config, builtin_plugin_table(), plugin_settings_dir());
  EXPECT_EQ(config.raw.at("email_admin"), "cfg@example.com");
  EXPECT_EQ(config.raw.at("notify_interval_admin"), "1800");
  EXPECT_EQ(config.raw.at("notify_from_email"), "from@example.com");

  auto plugins = build_plugin_pipeline(BuiltinContext{config, &pool()}, {"StatsNotifier"});
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0]->name(), "StatsNotifier");
  EXPECT_EQ(plugins[0]->order(), 13000u);
  EXPECT_EQ(plugins[0]->period(), std::optional<uint64_t>(1800));
  EXPECT_TRUE(plugins[0]->is_enabled());
  auto* worker = dynamic_cast<NotifierWorker*>(plugins[0].get());
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->notifier().admin_recipient(), "cfg@example.com");

  // Without a database handle the daemon builds no notifier.
  EXPECT_TRUE(build_plugin_pipeline(BuiltinContext{config}, {"StatsNotifier"}).empty());
}

INSTANTIATE_TEST_SUITE_P(Sqlite, NotifierDaemon, ::testing::Values(DbKind::Sqlite), testing::BackendName());

}  // namespace
}  // namespace tessorim
