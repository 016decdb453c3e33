#include "core/domain_registry.hpp"

#include "core/files.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

Result<std::unordered_set<uint32_t>, std::string> list_domain_registry(const std::filesystem::path& dir) {
  auto names = list_dir(dir);
  if (!names.ok()) return names.error().display();
  std::unordered_set<uint32_t> ids;
  for (const std::string& name : names.value()) {
    if (!is_valid_utf8(name)) continue;
    if (auto id = parse_u32(name); id.ok()) ids.insert(id.value());
  }
  return ids;
}

}  // namespace tessorim
