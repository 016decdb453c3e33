// The binding against the stand-in libzel.so.0 on the library path: slot
// order, error texts, the lock, release, and the per-domain map reader.
#include "core/zelapi.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/domain_map.hpp"
#include "tests/core/zelapi_stub_env.hpp"
#include "tests/support/log_capture.hpp"

namespace tessorim {
namespace {

using testing::LogCapture;
using testing::ZelStubEnv;

TEST(SaturateToSlot, KeepsWhatFitsAndSaturatesTheRest) {
  struct Case {
    uint64_t in;
    uint32_t out;
  };
  // Plain truncation would turn 2^32 into 0 and 2^32 + 1 into 1, so these two rows tell saturation
  // from wrapping.
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {4294967295ull, 4294967295u},
                        {4294967296ull, 4294967295u},  // 2^32 must not reach the kernel as 0
                        {4294967297ull, 4294967295u},
                        {18446744073709551615ull, 4294967295u}};
  for (const Case& c : cases) EXPECT_EQ(saturate_to_slot(c.in), c.out) << c.in;
}

// Eight distinct values make any swap visible: ncpu moves ahead of io, ep moves ahead of mem, and
// the sixth slot stays 0 because no field feeds it.
TEST(MakeKernelLimits, SlotOrderDiffersFromFieldOrder) {
  ZelLimits l{.cpu = 1, .io = 2, .ncpu = 3, .mem = 4, .ep = 5, .pmem = 6, .nproc = 7, .iops = 8};
  EXPECT_EQ(make_kernel_limits(l).slots, (std::array<uint32_t, 9>{1, 3, 2, 5, 4, 0, 6, 7, 8}));
}

TEST(LoadZelApi, LoadsTheVersionedNameAndInitialisesOnce) {
  ZelStubEnv stub;
  LogCapture cap;
  auto opened = open_zel_library();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened.value().name, "libzel.so.0");

  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  auto loaded = cap.find("libzel loaded from libzel.so.0");
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->level, LogLevel::Debug);
  EXPECT_EQ(loaded->target, "tessorim_core::zelapi");
  auto init = cap.find("libzel initialized successfully");
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->level, LogLevel::Info);
  // The library has been opened twice by now, yet only load_zel_api initialises it, so a single
  // line is expected.
  EXPECT_EQ(stub.count_calls("init_zel"), 1u);
}

TEST(ZelApiSetLimits, PassesTheNineSlotsInKernelOrder) {
  ZelStubEnv stub;
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  ZelLimits l{.cpu = 100, .io = 2048, .ncpu = 2, .mem = 1048576, .ep = 20, .pmem = 262144, .nproc = 100, .iops = 1024};
  ASSERT_TRUE(zel_api_set_limits(*api, 7, l).ok());
  // 2^32 in cpu and the largest iops saturate instead of wrapping to 0.
  l.cpu = 4294967296ll;
  l.iops = std::numeric_limits<int64_t>::max();
  // The largest uint32_t as id must come out unchanged at the head of the second line, which a
  // signed or narrowed id would not.
  ASSERT_TRUE(zel_api_set_limits(*api, 4294967295u, l).ok());
  EXPECT_EQ(stub.setup_lines(), (std::vector<std::string>{
                                    "7 100 2 2048 20 1048576 0 262144 100 1024",
                                    "4294967295 4294967295 2 2048 20 1048576 0 262144 100 4294967295",
                                }));
}

TEST(ZelApiSetLimits, ErrorCodesAndIdZero) {
  ZelStubEnv stub;
  // Pairs of id=code: ZEL 7 gets -22 and ZEL 9 gets 5, so positive codes must count as failures
  // too. An id without a pair succeeds.
  setenv("ZEL_STUB_CODES", "7=-22,9=5", 1);
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  struct Case {
    uint32_t id;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {7, "zel_setup failed for ZEL 7: error code -22"},
      {9, "zel_setup failed for ZEL 9: error code 5"},
      {8, ""},  // the binding stays usable after a failure
      {0, "Cannot alter ZEL with id 0"},
  };
  for (const Case& c : cases) {
    auto r = zel_api_set_limits(*api, c.id, ZelLimits{.cpu = 1, .io = 1});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.id;
    } else {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(stub.count_calls("zel_setup 0"), 0u) << "id 0 never reaches the library";
  // The calls for 7, 9 and 8 are recorded even when they return an error; only id 0 is missing.
  EXPECT_EQ(stub.setup_lines().size(), 3u);
}

TEST(ZelApiSetLimits, NegativeLimitsNeverReachTheLibrary) {
  ZelStubEnv stub;
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  // Each word in turn: wrapped, -1 would lift the limit to 4294967295.
  int64_t ZelLimits::*words[] = {&ZelLimits::cpu, &ZelLimits::io,  &ZelLimits::ncpu,  &ZelLimits::mem,
                                 &ZelLimits::ep,  &ZelLimits::pmem, &ZelLimits::nproc, &ZelLimits::iops};
  for (auto word : words) {
    // Built afresh in each round so that just one word is negative, and a check that skipped a
    // field would fail for that field.
    ZelLimits l{.cpu = 100, .io = 1024};
    l.*word = -1;
    auto r = zel_api_set_limits(*api, 7, l);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Refusing negative limits for ZEL 7");
  }
  EXPECT_TRUE(stub.setup_lines().empty());
  EXPECT_EQ(stub.count_calls("zel_setup 7"), 0u);
}

TEST(ZelApiSetLimits, PoisonedLockRefusesEveryLaterCallButIdZeroKeepsItsText) {
  ZelStubEnv stub;
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  // The exception reaches the caller and also leaves the lock marked as poisoned for good. The
  // loop below asks twice to show that a refusal does not clear the mark.
  EXPECT_THROW(api->run_locked([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
  for (int i = 0; i < 2; ++i) {
    auto r = zel_api_set_limits(*api, 7, ZelLimits{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "libzel mutex poisoned: poisoned lock: another task failed inside");
  }
  // The id is checked before the state of the lock, so this error text stays the same on a
  // poisoned binding.
  auto zero = zel_api_set_limits(*api, 0, ZelLimits{});
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Cannot alter ZEL with id 0");
  EXPECT_TRUE(stub.setup_lines().empty());
}

TEST(ZelApiSetLimits, CallsFromSeveralThreadsNeverOverlap) {
  ZelStubEnv stub;
  // The delay keeps each call inside the library long enough for an unlocked second call to
  // collide with it. It is set before the threads start because changing the environment while
  // other threads read it is a race.
  setenv("ZEL_STUB_SETUP_DELAY_US", "100", 1);
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  std::vector<std::thread> threads;
  for (uint32_t t = 1; t <= 4; ++t) {
    // Both captures are copies: t changes with the loop, and each thread needs its own hold on the
    // binding.
    threads.emplace_back([api, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(zel_api_set_limits(*api, t, ZelLimits{.cpu = 1}).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(stub.setup_lines().size(), 40u);
  EXPECT_EQ(stub.count_calls("overlap"), 0u);
}

TEST(LoadZelApi, NullInitGivesNoBindingAndNoDestroy) {
  ZelStubEnv stub;
  setenv("ZEL_STUB_INIT_NULL", "1", 1);
  LogCapture cap;
  EXPECT_EQ(load_zel_api(), nullptr);
  auto err = cap.find("init_zel() returned NULL \u2014 ZEL kernel module not available");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->level, LogLevel::Error);
  EXPECT_EQ(stub.count_calls("init_zel"), 1u);
  // A null result leaves no handle to release, so destroy_zel must not run even though init_zel
  // did.
  EXPECT_EQ(stub.count_calls("destroy_zel"), 0u);
}

TEST(LoadZelApi, LastHolderReleasesOnce) {
  ZelStubEnv stub;
  LogCapture cap;
  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  auto copy = api;
  // Dropping one of two holders must leave the library initialised; the call through copy below
  // relies on that.
  api.reset();
  EXPECT_EQ(stub.count_calls("destroy_zel"), 0u);
  EXPECT_FALSE(cap.contains("libzel destroyed"));
  EXPECT_TRUE(zel_api_set_limits(*copy, 3, ZelLimits{}).ok());
  copy.reset();
  EXPECT_EQ(stub.count_calls("destroy_zel"), 1u);
  auto destroyed = cap.find("libzel destroyed");
  ASSERT_NE(destroyed, nullptr);
  EXPECT_EQ(destroyed->level, LogLevel::Debug);
}

// The simulated host keeps the stand-in's state under $TESSORIM_ROOT when
// no ZEL_STUB_* variable is set: the simulator reads and writes these files.
TEST(StandInLibrary, KeepsItsStateUnderTheSimulatedRoot) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("zelsim_root_" + std::to_string(::getpid()));
  const fs::path state = root / "var/lib/zelsim";
  fs::create_directories(state);
  std::ofstream(state / "setup_codes") << "7=-1\n8=-5\n";
  std::ofstream(state / "domain_map") << "20 9001 /home/dave/public_html\n";
  const char* old_root = std::getenv("TESSORIM_ROOT");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // replaces the variable.
  const std::string saved = old_root != nullptr ? old_root : "";
  setenv("TESSORIM_ROOT", root.c_str(), 1);

  auto api = load_zel_api();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(zel_api_set_limits(*api, 5, ZelLimits{.cpu = 1, .io = 2}).ok());
  auto failed = zel_api_set_limits(*api, 8, ZelLimits{});
  auto reader = load_zed_map_reader();
  ASSERT_TRUE(reader.has_value());
  auto map = read_zed_map(*reader, 20);
  // Written only after the first binding and the reader have been loaded, since this file makes
  // the next load_zel_api return null.
  std::ofstream(state / "no_module") << "";
  auto none = load_zel_api();

  // The log is read into memory before its folder is removed. The environment is restored ahead of
  // the checks below, because a failing ASSERT leaves the test at once.
  std::ifstream log(state / "zel_setup.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(log, l);) lines.push_back(l);
  if (old_root != nullptr) setenv("TESSORIM_ROOT", saved.c_str(), 1); else unsetenv("TESSORIM_ROOT");
  fs::remove_all(root);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "zel_setup failed for ZEL 8: error code -5");
  EXPECT_EQ(lines, (std::vector<std::string>{"5 1 0 2 0 0 0 0 0 0", "8 0 0 0 0 0 0 0 0 0"}));
  EXPECT_EQ(map, (std::vector<ZedMapEntry>{{"/home/dave/public_html", 9001}}));
  EXPECT_EQ(none, nullptr);
}

// Gives each map test a fresh stub environment and a loaded reader. The stub is a member, so its
// variables are set before SetUp loads the library, and being declared first it is destroyed after
// the reader. If the ASSERT in SetUp fails, gtest does not run the test body, so tests may
// dereference reader_ unchecked.
class ZedMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_ = load_zed_map_reader();
    ASSERT_TRUE(reader_.has_value());
  }
  ZelStubEnv stub_;
  std::optional<ZedMapReader> reader_;
};

TEST_F(ZedMapTest, ReaderNeedsNoInitialisation) {
  LogCapture cap;
  auto again = load_zed_map_reader();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(cap.contains("per-domain registry reader loaded from libzel.so.0"));
  // The call log exists since before SetUp, so this zero covers both loads of the reader.
  EXPECT_EQ(stub_.count_calls("init_zel"), 0u);
}

TEST_F(ZedMapTest, MapsInTheLibrarysOrder) {
  using Map = std::vector<ZedMapEntry>;
  struct Case {
    uint32_t id;
    Map want;
    size_t closes;
  };
  // The ids of the first map run 5001, 5003, 5002, so sorting the entries by id or by name would
  // fail this row.
  const Case cases[] = {
      {10, {{"/home/alice/public_html", 5001}, {"/home/alice/shop.example", 5003}, {"/home/alice/blog.example", 5002}}, 1},
      {11, {}, 1},  // an iterator that ends at once is still closed
      {12, {{"/home/bob/a", 6001}, {"/home/bob/c", 6003}}, 1},  // the nameless entry is skipped
      {13, {{"/home/carol/caf\uFFFD", 7001}, {"/home/carol/\uFFFD", 7002}}, 1},
      {99, {}, 0},  // no map: open returns null, nothing to close
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_zed_map(*reader_, c.id), c.want) << c.id;
    // Each id occurs once in the table, and count_calls compares whole lines, so exactly one open
    // is expected per row, even where it returns null.
    EXPECT_EQ(stub_.count_calls("zed_map_iter_open " + std::to_string(c.id)), 1u);
    EXPECT_EQ(stub_.count_calls("zed_map_iter_close " + std::to_string(c.id)), c.closes) << c.id;
  }
}

// A cut-off but so far valid sequence becomes one mark: F0 9F 98 gives one, and a following x is
// kept. A byte that cannot continue its predecessor starts anew: A0 may not follow ED, so ED, A0
// and 80 give three marks.
TEST(DecodeZedName, ReplacesEachMaximalInvalidSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal is split after \xFF because a hex escape takes every hex digit that follows, and b
  // is one.
  const Case cases[] = {
      {"plain.example", "plain.example"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xF0\x9F\x98", "\uFFFD"},             // one truncated sequence, one mark
      {"\xF0\x9F\x98" "x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},           // overlong: every byte invalid
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xE2\x82", "\uFFFD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_zed_name(c.in), c.out);
}

}  // namespace
}  // namespace tessorim
