// The domain registry collector: keeps the set of owners registered for
// per-domain isolation and the table of their per-domain containers
// (document root, domain name, owner), refreshed only when the registry
// directory changes and only for the owners whose files changed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/domain_map.hpp"
#include "core/report_scope.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/collectors/panel_domain_lookup.hpp"

namespace tessorim {

// A file's modification time to the nanosecond.
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// The modification time of a path (symbolic links followed), or none.
std::optional<FileTime> file_mtime(const std::filesystem::path& path);


class DomainRegistryCollector : public BuiltinPlugin<"DomainRegistryCollector"> {
 public:
  // The host's "/etc/container/zed_ids", the container library's map
  // (when it loads) and the control panel.
  DomainRegistryCollector();
  DomainRegistryCollector(std::filesystem::path registry_dir, std::optional<ZedMapReader> reader,
                          PanelDomainLookup lookup, TaggedEmitter report_scope = {});

  // Always succeeds; writes domain_map and domain_owners.
  Status execute(ZelData& data) override;

 private:
  void refresh(const UidSet& owners);

  std::filesystem::path dir_;
  std::optional<FileTime> last_seen_;
  std::unordered_map<uint32_t, FileTime> owner_cache_;
  // Owners of the last refresh whose domain names could not be asked.
  UidSet unasked_owners_;
  SharedUidSet owners_;
  SharedDomainOwnerMap domains_;
  std::optional<ZedMapReader> reader_;
  PanelDomainLookup lookup_;
  TaggedEmitter report_scope_;
};

}  // namespace tessorim
