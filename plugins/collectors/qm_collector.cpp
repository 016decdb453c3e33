/*
 * Builds the metrics entries of a closed period and hands them to the metrics file writer. execute
 * first checks that usage records are ready and that the service is on, then prepare_metrics
 * resolves uids to user names, fetches MySQL limits, expires and refills the domain caches, and
 * joins all of it by uid or user name. The caches and the warning flags live in the collector and
 * carry over from one period to the next. An account whose domain is not known is left out of the
 * document.
 */
#include "plugins/collectors/qm_collector.hpp"

#include <memory>
#include <utility>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/users.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::qm_collector";
constexpr uint64_t kDomainCacheSecs = 86400;
constexpr uint64_t kNoDomainSecs = 3600;

// Gives the keys in the map's own iteration order, such as "[3, 7]", or "[]" for an empty map.
template <typename Map>
std::string key_list(const Map& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : map) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(entry.first);
  }
  return out + "]";
}

}  // namespace

QmSources QmSources::host() {
  QmSources s;
  s.qm_status = [] { return helpers::get_qm_status(); };
  s.vex_limits = [](const std::vector<std::string>& users) { return helpers::get_vex_limits(users); };
  s.domains = [](const std::vector<std::string>& users) { return helpers::get_domains(users); };
  s.username_for_uid = [](uint32_t uid) { return tessorim::username_for_uid(uid); };
  s.clock = &real_clock();
  s.metrics_path = paths::host_path(paths::kQmFile);
  return s;
}

QMCollector::QMCollector() : QMCollector(QmSources::host()) {}

QMCollector::QMCollector(QmSources sources) : sources_(std::move(sources)) {
  // expire_domain_caches uses the clock without a null check, so a source set without one gets the
  // real clock here.
  if (sources_.clock == nullptr) sources_.clock = &real_clock();
  log_info(kTarget, "QMCollector: plugin init");
}

Status QMCollector::execute(ZelData& data) {
  log_debug(kTarget, "QMCollector: execute called",
            {{"stats_count", LogValue(data.stats.size())}, {"zel_usage_count", LogValue(data.zel_usage.size())}});
  // Returning here leaves the previous metrics file and the database records untouched.
  if (!data.zel_usage_ready || data.zel_usage.empty()) return {};

  auto status = sources_.qm_status();
  if (!status.ok()) {
    // One flag covers both a failed check and a switched-off service, so moving from one to the
    // other logs nothing new. The first passing check clears it, and a later stop is then logged
    // again.
    if (!status_warned_) log_info(kTarget, "QMCollector: QM status check failed", {{"error", log_display(status.error().message)}});
    status_warned_ = true;
    return {};
  }
  if (status.value().qmt_disabled || !status.value().client_enabled) {
    if (!status_warned_) log_info(kTarget, "QMCollector: Marrowsight isn't enabled. Plugin won't collect data");
    status_warned_ = true;
    return {};
  }
  log_debug(kTarget, "QMCollector: QM status check passed");
  if (status_warned_) {
    log_info(kTarget, "QMCollector: Marrowsight detected! Will gather limits statistics");
    status_warned_ = false;
  }

  const std::vector<QmMetric> metrics = prepare_metrics(data);
  log_debug(kTarget, "QMCollector: metrics prepared", {{"metrics_count", LogValue(metrics.size())}});
  // The records must outlive prepare_metrics, which reads them through pointers. The metrics hold
  // their own copies, so the text can be built after the clearing. The early returns above do not
  // clear them.
  data.dbvex_data.clear();
  data.dbvex_data_for_qm.clear();
  // The document is built by appending already-valid pieces, so building
  // it cannot fail and the file is always written whole.
  const std::string text = qm_document_text(metrics);
  write_metrics_file(sources_.metrics_path, text, write_failed_);
  return {};
}

// Works from data.stats, so a container found only in zel_usage gets no entry. Uids without a user
// name are dropped silently.
std::vector<std::pair<uint32_t, std::string>> QMCollector::resolve_users(const ZelData& data) const {
  std::vector<std::pair<uint32_t, std::string>> pairs;
  pairs.reserve(data.stats.size());
  for (const auto& [id, entry] : data.stats) {
    if (id == 0) continue;
    if (auto user = sources_.username_for_uid(id)) pairs.emplace_back(id, std::move(*user));
  }
  log_debug(kTarget, "QMCollector: resolved UIDs to usernames", {{"uid_count", LogValue(pairs.size())}});
  return pairs;
}

VexLimitsByUser QMCollector::vexator_limits(const std::vector<std::string>& names) const {
  if (names.empty()) return {};
  auto reply = sources_.vex_limits(names);
  if (reply.ok()) return std::move(reply).value();
  log_warn(kTarget, "QMCollector: vex_helper failed; skipping MySQL vexator limits this tick",
           {{"error", log_display(reply.error().message)}});
  return {};
}

// Must run before look_up_domains, so that names dropped here are asked again in the same period.
// Each cache is emptied as a whole, not entry by entry.
uint64_t QMCollector::expire_domain_caches() {
  auto unix_now = [this]() -> std::optional<uint64_t> {
    const int64_t now = sources_.clock->unix_now();
    if (now < 0) return std::nullopt;
    return static_cast<uint64_t>(now);
  };
  const uint64_t now = unix_now().value_or(0);
  if (now - cache_started_ > kDomainCacheSecs) {  // unsigned: a future start counts as very old
    log_info(kTarget, "QMCollector: domain cache expired, clearing");
    domain_cache_.clear();
  }
  // Here a clock set back gives age 0 and keeps the set, unlike the domain cache above, which is
  // cleared in that case. A clock before the epoch leaves the set alone.
  if (auto again = unix_now(); again && !no_domain_users_.empty()) {
    const uint64_t age = *again > no_domain_started_ ? *again - no_domain_started_ : 0;
    if (age > kNoDomainSecs) no_domain_users_.clear();
  }
  return now;
}

void QMCollector::look_up_domains(const std::vector<std::string>& names, uint64_t now) {
  std::vector<std::string> lookup;
  std::unordered_set<std::string> asked;
  for (const auto& name : names) {
    if (domain_cache_.count(name) != 0 || no_domain_users_.count(name) != 0) continue;
    // Two uids can share a user name; the set keeps such a name from being asked twice.
    if (asked.insert(name).second) lookup.push_back(name);
  }
  if (lookup.empty()) return;
  auto reply = sources_.domains(lookup);
  if (!reply.ok()) {
    log_warn(kTarget, "QMCollector: domain lookup failed; retrying next period",
             {{"error", log_display(reply.error().message)}, {"users", LogValue(lookup.size())}});
    // Nothing is cached on failure, so the same names are asked again next period, while names
    // already cached keep their domains.
    return;
  }
  std::vector<std::string> missing;
  // Each name has one of three outcomes. Missing from the reply: not cached, asked again next
  // period. Present without a value: the panel has no domain for it, and it is not asked again
  // until the no-domain set is cleared. Present with a value: cached.
  for (const auto& name : lookup) {
    auto it = reply.value().find(name);
    if (it == reply.value().end()) {
      missing.push_back(name);
    } else if (!it->second) {
      // The start time is set only by the first name put into an empty set. A name added 50
      // minutes later therefore leaves after about 10 more minutes, together with the rest. The
      // domain cache below works the same way.
      if (no_domain_users_.empty()) no_domain_started_ = now;
      no_domain_users_.insert(name);
    } else {
      if (domain_cache_.empty()) cache_started_ = now;
      domain_cache_[name] = *it->second;
    }
  }
  if (!missing.empty())
    log_warn(kTarget,
             "QMCollector: panel gave no answer for these usernames; retrying next period (run "
             "`tessorim-cpapi-helper domains <user>` for the reason)",
             {{"users", LogValue(missing.size())}, {"example", LogValue(missing.front())}});
}

void QMCollector::add_mysql_objects(QmMetric& m, const DbVexEntry* usage, const VexLimits* limits) {
  // Usage wins over limits alone; the limits then only fill its "l" cells. With neither, the entry
  // has no MySQL objects.
  if (usage != nullptr) {
    add_mysql_usage_objects(m, *usage, limits);
  } else if (limits != nullptr) {
    // Only an absent vexator is reported here, once in the collector's lifetime, since the flag is
    // never cleared. Other errors pass to add_mysql_limit_objects, which then adds nothing.
    if (limits->error && limits->absent) {
      if (!vexator_absent_warned_)
        log_warn(kTarget, "QMCollector: MySQL Vexator absent, vexator limits won't be collected",
                 {{"error", log_display(*limits->error)}});
      vexator_absent_warned_ = true;
    } else {
      add_mysql_limit_objects(m, *limits);
    }
  }
}

std::vector<QmMetric> QMCollector::prepare_metrics(const ZelData& data) {
  std::unordered_map<std::string, const DbVexEntry*> vex_usage;
  // Holds pointers into data.dbvex_data, valid only while that list is unchanged. If a user name
  // occurs twice, the later record counts.
  for (const DbVexEntry& entry : data.dbvex_data) vex_usage[entry.username] = &entry;
  log_debug(kTarget, "QMCollector: prepare_metrics input",
            {{"stats_keys", log_display(key_list(data.stats))},
             {"zel_usage_keys", log_display(key_list(data.zel_usage))},
             {"dbvex_count", LogValue(vex_usage.size())}});

  const std::vector<std::pair<uint32_t, std::string>> pairs = resolve_users(data);
  std::vector<std::string> names;
  names.reserve(pairs.size());
  for (const auto& pair : pairs) names.push_back(pair.second);
  const VexLimitsByUser limits = vexator_limits(names);
  const uint64_t now = expire_domain_caches();
  // Fills domain_cache_ for the loop below, which reads only the cache and so does not care
  // whether a domain is new or from an earlier period.
  look_up_domains(names, now);

  const uint64_t factor = qm_cpu_factor(data.ZEL_VERSION, data.procs);
  std::vector<QmMetric> metrics;
  for (const auto& [id, name] : pairs) {
    auto domain = domain_cache_.find(name);
    if (domain == domain_cache_.end()) continue;
    QmMetric m;
    m.zel_id = id;
    m.username = name;
    m.domain = domain->second;
    // An account with a closed-period record gets averages, faults and limits from it. Otherwise
    // its current kernel-list row gives limits only, and the CPU factor is needed just for that
    // case.
    if (auto usage = data.zel_usage.find(id); usage != data.zel_usage.end()) {
      log_debug(kTarget, "QMCollector: using 60s aggregated usage data for ZEL",
                {{"zel_id", LogValue(id)}, {"username", LogValue(name)}, {"cpu", LogValue(usage->second.cpu)}});
      add_usage_objects(m, usage->second);
    } else if (auto entry = data.stats.find(id); entry != data.stats.end()) {
      log_debug(kTarget, "QMCollector: no usage data, using limits only",
                {{"zel_id", LogValue(id)}, {"username", LogValue(name)}});
      add_limit_objects(m, entry->second, factor);
    }
    auto vex_limit = limits.find(name);
    auto usage = vex_usage.find(name);
    add_mysql_objects(m, usage == vex_usage.end() ? nullptr : usage->second,
                      vex_limit == limits.end() ? nullptr : &vex_limit->second);
    metrics.push_back(std::move(m));
  }
  return metrics;
}

std::unique_ptr<Plugin> make_qm_collector(const BuiltinContext&) { return std::make_unique<QMCollector>(); }

}  // namespace tessorim
