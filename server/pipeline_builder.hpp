// Builds the ordered plugin list that the tick loop runs: every built-in
// of the table, then the external plugins, then sorted by order or, with
// --plugins, narrowed to the named plugins in the order of the list.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/plugin.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

using PluginList = std::vector<std::unique_ptr<Plugin>>;

// Finds and builds the external plugins (the plugin-runner adapters);
// called after every built-in was constructed. Never fails.
using ExternalPluginSource = std::function<PluginList()>;

// Constructs the built-ins of `table` in table order; rows without a
// factory are skipped.
PluginList construct_builtin_plugins(const BuiltinContext& context, std::span<const BuiltinPluginEntry> table);

// With no names: stable sort by order. Otherwise releases at once every
// plugin whose name is not listed and stable-sorts the rest by the (last)
// position of their name in the list; unknown names are ignored.
void order_pipeline(PluginList& plugins, const std::vector<std::string>& names);

// The whole construction: built-ins, then what `external` yields (when
// set) appended, then order_pipeline. Never fails.
PluginList build_plugin_pipeline(const BuiltinContext& context, const std::vector<std::string>& names,
                                 const ExternalPluginSource& external = {},
                                 std::span<const BuiltinPluginEntry> table = builtin_plugin_table());

}  // namespace tessorim
