#include "core/domain_map.hpp"

#include <cstring>

#include "core/log.hpp"
#include "core/texts/utf8.hpp"
#include "core/zelapi.hpp"

namespace tessorim {

std::string decode_zed_name(std::string_view bytes) { return utf8_lossy(bytes); }

std::optional<ZedMapReader> load_zed_map_reader() {
  auto opened = open_zel_library();
  if (!opened.ok()) {
    log_debug(kZelApiLogTarget, "per-domain registry unavailable, cannot dlopen libzel (tried " +
                                    std::string(kZelLibraryNamesTried) + "): " + opened.error());
    return std::nullopt;
  }
  ZedMapReader reader;
  reader.library = std::move(opened.value().library);
  auto open = reader.library.symbol("zed_map_iter_open");
  if (!open.ok()) return std::nullopt;
  auto next = reader.library.symbol("zed_map_iter_next");
  if (!next.ok()) return std::nullopt;
  auto close = reader.library.symbol("zed_map_iter_close");
  if (!close.ok()) return std::nullopt;
  reader.open = reinterpret_cast<ZedMapReader::OpenFn>(open.value());
  reader.next = reinterpret_cast<ZedMapReader::NextFn>(next.value());
  reader.close = reinterpret_cast<ZedMapReader::CloseFn>(close.value());
  log_debug(kZelApiLogTarget, "per-domain registry reader loaded from " + opened.value().name);
  return reader;
}

std::vector<ZedMapEntry> read_zed_map(const ZedMapReader& reader, uint32_t id) {
  std::vector<ZedMapEntry> entries;
  void* iter = reader.open(id);
  if (iter == nullptr) return entries;
  // Set once: the library overwrites them on every successful call.
  const char* name = nullptr;
  uint32_t domain_id = 0;
  while (reader.next(iter, &name, &domain_id) == 0) {
    // Copied at once: the library owns the string only until the next call.
    if (name != nullptr) entries.emplace_back(decode_zed_name(std::string_view(name, std::strlen(name))), domain_id);
  }
  reader.close(iter);
  return entries;
}

}  // namespace tessorim
