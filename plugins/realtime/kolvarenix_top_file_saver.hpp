// KolvarenixTopFileSaver: on every tick replaces /var/zel/kolvarenix_top.json,
// the current usage and limits of every account and reseller container
// (accounts with their per-domain containers), which the top viewer reads.
// It also reports owners of per-domain usage that have no account row.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/realtime_records.hpp"
#include "core/report_scope.hpp"
#include "plugins/builtin_plugin.hpp"

namespace tessorim {


// The usage and limit figures of one tick's usage record, in the file's
// units: CPU in cores (÷ 100), memory in bytes (pages × 4096).
TopFileMetrics top_usage_metrics(const ZelUsage& usage);
TopFileMetrics top_limit_metrics(const ZelUsage& usage);

// The file's document: {"resellers":[...],"timestamp":N,"users":[...]},
// compact, members in byte order, floats with a fraction. Fails with
// CoreError::Config when a text (domain name, document root) is not UTF-8.
Result<std::string> top_file_document(int64_t timestamp, const std::vector<TopFileEntry>& users,
                                      const std::vector<TopFileEntry>& resellers);

class KolvarenixTopFileSaver : public BuiltinPlugin<"KolvarenixTopFileSaver"> {
 public:
  static constexpr uint32_t kResellerThreshold = 1000000000;
  static constexpr uint32_t kBigUidsResellerThreshold = 2147483647;

  KolvarenixTopFileSaver(std::filesystem::path path, bool use_big_uids, TaggedEmitter tagged = {});

  // Builds and writes the file; CoreError::Io when the file cannot be
  // written (the previous one stays), nothing at all when the tick has no
  // usage records.
  Status execute(ZelData& data) override;

  // True when the container id is listed under "resellers".
  bool is_reseller_id(uint32_t id) const;

 private:
  std::filesystem::path path_;
  bool use_big_uids_;
  TaggedEmitter tagged_;
  std::vector<uint32_t> last_missing_owners_;

  // Scratch kept across ticks so that an ordinary tick allocates nothing
  // for the document: one row per registry-vouched domain (sorted by owner,
  // then id) and one span per owner.
  struct DomainRow {
    uint32_t owner;
    uint32_t id;
    const DomainEntry* entry;
    const ZelUsage* usage;
  };
  struct OwnerSpan {
    uint32_t owner;
    uint32_t begin;
    uint32_t end;
  };
  std::vector<DomainRow> domain_rows_;
  std::vector<OwnerSpan> owner_spans_;
  // The room the file is written through, kept for the next tick.
  std::string buffer_;

  // Fills domain_rows_ and owner_spans_ from the tick's domain usage.
  void group_domains(const ZelData& data);
  // Logs the owners whose domains the file leaves out for want of an
  // account row: idle ones at debug, metered ones once as an error.
  void report_owners_without_account(const ZelData& data);
  // The span of `owner`'s domains, or nullptr.
  const OwnerSpan* span_of(uint32_t owner) const;
  // Whether every text the document lists is valid UTF-8.
  bool listed_texts_valid(const ZelData& data) const;
  // The document, streamed to the file as it is built.
  void write_document(const ZelData& data, StreamedReplace& out) const;
};

}  // namespace tessorim
