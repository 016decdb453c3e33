// Who runs the tool: the real uid and whether the process lives in the
// host's initial user namespace, read from procfs in a way that refuses a
// fake /proc. Root powers (another server ID, crash reports) need both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"

namespace tessorim::cli {

// True when the process is in the initial user namespace: /proc is
// procfs, its "self" entry is the directory procfs lists, and that
// directory's uid_map (on procfs, the listed file) holds the identity map.
// False on any failure; nothing is logged.
bool caller_in_initial_userns();

// True when a uid_map text holds exactly one non-blank line whose fields
// are "0", "0" and "4294967295".
bool uid_map_is_initial(std::string_view text);

// The caller's identity as the access rules use it.
struct Caller {
  uint32_t uid = 0;           // the real uid
  bool initial_userns = false;
  // Root in the host's initial user namespace.
  bool is_host_root() const { return uid == 0 && initial_userns; }
};

// The real uid and caller_in_initial_userns() of this process: a tool
// computes it once, at its start, and hands it to every check.
Caller current_caller();

// The server ID a query may use: the requested one for host root, the
// settings' server_id when none is requested or the request equals it,
// and none (the caller answers "Permission denied") otherwise.
std::optional<std::string> effective_server_id(const Config& config, const std::optional<std::string>& requested,
                                               const Caller& caller);

}  // namespace tessorim::cli
