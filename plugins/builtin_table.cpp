#include "plugins/builtin_table.hpp"

namespace tessorim {

std::span<const BuiltinPluginEntry> builtin_plugin_table() { return kBuiltinTable; }

const BuiltinPluginEntry* find_builtin_plugin(std::string_view name) {
  for (const auto& entry : kBuiltinTable)
    if (entry.info.name == name) return &entry;
  return nullptr;
}

}  // namespace tessorim
