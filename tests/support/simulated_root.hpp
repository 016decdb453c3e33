// Test helper: a temporary simulated host root. While it lives,
// TESSORIM_ROOT points at it (the earlier value comes back afterwards),
// so fixed host paths resolve below it; files are written by host path.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/host_paths.hpp"

namespace tessorim::testing {

class SimulatedRoot {
 public:
  SimulatedRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-root-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    root_ = made ? std::filesystem::path(made) : std::filesystem::path();
    if (const char* old = std::getenv("TESSORIM_ROOT")) saved_ = old;
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
  }
  ~SimulatedRoot() {
    if (saved_) {
      ::setenv("TESSORIM_ROOT", saved_->c_str(), 1);
    } else {
      ::unsetenv("TESSORIM_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SimulatedRoot(const SimulatedRoot&) = delete;
  SimulatedRoot& operator=(const SimulatedRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Writes `text` at the fixed host path (folders created); returns where.
  std::filesystem::path write(std::string_view host_path, std::string_view text) const {
    std::filesystem::path p = paths::host_path(host_path);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }
  void remove(std::string_view host_path) const {
    std::error_code ec;
    std::filesystem::remove(paths::host_path(host_path), ec);
  }

 private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

}  // namespace tessorim::testing
