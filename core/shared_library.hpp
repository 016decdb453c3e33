// A shared library loaded at run time through the dynamic loader, unloaded
// when the owning object goes.
#pragma once

#include <string>
#include <utility>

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
  // Points `fn` at the exported function `name`; the loader's error text
  // when there is none.
  template <typename Fn>
  Result<void, std::string> bind(Fn*& fn, const char* name) const {
    auto addr = symbol(name);
    if (!addr.ok()) return std::move(addr).error();
    fn = reinterpret_cast<Fn*>(addr.value());
    return {};
  }

  bool loaded() const { return handle_ != nullptr; }
  // Unloads the library; a no-op when nothing is loaded.
  void reset();
  // Gives up ownership: the library stays loaded for the rest of the
  // process.
  void* release() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_ = nullptr;
};

// A client library's table of functions, loaded by the first call for the
// rest of the process, so that a program links only what it uses on every
// run. `Api::bind_all(const SharedLibrary&)` fills the table, or, for a
// table that only resolves its functions, the bind_functions() of
// TESSORIM_LIBRARY_FUNCTIONS; the result, kept for later calls, is the
// table or the loader's error text.
template <typename Api>
const Result<const Api*, std::string>& process_library(const char* name) {
  // Neither the answer nor the library is ever destroyed: a bound function
  // may be called until the process ends, from any thread, also while the
  // static objects are being destroyed at exit.
  static const auto* loaded = new Result<const Api*, std::string>([name]() -> Result<const Api*, std::string> {
    auto library = SharedLibrary::open(name);
    if (!library.ok()) return std::move(library).error();
    static Api api;
    Result<void, std::string> bound = [&] {
      if constexpr (requires { api.bind_all(library.value()); })
        return api.bind_all(library.value());
      else
        return api.bind_functions(library.value());
    }();
    if (!bound.ok()) return std::move(bound).error();
    library.value().release();
    return &api;
  }());
  return *loaded;
}

// The same with the loader's text given as "<what> <name> could not be
// loaded: <reason>".
template <typename Api>
Result<const Api*, std::string> load_library(const char* name, const char* what) {
  const auto& loaded = process_library<Api>(name);
  if (loaded.ok()) return loaded.value();
  return std::string(what) + " " + name + " could not be loaded: " + loaded.error();
}

// Inside a function table: one pointer member per name of the X-macro
// LIST, and bind_functions(), which resolves them in order and fails with
// the loader's text at the first one missing.
#define TESSORIM_LIBRARY_FUNCTIONS(LIST)                                                          \
  LIST(TESSORIM_LIBRARY_MEMBER)                                                                   \
  Result<void, std::string> bind_functions(const SharedLibrary& library) {                        \
    LIST(TESSORIM_LIBRARY_BIND)                                                                   \
    return {};                                                                                    \
  }
#define TESSORIM_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define TESSORIM_LIBRARY_BIND(name) \
  if (auto bound = library.bind(name, #name); !bound.ok()) return bound;

// The texts used when the loader fails without saying why.
inline constexpr const char* kDlopenNoError = "dlopen failed, but system did not report the error";
inline constexpr const char* kDlsymNoError = "dlsym failed, but system did not report the error";

}  // namespace tessorim
