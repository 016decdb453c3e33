// The host's per-domain container registry (/etc/container/zed_ids): a
// folder with one entry per per-domain container, named by its id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "core/error.hpp"

namespace tessorim {

// The distinct ids of the entries named by a whole unsigned 32-bit decimal
// ("+" allowed); other names and names that are not UTF-8 are left out.
// The operating system's text when the folder cannot be listed.
Result<std::unordered_set<uint32_t>, std::string> list_domain_registry(const std::filesystem::path& dir);

}  // namespace tessorim
