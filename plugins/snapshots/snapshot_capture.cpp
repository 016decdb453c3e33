/*
 * Builds the material that a snapshot is later written from, going from the tick's fault flags to
 * one capture per faulting uid. capture_run settles the web server first, reads the MySQL, process
 * and Apache sources once for the whole host, and then picks out each account's share.
 * CaptureState carries the credentials, the MySQL state and the finished captures from run to run,
 * so a uid that has a capture is passed over until the map is cleared. A failed domain or
 * LiteSpeed lookup changes what web data is kept but does not stop the run.
 */
#include "plugins/snapshots/snapshot_capture.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/users.hpp"
#include "plugins/snapshots/litespeed_status.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";

// Whether LiteSpeed answers for the sites: the setting, with the
// automatic mode following what is present.
bool litespeed_in_use(const StatusCredentials& c) {
  switch (c.mode) {
    case LitespeedMode::On:
      return true;
    case LitespeedMode::Off:
      return false;
    case LitespeedMode::Auto:
      break;
  }
  return c.present;
}

// Compares what is present now with what the last run found, so the password file is written and
// the choice logged only on a change. It has to run before web_requests, which decides by the same
// c.present.
void refresh_web_server(StatusCredentials& c, const CaptureSources& sources) {
  const bool present = sources.litespeed_present();
  c.changed = present != c.present;
  c.present = present;
  if (!c.changed) return;
  // c goes in by reference before c.unusable is read below, so whatever the call records there
  // already counts for this run's choice.
  if (present) sources.write_status_htpasswd(c);
  std::string server = "apache";
  if (!c.unusable && litespeed_in_use(c)) {
    // Only mode On gets here with no server present, since Auto would have answered false.
    if (!present) log_info(kTarget, "Litespeed is not running properly. Check litespeed license key.");
    server = "litespeed";
  }
  log_info(kTarget, server + " webserver will be used now to obtain data");
}

// A failed LiteSpeed query sends just these domains to the title scan; the choice is made anew for
// the next name. A successful answer without rows is kept as it is.
RequestRows web_requests(StatusCredentials& c, const ProctitleScan& titles, const std::vector<std::string>& domains,
                         const CaptureSources& sources) {
  if (!c.unusable && litespeed_in_use(c)) {
    auto rows = sources.litespeed_requests(c, domains);
    if (rows.ok()) return std::move(*rows);
    log_debug(kTarget, "LiteSpeed query failed, falling back to Proctitle", {{"error", log_display(rows.error())}});
  }
  return apache_requests_for_account(titles, domains);
}

// Puts each thread's columns into `into`, packed; an equal TID is
// overwritten.
void add_threads(std::map<std::string, std::string>& into, const std::map<std::string, nlohmann::json>& threads) {
  for (const auto& [tid, columns] : threads) into[tid] = pack_thread_columns(columns);
}

}  // namespace

CaptureSources CaptureSources::host() {
  CaptureSources s;
  s.litespeed_present = [] { return tessorim::litespeed_present(); };
  s.write_status_htpasswd = [](StatusCredentials& c) { tessorim::write_status_htpasswd(c); };
  s.mysql_queries = [](MySqlSnapshotState& state) { return mysql_processlist_snapshot(state); };
  // One back-off per set of sources, so a hanging zelps is started again
  // only after it (the tick's readings wait for the snapshot pass).
  auto zelps_backoff = std::make_shared<HelperBackoff>("zelps");
  // The lambda holds the shared pointer by value, so copies of this CaptureSources still share one
  // back-off.
  s.process_listing = [zelps_backoff] { return run_zelps(real_helper_runner(), kZelpsTimeoutSecs, zelps_backoff.get()); };
  s.apache_titles = [] { return scan_proctitle_shm(paths::host_path(std::string(paths::kDevShm) + "/")); };
  s.usernames = [](const std::vector<uint32_t>& uids) { return usernames_for_uids(uids); };
  s.user_domains = [](const std::vector<std::string>& names) { return helpers::get_all_user_domains(names); };
  s.litespeed_requests = [](StatusCredentials& c, const std::vector<std::string>& domains) {
    return tessorim::litespeed_requests(c, domains);
  };
  return s;
}

FaultsByUid faults_by_uid(const ZelData& data) {
  FaultsByUid out;
  for (const auto& [uid, info] : data.faults) {
    // The entry is made before any flag is looked at, so a uid with no raised flag is still
    // returned, with an empty map, and still gets a capture.
    FaultCounts& counts = out[uid];
    auto usage_it = data.zel_usages_5s->find(uid);
    const ZelUsage* usage = usage_it == data.zel_usages_5s->end() ? nullptr : &usage_it->second;
    auto add = [&](bool raised, const char* name, uint64_t ZelUsage::*count) {
      if (!raised) return;
      const uint64_t n = usage == nullptr ? 0 : usage->*count;
      // A raised flag with a usage count of 7 gives 7, and one with 0 or no usage gives 1, because
      // snapshot_record_json drops counts below 1 and the fault would vanish from the file. The
      // min keeps a huge unsigned count from turning negative in the cast.
      counts[name] = n == 0 ? 1 : static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
    };
    add(info.cpu_fault, "cpu_fault", &ZelUsage::cpu_fault);
    add(info.mem_fault, "mem_fault", &ZelUsage::mem_fault);
    add(info.io_fault, "io_fault", &ZelUsage::io_fault);
    // This flag takes both its count and its output name from mep_fault, unlike the others, whose
    // flag and count share a name.
    add(info.ep_fault, "mep_fault", &ZelUsage::mep_fault);
    add(info.nproc_fault, "nproc_fault", &ZelUsage::nproc_fault);
    add(info.iops_fault, "iops_fault", &ZelUsage::iops_fault);
  }
  return out;
}

FaultsByUid capture_run(CaptureState& state, const ZelData& data, const CaptureSources& sources) {
  StatusCredentials& creds = state.status_credentials;
  refresh_web_server(creds, sources);

  // The host-wide sources, gathered whether or not anything faults.
  const QueriesByLogin queries = sources.mysql_queries(state.mysql_state);
  const ProcessListing listing = sources.process_listing();
  const ProctitleScan titles = sources.apache_titles();

  FaultsByUid faults = faults_by_uid(data);

  std::map<uint32_t, std::vector<uint32_t>> domains_by_uid;
  // Turns the domain-to-owner map round once, so that each account finds its domains without a
  // walk over all of them.
  for (const auto& [domain_id, entry] : *data.domain_owners) domains_by_uid[entry.owner_uid].push_back(domain_id);

  // The names of every uid not captured since the last pass, in one read
  // of the user database.
  std::vector<uint32_t> new_uids;
  // An account captured earlier keeps that first capture, though its fault counts are still worked
  // out afresh and returned.
  for (const auto& [uid, counts] : faults)
    if (state.captures.count(uid) == 0) new_uids.push_back(uid);
  std::map<uint32_t, std::vector<std::string>> found;
  if (!new_uids.empty()) found = sources.usernames(new_uids);
  std::map<uint32_t, std::vector<std::string>> names_by_uid;
  std::vector<std::string> lookup_names;
  std::set<std::string> seen;
  for (uint32_t uid : new_uids) {
    // Indexing makes an entry even for a uid without a name, so the loop below still captures its
    // threads and domains, only without queries or requests.
    std::vector<std::string>& names = names_by_uid[uid];
    if (auto it = found.find(uid); it != found.end()) names = std::move(it->second);
    for (const auto& n : names)
      if (seen.insert(n).second) lookup_names.push_back(n);
  }

  UserDomainLists user_domains;
  if (!lookup_names.empty()) {
    auto found = sources.user_domains(lookup_names);
    // On failure user_domains stays empty: every capture of this run then lacks web requests but
    // keeps its other parts.
    if (found.ok())
      user_domains = std::move(*found);
    else
      log_debug(kTarget, "Batch domain lookup failed", {{"error", log_display(found.error().message)}});
  }

  for (const auto& [uid, names] : names_by_uid) {
    SnapshotCapture capture;
    // The listing is looked up by the account's uid here and by domain id below. Both sets of
    // threads go into snap_proc, but only the domain's are named in its tids.
    if (auto own = listing.find(uid)) add_threads(capture.snap_proc, processes_to_json(own->threads));
    if (auto d = domains_by_uid.find(uid); d != domains_by_uid.end()) {
      for (uint32_t domain_id : d->second) {
        std::vector<std::string> tids;
        if (auto listed = listing.find(domain_id)) {
          auto threads = processes_to_json(listed->threads);
          for (const auto& [tid, columns] : threads) tids.push_back(tid);
          add_threads(capture.snap_proc, threads);
        }
        auto entry = data.domain_owners->find(domain_id);
        if (entry == data.domain_owners->end()) continue;
        // The ids are strings, so they sort as text: "100" comes before "99".
        std::sort(tids.begin(), tids.end());
        capture.domains.push_back({domain_id, entry->second.domain_name, entry->second.docroot, std::move(tids)});
      }
      std::stable_sort(capture.domains.begin(), capture.domains.end(),
                       [](const DomainAttribution& a, const DomainAttribution& b) { return a.domain_id < b.domain_id; });
    }
    for (const auto& name : names) {
      if (auto q = queries.find(name); q != queries.end())
        capture.snap_sql.insert(capture.snap_sql.end(), q->second.begin(), q->second.end());
      auto listed = user_domains.find(name);
      if (listed == user_domains.end() || listed->second.empty()) continue;
      RequestRows rows = web_requests(creds, titles, listed->second, sources);
      capture.snap_http.insert(capture.snap_http.end(), std::make_move_iterator(rows.begin()),
                               std::make_move_iterator(rows.end()));
    }
    state.captures.emplace(uid, std::move(capture));
  }
  return faults;
}

}  // namespace tessorim
