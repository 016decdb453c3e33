#include "core/domain_registry.hpp"

#include <system_error>

#include "core/texts/numbers.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

Result<std::unordered_set<uint32_t>, std::string> list_domain_registry(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return os_error_text(ec.value());
  std::unordered_set<uint32_t> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error_text(ec.value());
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto id = parse_u32(name); id.ok()) ids.insert(id.value());
  }
  if (ec) return os_error_text(ec.value());
  return ids;
}

}  // namespace tessorim
