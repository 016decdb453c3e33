// The base of a built-in plugin: the class names its table row once and
// answers name(), order() and period() from that row. A name without a row
// does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/plugin.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

// A row name as a template argument: BuiltinPlugin<"ZelCollector">.
template <size_t N>
struct BuiltinRowName {
  char text[N]{};
  consteval BuiltinRowName(const char (&name)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <BuiltinRowName Row>
class BuiltinPlugin : public Plugin {
 public:
  static constexpr const BuiltinPluginInfo& kRow = builtin_info(Row.view());

  std::string_view name() const final { return kRow.name; }
  uint32_t order() const final { return kRow.order; }
  // The row's period; the one plugin whose row says its period comes from
  // the plugin overrides this.
  std::optional<uint64_t> period() const override { return kRow.period; }
};

}  // namespace tessorim
