// The container collector: takes one reading of the kernel's container
// lists per tick, keeps the previous one beside it, stamps the time and
// decides which reseller aggregate rows belong to real resellers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compat/proc_zel.hpp"
#include "core/clock.hpp"
#include "plugins/collectors/main_row_index.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/helpers/panel_api.hpp"
#include "plugins/helpers/reseller_ids.hpp"

namespace tessorim {

class ZelCollector : public BuiltinPlugin<"ZelCollector"> {
 public:
  // The host's "/proc/zel", the control-panel helper, the system user
  // database and the real clock.
  ZelCollector();
  // `root` holds "list" and "resellers/<entry>/list".
  ZelCollector(std::filesystem::path root, std::shared_ptr<PanelApi> panel, UidLookup uid_lookup, Clock& clock);

  // Reads the lists, stamps the reading, then resolves the reseller set and
  // admits the reseller rows it names. Fails with Io when the main list
  // exists but cannot be read, or with the parser's error; the cycle record
  // then keeps the last good reading and is marked `reading_failed`. An
  // absent main list gives an empty reading and succeeds.
  Status execute(ZelData& data) override;

  // The last reseller set the panel gave as usable (empty before any).
  const UidSet& known_resellers() const { return *known_; }

 private:
  // Asks for the reseller set, updates the known set and returns this
  // tick's admission filter (null: admit every aggregate row).
  const UidSet* resolve_filter();

  std::filesystem::path root_;
  std::shared_ptr<PanelApi> panel_;
  UidLookup uid_lookup_;
  Clock& clock_;
  SharedUidSet known_;
  // The main list's text and its rows by id of this tick, kept for their
  // room.
  std::string list_text_;
  MainRowIndex main_rows_;
  // This tick's reseller rows; their room serves the next tick.
  ResellerListRows resellers_;
};

}  // namespace tessorim
