// Whether limit bursting can run on this host: the operating system and
// the feature flag file decide. Shared by the daemon's burster, the
// bursting history tools and the burst watcher.
#pragma once

#include <string_view>

namespace tessorim {

// False on an Ubuntu host (an "ID=" line of /etc/os-release naming it),
// when the flag file does not exist, when /etc/redhat-release cannot be
// read or names no major release of at least 6, and for releases 6 and 7;
// true from release 8 on. `flag_path` is a fixed host path (resolved
// like every host path; callers pass paths::kBurstableFlag). Logs nothing.
bool bursting_available(std::string_view flag_path);

}  // namespace tessorim
