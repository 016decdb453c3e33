// The built-in table's factories of the collection and analysis plugins:
// the container, domain-registry, CPU and user-name collectors, the usage
// analyzer, both usage aggregators and the monitoring collector.
#pragma once

#include <memory>

#include "core/plugin.hpp"

namespace tessorim {

struct BuiltinContext;

// Each builds its plugin with the host's real sources; none fails.
std::unique_ptr<Plugin> make_zel_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_registry_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_cpu_info_collector(const BuiltinContext& context);
// Takes server_id and collect_usernames from the settings.
std::unique_ptr<Plugin> make_usernames_collector(const BuiltinContext& context);
std::unique_ptr<Plugin> make_zel_usage_analyzer(const BuiltinContext& context);
// Both take aggregation_period from the settings.
std::unique_ptr<Plugin> make_zel_usage_aggregator(const BuiltinContext& context);
std::unique_ptr<Plugin> make_domain_usage_aggregator(const BuiltinContext& context);
std::unique_ptr<Plugin> make_qm_collector(const BuiltinContext& context);

}  // namespace tessorim
