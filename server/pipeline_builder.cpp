/*
 * Builds the plugin list in two stages: built-ins and external plugins are gathered into one list,
 * which is then sorted or narrowed. Gathering drops null plugins, because order_pipeline
 * dereferences each element.
 */
#include "server/pipeline_builder.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace tessorim {

PluginList construct_builtin_plugins(const BuiltinContext& context, std::span<const BuiltinPluginEntry> table) {
  PluginList plugins;
  plugins.reserve(table.size());
  for (const auto& entry : table) {
    if (entry.factory == nullptr) continue;
    // A factory may return null, which leaves its plugin out.
    if (auto plugin = entry.factory(context)) plugins.push_back(std::move(plugin));
  }
  return plugins;
}

void order_pipeline(PluginList& plugins, const std::vector<std::string>& names) {
  if (names.empty()) {
    std::stable_sort(plugins.begin(), plugins.end(),
                     [](const auto& a, const auto& b) { return a->order() < b->order(); });
    return;
  }
  // A name listed twice keeps its last position.
  std::unordered_map<std::string_view, size_t> position;
  // The keys are views into names, which must stay unchanged while the map is used. For the list
  // A, B, A the map holds A=2 and B=1, so B runs before A.
  for (size_t i = 0; i < names.size(); ++i) position[names[i]] = i;

  PluginList kept;
  kept.reserve(plugins.size());
  for (auto& plugin : plugins) {
    if (position.count(plugin->name()) != 0) {
      kept.push_back(std::move(plugin));
    } else {
      plugin.reset();  // released at once, with whatever its release does
    }
  }
  // Plugins sharing a name have equal positions and keep their construction order, a built-in
  // before an external one.
  std::stable_sort(kept.begin(), kept.end(), [&position](const auto& a, const auto& b) {
    return position.at(a->name()) < position.at(b->name());
  });
  plugins = std::move(kept);
}

PluginList build_plugin_pipeline(const BuiltinContext& context, const std::vector<std::string>& names,
                                 const ExternalPluginSource& external, std::span<const BuiltinPluginEntry> table) {
  PluginList plugins = construct_builtin_plugins(context, table);
  if (external) {
    PluginList extra = external();
    for (auto& plugin : extra)
      if (plugin) plugins.push_back(std::move(plugin));
  }
  order_pipeline(plugins, names);
  return plugins;
}

}  // namespace tessorim
