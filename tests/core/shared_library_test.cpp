// A client library's function table loaded on first use: its functions
// are reached through the table, and a missing library or function is an
// error that names it, the same for every later call.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/shared_library.hpp"

namespace tessorim {
namespace {

struct MathApi {
  double (*cos)(double) = nullptr;
  Result<void, std::string> bind_all(const SharedLibrary& library) { return library.bind(cos, "cos"); }
};

// A library no test program links, so that only the table holds it.
struct PqVersionApi {
  int (*version)() = nullptr;
  Result<void, std::string> bind_all(const SharedLibrary& library) { return library.bind(version, "PQlibVersion"); }
};

struct MissingLibraryApi {
  Result<void, std::string> bind_all(const SharedLibrary&) { return {}; }
};

struct MissingFunctionApi {
  double (*cos)(double) = nullptr;
  void (*absent)() = nullptr;
  Result<void, std::string> bind_all(const SharedLibrary& library) {
    if (auto bound = library.bind(cos, "cos"); !bound.ok()) return bound;
    return library.bind(absent, "tessorim_no_such_function");
  }
};

TEST(ProcessLibrary, BindsTheFunctionsOnceForTheProcess) {
  const auto& first = process_library<MathApi>("libm.so.6");
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(first.value()->cos, nullptr);
  EXPECT_DOUBLE_EQ(first.value()->cos(0.5), std::cos(0.5));
  const auto& again = process_library<MathApi>("libm.so.6");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());
}

// A thread may still be calling into a client library while the process
// exits (an abandoned notifier run, say): the library must stay mapped
// until the end, not be unloaded with the static objects.
TEST(ProcessLibrary, StaysLoadedWhileAThreadCallsItAtExit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto& api = process_library<PqVersionApi>("libpq.so.5");
    if (!api.ok()) ::_exit(3);
    std::atomic<bool> calling{false};
    std::thread([&api, &calling] {
      for (;;) {
        if (api.value()->version() <= 0) ::_exit(4);
        calling.store(true);
      }
    }).detach();
    while (!calling.load()) std::this_thread::yield();
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: libpq.so.5 could not be loaded; 4: its version call failed";
}

TEST(ProcessLibrary, AMissingLibraryOrFunctionIsAnErrorThatNamesIt) {
  struct Case {
    std::string error;
    std::string again;
    const char* named;
  };
  auto errors = [](const auto& first, const auto& again) {
    return std::pair<std::string, std::string>(first.ok() ? "" : first.error(), again.ok() ? "" : again.error());
  };
  const auto [lib_error, lib_again] = errors(process_library<MissingLibraryApi>("libtessorim-no-such-library.so.9"),
                                             process_library<MissingLibraryApi>("libtessorim-no-such-library.so.9"));
  const auto [fn_error, fn_again] = errors(process_library<MissingFunctionApi>("libm.so.6"),
                                           process_library<MissingFunctionApi>("libm.so.6"));
  for (const Case& c : {Case{lib_error, lib_again, "libtessorim-no-such-library.so.9"},
                        Case{fn_error, fn_again, "tessorim_no_such_function"}}) {
    EXPECT_NE(c.error.find(c.named), std::string::npos) << c.error;
    EXPECT_EQ(c.again, c.error) << "a later call gives the first call's answer";
  }
}

}  // namespace
}  // namespace tessorim
