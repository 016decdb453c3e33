#include "plugins/realtime/kolvarenix_top_file_saver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/host_paths.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/builtin_table.hpp"
#include "core/texts/decimal_digits.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
constexpr double kPageBytes = 4096.0;
constexpr uint32_t kNoUid = 4294967295U;

constexpr std::string_view kIdleMessage =
    "KolvarenixTopFileSaver: owners with an active-but-idle domain and no account row this tick; their domains "
    "are absent from real-time output (history is unaffected)";
constexpr std::string_view kMissingMessage =
    "KolvarenixTopFileSaver: owners whose domain metered usage but who have no account row this tick; their "
    "account row is missing from real-time output along with its domains (history is unaffected)";

std::string uid_list(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

// The pieces of the document are written straight into room made large
// enough before each of them (every number takes at most kJsonNumberRoom
// bytes, a string at most 2 + 6 * its size): the room of a streamed file
// (StreamedReplace) or of a whole text in a string (DocWriter).
//
// DocWriter's buffer only grows, by an eighth rather than doubling: a
// resize fills the new room, so all of it stays resident.
class DocWriter {
 public:
  explicit DocWriter(std::string& buf) : buf_(buf) {}

  char* room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(std::max(buf_.size() + buf_.size() / 8 + 4096, len_ + n));
    return buf_.data() + len_;
  }
  void commit(char* end) { len_ = static_cast<size_t>(end - buf_.data()); }
  std::string_view text() const { return {buf_.data(), len_}; }
  size_t size() const { return len_; }

 private:
  std::string& buf_;
  size_t len_ = 0;
};

template <size_t N>
char* put(char* p, const char (&literal)[N]) {
  std::memcpy(p, literal, N - 1);
  return p + N - 1;
}

// Whole numbers below 2^52 in magnitude are written as their digits and
// ".0", which is exactly what write_json_double gives them (their shortest
// round-trip form has no fraction); zero's forms are taken from it once.
// Everything else goes through write_json_double.
constexpr double kWholeLimit = 4503599627370496.0;

struct ZeroForm {
  char text[kJsonNumberRoom];
  size_t size;
};

ZeroForm zero_form(double zero) {
  ZeroForm z{};
  z.size = static_cast<size_t>(write_json_double(z.text, zero) - z.text);
  return z;
}

// The form of a zero of either sign.
const ZeroForm& zero_form_of(double zero) {
  static const ZeroForm kForms[2] = {zero_form(0.0), zero_form(-0.0)};
  return kForms[std::signbit(zero) ? 1 : 0];
}

// Each number has kJsonNumberRoom bytes of room, so a zero's form (a few
// characters) is copied in one fixed-size move instead of a call.
constexpr size_t kZeroCopy = 8;
static_assert(kZeroCopy <= kJsonNumberRoom, "a zero's copy overruns its room");

char* put_double(char* p, double v) {
  if (v >= 1.0 ? v < kWholeLimit : (v <= -1.0 && v > -kWholeLimit)) {
    const auto whole = static_cast<int64_t>(v);
    if (static_cast<double>(whole) == v) {
      p = put_decimal(p, whole);
      std::memcpy(p, ".0", 2);
      return p + 2;
    }
  } else if (v == 0.0) {
    const ZeroForm& z = zero_form_of(v);
    if (z.size <= kZeroCopy) {
      std::memcpy(p, z.text, kZeroCopy);
      return p + z.size;
    }
    std::memcpy(p, z.text, z.size);
    return p + z.size;
  }
  return write_json_double(p, v);
}

// Room for one set of figures: its fixed text and six numbers.
constexpr size_t kMetricsRoom = 64 + 6 * kJsonNumberRoom;

// Members in byte order: cpu, ep, io, iops, mem, pno.
char* put_metrics(char* p, const TopFileMetrics& m) {
  p = put(p, "{\"cpu\":{\"all\":");
  p = put_double(p, m.cpu.all);
  p = put(p, "},\"ep\":");
  p = put_double(p, m.ep);
  p = put(p, ",\"io\":{\"all\":");
  p = put_double(p, m.io.all);
  p = put(p, "},\"iops\":");
  p = put_double(p, m.iops);
  p = put(p, ",\"mem\":");
  p = put_double(p, m.mem);
  p = put(p, ",\"pno\":");
  p = put_double(p, m.pno);
  *p++ = '}';
  return p;
}

// Whether a domain's texts can go into the document.
bool domain_texts_valid(std::string_view docroot, const std::optional<std::string>& name) {
  return is_valid_utf8(docroot) && (!name || is_valid_utf8(*name));
}

// One domain object, preceded by a comma unless it is the first.
// Members in byte order: docroot, id, limit, name (when known), usage.
// Its texts must be valid UTF-8.
template <typename Out>
void put_domain(Out& w, bool first, uint32_t id, std::string_view docroot,
                const std::optional<std::string>& name, const TopFileMetrics& usage, const TopFileMetrics& limit) {
  const size_t text_room = 2 + 6 * docroot.size() + (name ? 2 + 6 * name->size() : 0);
  char* p = w.room(64 + kJsonNumberRoom + 2 * kMetricsRoom + text_room);
  if (!first) *p++ = ',';
  p = put(p, "{\"docroot\":");
  p = write_json_string(p, docroot);
  p = put(p, ",\"id\":");
  p = put_decimal(p, uint64_t{id});
  p = put(p, ",\"limit\":");
  p = put_metrics(p, limit);
  if (name) {
    p = put(p, ",\"name\":");
    p = write_json_string(p, *name);
  }
  p = put(p, ",\"usage\":");
  p = put_metrics(p, usage);
  *p++ = '}';
  w.commit(p);
}

// The opening of an entry object (preceded by a comma unless it is the
// first), up to where its domains go.
template <typename Out>
void put_entry_open(Out& w, bool first, bool has_domains) {
  char* p = w.room(16);
  if (!first) *p++ = ',';
  *p++ = '{';
  if (has_domains) p = put(p, "\"domains\":[");
  w.commit(p);
}

// The text of the last set of limits written: accounts on one package
// share their limits, so most entries repeat the previous entry's text.
// Figures are compared bit for bit (so 0.0 and -0.0, or two NaNs, are
// told apart exactly as the formatter would tell them apart).
static_assert(sizeof(TopFileMetrics) == 6 * sizeof(double), "figures compared as bytes must have no padding");

struct LimitsMemo {
  TopFileMetrics metrics;
  size_t size = 0;
  char text[kMetricsRoom];
};

char* put_limits(char* p, const TopFileMetrics& m, LimitsMemo* memo) {
  if (memo == nullptr) return put_metrics(p, m);
  if (memo->size != 0 && std::memcmp(&memo->metrics, &m, sizeof m) == 0) {
    std::memcpy(p, memo->text, memo->size);
    return p + memo->size;
  }
  char* end = put_metrics(p, m);
  memo->metrics = m;
  memo->size = static_cast<size_t>(end - p);
  std::memcpy(memo->text, p, memo->size);
  return end;
}

// The rest of an entry object after its domains.
// Members in byte order: domains (when any), id, limit, usage.
template <typename Out>
void put_entry_close(Out& w, bool has_domains, uint32_t id, const TopFileMetrics& usage,
                     const TopFileMetrics& limit, LimitsMemo* memo = nullptr) {
  char* p = w.room(64 + kJsonNumberRoom + 2 * kMetricsRoom);
  if (has_domains) p = put(p, "],");
  p = put(p, "\"id\":");
  p = put_decimal(p, uint64_t{id});
  p = put(p, ",\"limit\":");
  p = put_limits(p, limit, memo);
  p = put(p, ",\"usage\":");
  p = put_metrics(p, usage);
  *p++ = '}';
  w.commit(p);
}

template <typename Out>
void put_text(Out& w, std::string_view text) {
  char* p = w.room(text.size());
  std::memcpy(p, text.data(), text.size());
  w.commit(p + text.size());
}

template <typename Out>
void put_i64(Out& w, int64_t value) { w.commit(write_json_i64(w.room(kJsonNumberRoom), value)); }

bool put_entries(DocWriter& w, const std::vector<TopFileEntry>& entries) {
  put_text(w, "[");
  bool first = true;
  for (const TopFileEntry& e : entries) {
    put_entry_open(w, first, !e.domains.empty());
    first = false;
    for (size_t i = 0; i < e.domains.size(); ++i) {
      const TopFileDomain& d = e.domains[i];
      if (!domain_texts_valid(d.docroot, d.name)) return false;
      put_domain(w, i == 0, d.id, d.docroot, d.name, d.usage, d.limit);
    }
    put_entry_close(w, !e.domains.empty(), e.id, e.usage, e.limit);
  }
  put_text(w, "]");
  return true;
}

// A domain counts as metered when it used anything but memory.
bool is_metered(const TopFileMetrics& usage) {
  return usage.cpu.all > 0 || usage.io.all > 0 || usage.iops > 0 || usage.ep > 0 || usage.pno > 0;
}

}  // namespace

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

Result<std::string> top_file_document(int64_t timestamp, const std::vector<TopFileEntry>& users,
                                      const std::vector<TopFileEntry>& resellers) {
  std::string out;
  // About 560 bytes per entry without domains; one allocation in the
  // common case.
  out.resize(64 + (users.size() + resellers.size()) * 600);
  DocWriter w(out);
  put_text(w, "{\"resellers\":");
  if (!put_entries(w, resellers)) return CoreError::config("top file document: text is not valid UTF-8");
  put_text(w, ",\"timestamp\":");
  put_i64(w, timestamp);
  put_text(w, ",\"users\":");
  if (!put_entries(w, users)) return CoreError::config("top file document: text is not valid UTF-8");
  put_text(w, "}");
  out.resize(w.size());
  return out;
}

KolvarenixTopFileSaver::KolvarenixTopFileSaver(std::filesystem::path path, bool use_big_uids, TaggedEmitter tagged)
    : path_(std::move(path)), use_big_uids_(use_big_uids), tagged_(std::move(tagged)) {
  if (!tagged_) tagged_ = tagged_emitter(nullptr);
}

bool KolvarenixTopFileSaver::is_reseller_id(uint32_t id) const {
  const uint32_t threshold = use_big_uids_ ? kBigUidsResellerThreshold : kResellerThreshold;
  return id != kNoUid && id > threshold;
}

void KolvarenixTopFileSaver::group_domains(const ZelData& data) {
  const DomainOwnerMap& registry = *data.domain_owners;
  domain_rows_.clear();
  for (const auto& [key, usage] : *data.domain_usages_5s) {
    auto found = registry.find(key.second);
    if (found == registry.end() || found->second.owner_uid != key.first) continue;
    domain_rows_.push_back(DomainRow{key.first, key.second, &found->second, &usage});
  }
  std::sort(domain_rows_.begin(), domain_rows_.end(), [](const DomainRow& a, const DomainRow& b) {
    return a.owner != b.owner ? a.owner < b.owner : a.id < b.id;
  });
  owner_spans_.clear();
  for (uint32_t i = 0; i < domain_rows_.size(); ++i) {
    if (owner_spans_.empty() || owner_spans_.back().owner != domain_rows_[i].owner) {
      owner_spans_.push_back(OwnerSpan{domain_rows_[i].owner, i, i});
    }
    owner_spans_.back().end = i + 1;
  }
}

void KolvarenixTopFileSaver::report_owners_without_account(const ZelData& data) {
  // Spans are in owner order, so both lists come out sorted.
  const ZelUsageMap& usages = *data.zel_usages_5s;
  std::vector<uint32_t> idle, missing;
  size_t idle_domains = 0, missing_domains = 0;
  const UidSet& reseller_uids = *data.reseller_uids;
  for (const OwnerSpan& span : owner_spans_) {
    if (span.owner != 0 && usages.count(span.owner) != 0) continue;
    bool metered = false;
    for (uint32_t i = span.begin; i < span.end && !metered; ++i) {
      metered = is_metered(top_usage_metrics(*domain_rows_[i].usage));
    }
    const size_t count = span.end - span.begin;
    if (!metered || reseller_uids.count(span.owner) != 0) {
      idle.push_back(span.owner);
      idle_domains += count;
    } else {
      missing.push_back(span.owner);
      missing_domains += count;
    }
  }
  if (!idle.empty())
    log_debug(kTarget, kIdleMessage, {{"owners", log_display(uid_list(idle))}, {"domains", LogValue(idle_domains)}});
  if (!missing.empty() && missing != last_missing_owners_) {
    tagged_({{"feature", "domain_zel"}}, [&] {
      log_error(kTarget, kMissingMessage,
                {{"owners", log_display(uid_list(missing))}, {"domains", LogValue(missing_domains)}});
    });
  }
  last_missing_owners_ = std::move(missing);
}

const KolvarenixTopFileSaver::OwnerSpan* KolvarenixTopFileSaver::span_of(uint32_t owner) const {
  if (owner_spans_.empty()) return nullptr;
  auto it = std::lower_bound(owner_spans_.begin(), owner_spans_.end(), owner,
                             [](const OwnerSpan& s, uint32_t id) { return s.owner < id; });
  return it != owner_spans_.end() && it->owner == owner ? &*it : nullptr;
}

bool KolvarenixTopFileSaver::listed_texts_valid(const ZelData& data) const {
  // The domains listed are those of the owners with an account row.
  const ZelUsageMap& usages = *data.zel_usages_5s;
  for (const OwnerSpan& span : owner_spans_) {
    if (span.owner == 0 || usages.count(span.owner) == 0) continue;
    for (uint32_t i = span.begin; i < span.end; ++i) {
      const DomainEntry& entry = *domain_rows_[i].entry;
      if (!domain_texts_valid(entry.docroot, entry.domain_name)) return false;
    }
  }
  return true;
}

void KolvarenixTopFileSaver::write_document(const ZelData& data, StreamedReplace& w) const {
  // Resellers, then users, each in the usage map's order, with the
  // owner's domains.
  const ZelUsageMap& usages = *data.zel_usages_5s;
  LimitsMemo limits_memo;
  auto put_list = [&](bool want_resellers) {
    put_text(w, "[");
    bool first = true;
    for (const auto& [id, usage] : usages) {
      if (id == 0 || is_reseller_id(id) != want_resellers) continue;
      const OwnerSpan* span = span_of(id);
      put_entry_open(w, first, span != nullptr);
      first = false;
      if (span) {
        for (uint32_t i = span->begin; i < span->end; ++i) {
          const DomainRow& row = domain_rows_[i];
          put_domain(w, i == span->begin, row.id, row.entry->docroot, row.entry->domain_name,
                     top_usage_metrics(*row.usage), top_limit_metrics(*row.usage));
        }
      }
      put_entry_close(w, span != nullptr, id, top_usage_metrics(usage), top_limit_metrics(usage), &limits_memo);
    }
    put_text(w, "]");
  };
  put_text(w, "{\"resellers\":");
  put_list(true);
  put_text(w, ",\"timestamp\":");
  put_i64(w, data.timestamp);
  put_text(w, ",\"users\":");
  put_list(false);
  put_text(w, "}");
}

Status KolvarenixTopFileSaver::execute(ZelData& data) {
  if (data.zel_usages_5s->empty()) return {};
  // Only domains the registry vouches for, under the owner it names.
  group_domains(data);
  // Owners without an account row this tick (container 0 never has one)
  // have per-domain usage that the file leaves out.
  report_owners_without_account(data);
  // Checked before the file is begun, so a bad text leaves no trace.
  if (!listed_texts_valid(data)) return CoreError::config("top file document: text is not valid UTF-8");
  auto file = StreamedReplace::begin(path_, buffer_);
  if (!file.ok()) return CoreError::io(file.error().error);
  write_document(data, file.value());
  auto written = file.value().finish();
  if (!written.ok()) return CoreError::io(written.error().error);
  log_debug(kTarget, "KolvarenixTopFileSaver: wrote " + path_.string());
  return {};
}

std::unique_ptr<Plugin> make_kolvarenix_top_file_saver(const BuiltinContext& context) {
  return std::make_unique<KolvarenixTopFileSaver>(paths::host_path(paths::kTopFile), context.config.use_big_uids,
                                                  tagged_emitter(context.report_scope));
}

}  // namespace tessorim
