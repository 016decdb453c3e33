// Fuzzes the process lister's table parse: any text gives a listing whose
// container columns never hold the id or thread-id columns, whose columns
// and threads are in order and found by their keys, and whose command
// values (the last column) carry no control characters.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/texts/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/snapshots/process_listing.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = tessorim::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto listing = tessorim::parse_zelps_output(text);
  for (uint32_t id : listing.ids()) {
    const auto found = listing.find(id);
    check(found.has_value(), "every listed id has an entry");
    const tessorim::ListedContainer& container = *found;
    check(container.columns.count("ID") == 0 && container.columns.count("TID") == 0,
          "container columns hold neither ID nor TID");
    for (auto it = container.columns.begin(); it != container.columns.end(); ++it) {
      check(it == container.columns.begin() || std::prev(it)->first < it->first, "columns in name order, each once",
            it->first);
      check(container.columns.find(it->first) == it, "each column found by its name", it->first);
    }
    for (auto it = container.threads.begin(); it != container.threads.end(); ++it) {
      check(it == container.threads.begin() || std::prev(it)->first < it->first, "threads in TID order, each once");
      check(container.threads.find(it->first) == it, "each thread found by its TID");
    }
    for (const auto& [tid, columns] : container.threads) {
      auto cmd = columns.find("CMD");
      if (cmd == columns.end()) continue;
      for (char c : cmd->second)
        check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "commands are escaped", cmd->second);
    }
  }
  return 0;
}
