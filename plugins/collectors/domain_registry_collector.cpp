/*
 * Publishes which owners have a per-domain registry and which domains they hold. execute()
 * compares the registry's timestamp with the last one seen and, when it differs, lists the owners
 * and has refresh() bring the domain table up to date. refresh() reads again only owners whose own
 * file changed or whose names could not be asked for. Changes build new shared objects instead of
 * altering those already handed out.
 */
#include "plugins/collectors/domain_registry_collector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/domain_registry.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "plugins/builtin_table.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::domain_registry";

}  // namespace

// Gives nothing on any stat failure, not just a missing file. The nanoseconds let two changes
// within one second be told apart where the file system records them.
std::optional<FileTime> file_mtime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

DomainRegistryCollector::DomainRegistryCollector()
    : DomainRegistryCollector(paths::host_path(paths::kZedIdsDir), load_zed_map_reader(), PanelDomainLookup()) {}

DomainRegistryCollector::DomainRegistryCollector(std::filesystem::path registry_dir,
                                                 std::optional<ZedMapReader> reader, PanelDomainLookup lookup,
                                                 TaggedEmitter report_scope)
    : dir_(std::move(registry_dir)),
      owners_(std::make_shared<const UidSet>()),
      domains_(std::make_shared<const DomainOwnerMap>()),
      reader_(std::move(reader)),
      lookup_(std::move(lookup)),
      report_scope_(std::move(report_scope)) {
  // Guarantees a callable emitter, so refresh() can use it without a check.
  if (!report_scope_) report_scope_ = tagged_emitter(nullptr);
}

Status DomainRegistryCollector::execute(ZelData& data) {
  // The timestamp is taken before the listing, so a change made while the registry is being read
  // shows up as a new timestamp on the next tick.
  std::optional<FileTime> now = file_mtime(dir_ / ".index");
  if (!now) now = file_mtime(dir_);
  // Any difference counts, including a timestamp that moved backwards or became unreadable.
  if (now != last_seen_) {
    UidSet owners;
    auto listed = list_domain_registry(dir_);
    if (listed.ok()) {
      owners = std::move(listed).value();
    } else {
      log_debug(kTarget, "per-domain registry unreadable; treating host as non-isolated",
                {{"dir", log_display(dir_.string())}, {"error", log_display(listed.error())}});
    }
    // On a failed listing `owners` is empty, which drops the cached owners. This call must come
    // before the next line, which moves the set away.
    refresh(owners);
    owners_ = std::make_shared<const UidSet>(std::move(owners));
    last_seen_ = now;
  }
  data.domain_map = owners_;
  data.domain_owners = domains_;
  return {};
}

void DomainRegistryCollector::refresh(const UidSet& owners) {
  // Without a reader the domains cannot be listed, so the table is emptied, while execute() still
  // publishes the owners.
  if (!reader_) {
    owner_cache_.clear();
    unasked_owners_.clear();
    if (!domains_->empty()) domains_ = std::make_shared<const DomainOwnerMap>();
    return;
  }
  // Ascending uid order keeps the refresh order reproducible.
  std::vector<uint32_t> sorted(owners.begin(), owners.end());
  std::sort(sorted.begin(), sorted.end());
  std::unordered_map<uint32_t, FileTime> cache;
  std::vector<uint32_t> refreshed;
  for (uint32_t uid : sorted) {
    const auto time = file_mtime(dir_ / std::to_string(uid));
    auto cached = owner_cache_.find(uid);
    // An owner is skipped only if its file has a readable, unchanged timestamp and its names were
    // asked for last time. One without a timestamp is never cached, so it is read at every
    // refresh.
    if (time && cached != owner_cache_.end() && cached->second == *time && unasked_owners_.count(uid) == 0) {
      cache.emplace(uid, *time);
      continue;
    }
    refreshed.push_back(uid);
    if (time) cache.emplace(uid, *time);
  }
  size_t dropped = 0;
  for (const auto& [uid, time] : owner_cache_)
    if (owners.count(uid) == 0) ++dropped;
  if (refreshed.empty() && dropped == 0) {
    owner_cache_ = std::move(cache);
    return;
  }

  const UidSet refreshed_set(refreshed.begin(), refreshed.end());
  DomainOwnerMap table;
  table.reserve(domains_->size());
  // Carries over the entries of owners that are still listed and not being read again. If 1001 is
  // unchanged, 1002 changed and 1003 is gone, only the entries of 1001 are kept; leaving out 1002
  // lets domains it has lost disappear.
  for (const auto& [id, entry] : *domains_)
    if (owners.count(entry.owner_uid) != 0 && refreshed_set.count(entry.owner_uid) == 0) table.emplace(id, entry);

  const auto names = lookup_.domains_of_owners(refreshed);
  // An owner with domains whose names the panel could not be asked for
  // (no user name, a failed helper run) counts as changed at the next
  // registry change: a passing panel failure must not leave its domains
  // unnamed until its own registry file happens to change.
  UidSet unasked;
  size_t named = 0, unnamed = 0;
  for (uint32_t uid : refreshed) {
    auto owner_names = names.find(uid);
    for (auto& [docroot, id] : read_zed_map(*reader_, uid)) {
      // Marked inside the loop, so an owner without domains is not retried. If the lookup answered
      // but lacks this docroot, the domain stays unnamed without marking its owner.
      if (owner_names == names.end()) unasked.insert(uid);
      std::optional<std::string> name;
      if (owner_names != names.end()) {
        auto found = owner_names->second.find(docroot);
        if (found != owner_names->second.end()) name = found->second;
      }
      ++(name ? named : unnamed);
      // If two refreshed owners list the same id, the higher uid wins, as owners are visited in
      // ascending order.
      table.insert_or_assign(id, DomainEntry{docroot, std::move(name), uid});
    }
  }

  const size_t domain_count = table.size();
  // An error is raised only if every listed owner was read and not one name was found. After a
  // partial refresh, carried-over domains may still have names, so that case only warns.
  if (refreshed.size() == owners.size() && unnamed > 0 && named == 0) {
    report_scope_({{"feature", "domain_zel"}}, [&] {
      log_error(kTarget,
                "per-domain registry map updated but no domain name resolved; every isolated domain will display "
                "as its docroot",
                {{"owners_refreshed", LogValue(refreshed.size())},
                 {"owners_dropped", LogValue(dropped)},
                 {"domains", LogValue(domain_count)}});
    });
  } else {
    const LogLevel level = unnamed == 0 ? LogLevel::Debug : LogLevel::Warn;
    log_event(level, kTarget,
              unnamed == 0 ? "per-domain registry map updated" : "per-domain registry map updated; some domains stay unnamed",
              {{"owners_refreshed", LogValue(refreshed.size())},
               {"owners_dropped", LogValue(dropped)},
               {"domains", LogValue(domain_count)},
               {"named", LogValue(named)},
               {"unnamed", LogValue(unnamed)}});
  }
  // The cache and table are replaced only after all reading and lookups are done, so an exception
  // there leaves the previous ones matching each other.
  owner_cache_ = std::move(cache);
  unasked_owners_ = std::move(unasked);
  domains_ = std::make_shared<const DomainOwnerMap>(std::move(table));
}

// Unlike the default constructor, passes on the host's report scope, which the error in refresh()
// is logged under.
std::unique_ptr<Plugin> make_domain_registry_collector(const BuiltinContext& context) {
  return std::make_unique<DomainRegistryCollector>(paths::host_path(paths::kZedIdsDir), load_zed_map_reader(),
                                                   PanelDomainLookup(), tagged_emitter(context.report_scope));
}

}  // namespace tessorim
