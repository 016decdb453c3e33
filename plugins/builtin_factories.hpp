// The factories of the built-in plugins, one per table row. Each is
// defined in its plugin's own source, builds the plugin with the host's
// real sources and never fails; the database savers return none when the
// daemon has no database handle.
#pragma once

#include <memory>

#include "core/plugin.hpp"

namespace tessorim {

struct BuiltinContext;

// Collectors.
std::unique_ptr<Plugin> make_zel_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_registry_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_cpu_info_collector(const BuiltinContext& context);
// Takes server_id and collect_usernames from the settings.
std::unique_ptr<Plugin> make_usernames_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_qm_collector(const BuiltinContext& context);

// Analysis; both aggregators take aggregation_period from the settings.
std::unique_ptr<Plugin> make_zel_usage_analyzer(const BuiltinContext& context);
std::unique_ptr<Plugin> make_zel_usage_aggregator(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_usage_aggregator(const BuiltinContext& context);

// Savers into the database and the history cleaner.
std::unique_ptr<Plugin> make_db_vex_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_history_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_usernames_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_db_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_saver_x60(const BuiltinContext& context);
std::unique_ptr<Plugin> make_history_cleaner(const BuiltinContext& context);

// Real-time file writers.
std::unique_ptr<Plugin> make_mysql_top_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_file_saver(const BuiltinContext& context);
std::unique_ptr<Plugin> make_kolvarenix_top_file_saver(const BuiltinContext& context);

}  // namespace tessorim
