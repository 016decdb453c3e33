/*
 * Publishes one tick of usage data as a JSON document of accounts and resellers, each with its
 * domains nested inside. execute() first groups the domain usages by owner, then walks the account
 * rows and moves each owner's group into its entry, so the groups left over show which owners got
 * no entry; those are only logged. top_file_document() then builds the whole text in memory
 * through the append helpers before the output file is replaced. The one thing remembered between
 * ticks is the last list of missing owners, which stops a lasting gap from being reported on every
 * tick.
 */
#include "plugins/kolvarenix_top_file_saver.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/host_paths.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/texts.hpp"
#include "plugins/output_file.hpp"
#include "plugins/realtime_factories.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
constexpr double kPageBytes = 4096.0;
// The largest 32-bit value, (uid_t)-1. It would pass a plain greater-than test, so
// is_reseller_id() has to exclude it explicitly.
constexpr uint32_t kNoUid = 4294967295U;

constexpr std::string_view kIdleMessage =
    "KolvarenixTopFileSaver: owners with an active-but-idle domain and no account row this tick; their domains "
    "are absent from real-time output (history is unaffected)";
constexpr std::string_view kMissingMessage =
    "KolvarenixTopFileSaver: owners whose domain metered usage but who have no account row this tick; their "
    "account row is missing from real-time output along with its domains (history is unaffected)";

// Gives "[1001, 1002]", or "[]" for no ids. The ids keep the order they come in, so callers sort
// first.
std::string uid_list(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// Members in byte order: cpu, ep, io, iops, mem, pno.
void append_metrics(std::string& out, const TopFileMetrics& m) {
  out += "{\"cpu\":{\"all\":";
  append_json_double(out, m.cpu.all);
  out += "},\"ep\":";
  append_json_double(out, m.ep);
  out += ",\"io\":{\"all\":";
  append_json_double(out, m.io.all);
  out += "},\"iops\":";
  append_json_double(out, m.iops);
  out += ",\"mem\":";
  append_json_double(out, m.mem);
  out += ",\"pno\":";
  append_json_double(out, m.pno);
  out += '}';
}

// Members in byte order: docroot, id, limit, name (when known), usage.
bool append_domain(std::string& out, const TopFileDomain& d) {
  // Checked before anything of this domain is appended. A single bad docroot or name makes the
  // whole document fail, not just this domain.
  if (!is_valid_utf8(d.docroot) || (d.name && !is_valid_utf8(*d.name))) return false;
  out += "{\"docroot\":";
  append_json_string(out, d.docroot);
  out += ",\"id\":";
  append_json_u64(out, d.id);
  out += ",\"limit\":";
  append_metrics(out, d.limit);
  if (d.name) {
    out += ",\"name\":";
    append_json_string(out, *d.name);
  }
  out += ",\"usage\":";
  append_metrics(out, d.usage);
  out += '}';
  return true;
}

// Members in byte order: domains (when any), id, limit, usage.
bool append_entries(std::string& out, const std::vector<TopFileEntry>& entries) {
  out += '[';
  bool first = true;
  for (const TopFileEntry& e : entries) {
    if (!first) out += ',';
    first = false;
    out += '{';
    // The block brings its own trailing comma, which is correct because "id" always follows. An
    // entry without domains has no "domains" key at all rather than an empty array.
    if (!e.domains.empty()) {
      out += "\"domains\":[";
      for (size_t i = 0; i < e.domains.size(); ++i) {
        if (i > 0) out += ',';
        // The text is half written at this point; top_file_document() drops it and returns an
        // error.
        if (!append_domain(out, e.domains[i])) return false;
      }
      out += "],";
    }
    out += "\"id\":";
    append_json_u64(out, e.id);
    out += ",\"limit\":";
    append_metrics(out, e.limit);
    out += ",\"usage\":";
    append_metrics(out, e.usage);
    out += '}';
  }
  out += ']';
  return true;
}

// A domain counts as metered when it used anything but memory.
bool is_metered(const TopFileDomain& d) {
  // A domain that holds 300 MB but shows zero CPU, I/O, operations, ep and pno is therefore idle.
  return d.usage.cpu.all > 0 || d.usage.io.all > 0 || d.usage.iops > 0 || d.usage.ep > 0 || d.usage.pno > 0;
}

}  // namespace

// CPU is divided by 100, so 250 becomes 2.5. Memory goes from pages to bytes and is rounded, since
// the page figure can have a fraction: 0.3 pages is 1228.8 bytes and is written as 1229.
TopFileMetrics top_usage_metrics(const ZelUsage& u) {
  TopFileMetrics m;
  m.cpu.all = u.cpu_usage / 100.0;
  m.io.all = u.io_usage;
  m.iops = u.iops;
  m.ep = static_cast<double>(u.mep);
  m.mem = std::round(u.memphy * kPageBytes);
  m.pno = u.nproc;
  return m;
}

// Uses the same units as top_usage_metrics(), so a limit and a usage compare directly. Mind the
// I/O pair: the limit is the field io, while the usage is io_usage.
TopFileMetrics top_limit_metrics(const ZelUsage& u) {
  TopFileMetrics m;
  m.cpu.all = static_cast<double>(u.lcpu) / 100.0;
  m.io.all = static_cast<double>(u.io);
  m.iops = static_cast<double>(u.liops);
  m.ep = static_cast<double>(u.lep);
  m.mem = static_cast<double>(u.lmemphy) * kPageBytes;
  m.pno = static_cast<double>(u.lnproc);
  return m;
}

// Two empty lists still give a full document with empty arrays. Invalid UTF-8 in either list gives
// an error and no text.
Result<std::string> top_file_document(int64_t timestamp, const std::vector<TopFileEntry>& users,
                                      const std::vector<TopFileEntry>& resellers) {
  std::string out;
  // About 560 bytes per entry without domains; one allocation in the
  // common case.
  out.reserve(64 + (users.size() + resellers.size()) * 600);
  out += "{\"resellers\":";
  if (!append_entries(out, resellers)) return CoreError::config("top file document: text is not valid UTF-8");
  out += ",\"timestamp\":";
  append_json_i64(out, timestamp);
  out += ",\"users\":";
  if (!append_entries(out, users)) return CoreError::config("top file document: text is not valid UTF-8");
  out += '}';
  return out;
}

KolvarenixTopFileSaver::KolvarenixTopFileSaver(std::filesystem::path path, bool use_big_uids, TaggedEmitter tagged)
    : path_(std::move(path)), use_big_uids_(use_big_uids), tagged_(std::move(tagged)) {
  // An empty emitter is replaced here, so execute() can call tagged_ without testing it.
  if (!tagged_) tagged_ = tagged_emitter(nullptr);
}

bool KolvarenixTopFileSaver::is_reseller_id(uint32_t id) const {
  const uint32_t threshold = use_big_uids_ ? kBigUidsResellerThreshold : kResellerThreshold;
  return id != kNoUid && id > threshold;
}

// The usage maps, the domain registry and the reseller uid set are dereferenced directly, so the
// tick's data must hold all of them before this runs.
Status KolvarenixTopFileSaver::execute(ZelData& data) {
  const ZelUsageMap& usages = *data.zel_usages_5s;
  // A tick without account rows counts as success and leaves the earlier file and the remembered
  // missing owners as they are.
  if (usages.empty()) return {};

  // Per-domain pass: only domains the registry vouches for, under the
  // owner the registry names.
  const DomainOwnerMap& registry = *data.domain_owners;
  std::unordered_map<uint32_t, std::vector<TopFileDomain>> by_owner;
  for (const auto& [key, usage] : *data.domain_usages_5s) {
    auto found = registry.find(key.second);
    // The key is (owner uid, domain id). If usage for domain 7 is booked under 1001 but the
    // registry names 1002 as its owner, the row is dropped rather than shown under either account.
    if (found == registry.end() || found->second.owner_uid != key.first) continue;
    TopFileDomain d;
    d.id = key.second;
    d.name = found->second.domain_name;
    d.docroot = found->second.docroot;
    d.usage = top_usage_metrics(usage);
    d.limit = top_limit_metrics(usage);
    by_owner[key.first].push_back(std::move(d));
  }
  // Sorting by id makes the order in the file independent of the order in which the usage map was
  // walked.
  for (auto& [owner, list] : by_owner) {
    std::stable_sort(list.begin(), list.end(),
                     [](const TopFileDomain& a, const TopFileDomain& b) { return a.id < b.id; });
  }

  // Account pass.
  std::vector<TopFileEntry> users;
  std::vector<TopFileEntry> resellers;
  users.reserve(usages.size());
  for (const auto& [id, usage] : usages) {
    // Id 0 gets no entry. Domains booked under it would stay in by_owner and be counted with the
    // leftovers below.
    if (id == 0) continue;
    TopFileEntry e;
    e.id = id;
    e.usage = top_usage_metrics(usage);
    e.limit = top_limit_metrics(usage);
    if (auto owned = by_owner.find(id); owned != by_owner.end()) {
      e.domains = std::move(owned->second);
      // The erase is what makes the leftover pass work: without it, owners already written would
      // be reported as missing.
      by_owner.erase(owned);
    }
    (is_reseller_id(id) ? resellers : users).push_back(std::move(e));
  }

  // Owners left over have per-domain usage but no account row this tick.
  std::vector<uint32_t> idle, missing;
  size_t idle_domains = 0, missing_domains = 0;
  const UidSet& reseller_uids = *data.reseller_uids;
  for (const auto& [owner, list] : by_owner) {
    bool metered = std::any_of(list.begin(), list.end(), is_metered);
    // An owner in the tick's reseller set goes to the idle list even when its domains were
    // metered, so it reaches only the debug log. This asks the set, not the uid threshold used to
    // split the entries.
    if (!metered || reseller_uids.count(owner) != 0) {
      idle.push_back(owner);
      idle_domains += list.size();
    } else {
      missing.push_back(owner);
      missing_domains += list.size();
    }
  }
  // by_owner is unordered, so without sorting, the same missing owners could compare unequal to
  // the last tick's list and be reported again.
  std::sort(idle.begin(), idle.end());
  std::sort(missing.begin(), missing.end());
  if (!idle.empty())
    log_debug(kTarget, kIdleMessage, {{"owners", log_display(uid_list(idle))}, {"domains", LogValue(idle_domains)}});
  if (!missing.empty() && missing != last_missing_owners_) {
    tagged_({{"feature", "domain_zel"}}, [&] {
      log_error(kTarget, kMissingMessage,
                {{"owners", log_display(uid_list(missing))}, {"domains", LogValue(missing_domains)}});
    });
  }
  // Stored even when empty, so an owner that recovers and later goes missing is reported anew:
  // {1001}, {1001}, {}, {1001} logs on the first and fourth ticks. Storing before the write keeps
  // a failed write from repeating the report.
  last_missing_owners_ = std::move(missing);

  // On an error here the output file has not been touched yet, so readers keep the previous
  // document.
  auto doc = top_file_document(data.timestamp, users, resellers);
  if (!doc.ok()) return std::move(doc).error();
  auto written = replace_output_file(path_, doc.value());
  if (!written.ok()) return CoreError::io(written.error().error);
  log_debug(kTarget, "KolvarenixTopFileSaver: wrote " + path_.string());
  return {};
}

std::unique_ptr<Plugin> make_kolvarenix_top_file_saver(const BuiltinContext& context) {
  return std::make_unique<KolvarenixTopFileSaver>(paths::host_path(paths::kTopFile), context.config.use_big_uids,
                                                  tagged_emitter(context.report_scope));
}

}  // namespace tessorim
