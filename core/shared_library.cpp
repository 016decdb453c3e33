/*
 * Wraps the dlopen handle so that one object owns it, and turns loader failures into error texts.
 */
#include "core/shared_library.hpp"

#include <dlfcn.h>

namespace tessorim {

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    // Unloads the library held so far, whose handle would otherwise be lost.
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Result<SharedLibrary, std::string> SharedLibrary::open(const char* name) {
  ::dlerror();  // clear a stale error so the text below is this call's
  void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* err = ::dlerror();
    return std::string(err != nullptr ? err : kDlopenNoError);
  }
  return SharedLibrary(handle);
}

Result<void*, std::string> SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return std::string(kDlsymNoError);
  ::dlerror();
  void* addr = ::dlsym(handle_, name);
  // A symbol whose address is null counts as a failure too, even when dlerror reports nothing.
  if (addr == nullptr) {
    const char* err = ::dlerror();
    return std::string(err != nullptr ? err : kDlsymNoError);
  }
  return addr;
}

void SharedLibrary::reset() {
  if (handle_ != nullptr) {
    ::dlclose(handle_);
    // Makes a second reset, such as the destructor's, do nothing.
    handle_ = nullptr;
  }
}

}  // namespace tessorim
