// The user-name collector: hourly, when collect_usernames is on, records
// the uid-to-name pairs of the host's regular users for the saver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/builtin_plugin.hpp"

namespace tessorim {

// Lists (uid, name) of the regular users in database order.
using RegularUserLister = std::vector<std::pair<uint32_t, std::string>> (*)();

class UsernamesCollector : public BuiltinPlugin<"UsernamesCollector"> {
 public:
  // `server_id` and `collect_usernames` are copies of the settings.
  UsernamesCollector(std::string server_id, RegularUserLister lister, bool collect_usernames);

  // The collect_usernames setting as it was at construction.
  bool is_enabled() const override { return enabled_; }
  // Replaces users with the listed users; never fails.
  Status execute(ZelData& data) override;

 private:
  std::string server_id_;
  RegularUserLister lister_;
  bool enabled_;
};

}  // namespace tessorim
