// The monitoring collector: once per aggregation period, while the
// monitoring service is switched on, writes one metrics entry per account
// (usage or limits, domain, MySQL figures) to "/var/zel/qm_zel.json".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/collectors/qm_metrics_file.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/helpers/qm_helper.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim {

// Where the collector takes its answers from and writes its file.
struct QmSources {
  std::function<HelperResult<QmStatus>()> qm_status;
  std::function<HelperResult<VexLimitsByUser>(const std::vector<std::string>& users)> vex_limits;
  std::function<HelperResult<UserDomains>(const std::vector<std::string>& users)> domains;
  std::function<std::optional<std::string>(uint32_t uid)> username_for_uid;
  Clock* clock = nullptr;
  std::filesystem::path metrics_path;

  // The three helpers, the system user database, the real clock and the
  // host's metrics file.
  static QmSources host();
};

class QMCollector : public BuiltinPlugin<"QMCollector"> {
 public:
  // Logs "QMCollector: plugin init".
  QMCollector();
  explicit QMCollector(QmSources sources);

  // Acts only on the tick a period closed with records; helper failures
  // are logged and the run succeeds.
  Status execute(ZelData& data) override;

  // The entries of this period, in build order; updates the domain caches.
  std::vector<QmMetric> prepare_metrics(const ZelData& data);

  bool write_failed() const { return write_failed_; }

 private:
  // The users of the period's containers (container 0 aside) by uid.
  std::vector<std::pair<uint32_t, std::string>> resolve_users(const ZelData& data) const;
  // The MySQL vexator limits of `names`; none when the helper fails.
  VexLimitsByUser vexator_limits(const std::vector<std::string>& names) const;
  // Clears the domain cache after a day and the no-domain set after an
  // hour; returns the time now (0 before the epoch).
  uint64_t expire_domain_caches();
  // Asks the panel for the domains of the names neither cache knows.
  void look_up_domains(const std::vector<std::string>& names, uint64_t now);
  // The MySQL objects of one entry from the vexator's usage or limits.
  void add_mysql_objects(QmMetric& m, const DbVexEntry* usage, const VexLimits* limits);

  QmSources sources_;
  std::unordered_map<std::string, std::string> domain_cache_;
  std::unordered_set<std::string> no_domain_users_;
  uint64_t cache_started_ = 0;
  uint64_t no_domain_started_ = 0;
  bool status_warned_ = false;
  bool vexator_absent_warned_ = false;
  bool write_failed_ = false;
};

}  // namespace tessorim
