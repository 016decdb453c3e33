/*
 * Serves lookups in the compile-time table and runs the rows' optional start-up steps, which take
 * the table as a span so that a caller may pass other rows.
 */
#include "plugins/builtin_table.hpp"

namespace tessorim {

std::span<const BuiltinPluginEntry> builtin_plugin_table() { return kBuiltinTable; }

const BuiltinPluginEntry* find_builtin_plugin(std::string_view name) {
  // The returned pointer refers to the static table and stays valid for the whole run.
  for (const auto& entry : kBuiltinTable)
    if (entry.info.name == name) return &entry;
  return nullptr;
}

void merge_builtin_settings(Config& config, std::span<const BuiltinPluginEntry> table, std::string_view dir) {
  for (const auto& entry : table) {
    if (entry.factory == nullptr || entry.read_settings == nullptr) continue;
    // A later row wins when two readers give the same key.
    for (auto& [key, value] : entry.read_settings(dir)) config.raw[key] = std::move(value);
  }
}

std::optional<BuiltinStartProblem> builtin_start_problem(std::span<const BuiltinPluginEntry> table) {
  for (const auto& entry : table) {
    if (entry.factory == nullptr || entry.start_check == nullptr) continue;
    if (auto problem = entry.start_check()) return problem;
  }
  return std::nullopt;
}

}  // namespace tessorim
