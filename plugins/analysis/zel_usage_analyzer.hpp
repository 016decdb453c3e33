// The usage analyzer: turns the two readings of the kernel list in the
// cycle record into each active container's and domain's usage over the
// tick, and the per-uid fault flags.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/builtin_plugin.hpp"

namespace tessorim {

// Every run recomputes zel_usages_5s, domain_usages_5s and faults from
// stats, old_stats, the reseller readings and domain_owners (all it keeps
// is the map it published, for its nodes);
// on a tick whose reading failed it leaves the usage as it was and clears
// the faults.
class ZelUsageAnalyzer : public BuiltinPlugin<"ZelUsageAnalyzer"> {
 public:
  // Always succeeds; the three outputs are replaced together at the end.
  Status execute(ZelData& data) override;

 private:
  // The account usage map of the last run, as published in the record.
  std::shared_ptr<ZelUsageMap> published_;
  // Its entries in the order they went in (where each one's value lies),
  // and the reading size the map was sized for: a tick whose entries come
  // the same way overwrites their values in place.
  std::vector<std::pair<uint32_t, ZelUsage*>> published_order_;
  size_t published_rows_ = 0;
};

}  // namespace tessorim
