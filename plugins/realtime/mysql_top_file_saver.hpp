// MySQLTopFileSaver: on demand, turns the database vexator's top tool
// (/usr/sbin/vexmon -c) into /var/zel/kolvarenix_vexmon.json, the current
// MySQL usage per database user. Readers ask for fresh figures by touching
// the marker /var/zel/vexator.ts; the tool runs only on ticks within 60
// seconds of the marker's last change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "plugins/builtin_plugin.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// One database user's figures in the file.
struct DbVexStats {
  std::string cause_of_restrict = "-";  // "cpu", "read", "write", "unknown" or "-"
  int64_t cpu = 0;
  int64_t io = 0;  // read + write, size suffixes applied
  int64_t time_of_restrict = 0;

  bool operator==(const DbVexStats&) const = default;
};

// The users of the file by name, in byte order of the names.
using VexmonData = std::map<std::string, DbVexStats>;

// A vexmon amount: a signed decimal, or one with a K/M/G suffix (either
// case, powers of 1024, wrapping); anything else, and "", gives 0.
int64_t parse_vexmon_amount(std::string_view text);

// The text without one trailing "\n" and the "\r" right before it.
std::string_view trim_line_end(std::string_view text);

// The users of vexmon's output (valid UTF-8): the first line is a header;
// lines of 4 fields or fewer are ignored; a later line for the same user
// replaces the earlier one.
VexmonData parse_vexmon_output(std::string_view text);

// The compact document {"dbvex_data":{...}}.
std::string vexmon_document(const VexmonData& users);

// Where the plugin looks and writes; the host's fixed paths by default.
struct VexmonPaths {
  std::filesystem::path vexmon;
  std::filesystem::path output;
  std::filesystem::path touch;

  static VexmonPaths host_default();
};

class MySQLTopFileSaver : public BuiltinPlugin<"MySQLTopFileSaver"> {
 public:
  // The longest vexmon may run; a tool that hangs must not stall the tick
  // loop (the tick interval is 5 seconds by default).
  static constexpr uint64_t kVexmonTimeoutSecs = 10;
  // The marker's age up to which a request counts as fresh.
  static constexpr int64_t kFreshSeconds = 60;

  // Notes whether vexmon exists and, when it does, prepares the marker
  // (created without truncation, mode 0644, owned by "nobody" when that
  // user exists). Never fails; problems are logged.
  MySQLTopFileSaver(VexmonPaths paths, HelperRunner& runner, Clock& clock,
                    uint64_t timeout_secs = kVexmonTimeoutSecs);
  // Removes the marker, ignoring failure.
  ~MySQLTopFileSaver() override;
  MySQLTopFileSaver(const MySQLTopFileSaver&) = delete;
  MySQLTopFileSaver& operator=(const MySQLTopFileSaver&) = delete;

  // Runs vexmon on a fresh request and writes the file; always succeeds
  // (failures are logged; a failed tool still gives an empty "dbvex_data").
  Status execute(ZelData& data) override;

  bool vexmon_present() const { return vexmon_present_; }

 private:
  bool request_is_fresh();
  VexmonData run_vexmon();
  void prepare_touch_file();

  VexmonPaths paths_;
  HelperRunner& runner_;
  Clock& clock_;
  uint64_t timeout_secs_;
  bool vexmon_present_ = false;
};

}  // namespace tessorim
