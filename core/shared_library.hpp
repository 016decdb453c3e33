// A shared library loaded at run time through the dynamic loader, unloaded
// when the owning object goes.
#pragma once

#include <string>

#include "core/error.hpp"

namespace tessorim {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  // Takes ownership of a handle returned by dlopen.
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  ~SharedLibrary() { reset(); }
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads a library by name with lazy symbol binding; the loader's error
  // text (or kDlopenNoError when it gives none) on failure.
  static Result<SharedLibrary, std::string> open(const char* name);

  // The address of an exported symbol, or the loader's error text.
  Result<void*, std::string> symbol(const char* name) const;

  bool loaded() const { return handle_ != nullptr; }
  // Unloads the library; a no-op when nothing is loaded.
  void reset();

 private:
  void* handle_ = nullptr;
};

// The texts used when the loader fails without saying why.
inline constexpr const char* kDlopenNoError = "dlopen failed, but system did not report the error";
inline constexpr const char* kDlsymNoError = "dlsym failed, but system did not report the error";

}  // namespace tessorim
