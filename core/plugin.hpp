// The one interface every unit of the daemon's cycle implements: the
// collectors, analyzers, aggregators, savers and the adapter of each
// external plugin. Plugins talk only through the cycle record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/zel_data.hpp"

namespace tessorim {

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The plugin's identity: its failure records, log events and crash
  // reports use it. Lives as long as the plugin.
  virtual std::string_view name() const = 0;
  // Sort key of the pipeline; smaller runs earlier.
  virtual uint32_t order() const = 0;
  // One run on the cycle record. Errors are returned, never thrown.
  virtual Status execute(ZelData& data) = 0;
  // Minimum whole seconds between two starts; absent means every tick.
  virtual std::optional<uint64_t> period() const { return std::nullopt; }
  // Asked every tick before the due rule; false skips the tick.
  virtual bool is_enabled() const { return true; }
  // Called once, in pipeline order, when the daemon stops.
  virtual Status shutdown() { return {}; }
};

}  // namespace tessorim
