// The per-domain container map of the container library: for one account
// container, the domains that have a container of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared_library.hpp"

namespace tessorim {

// The library's three map-iterator functions, and the library itself,
// loaded on its own (no initialisation, no lock). Unloaded when released.
struct ZedMapReader {
  using OpenFn = void* (*)(uint32_t);
  using NextFn = int32_t (*)(void*, const char**, uint32_t*);
  using CloseFn = void (*)(void*);

  OpenFn open = nullptr;
  NextFn next = nullptr;
  CloseFn close = nullptr;
  SharedLibrary library;
};

// One domain of a container's map: its name and its per-domain id.
using ZedMapEntry = std::pair<std::string, uint32_t>;

// Loads the reader from "libzel.so.0" (else "libzel.so"). None when the
// library cannot be loaded (logged at debug level) or lacks a function.
std::optional<ZedMapReader> load_zed_map_reader();

// The map of container `id` in the library's order; empty when the
// container has none. Names that are not valid UTF-8 get U+FFFD in place
// of each invalid sequence; entries without a name are skipped.
std::vector<ZedMapEntry> read_zed_map(const ZedMapReader& reader, uint32_t id);

// A name handed out by the library as UTF-8 text, each maximal invalid
// sequence replaced by U+FFFD.
std::string decode_zed_name(std::string_view bytes);

}  // namespace tessorim
