// Construction order, the order sort, external plugins slotting in and the
// --plugins narrowing with its last-position rule and immediate release.
#include "server/pipeline_builder.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "tests/server/pipeline_fakes.hpp"

namespace tessorim {
namespace {

using testing::FakePlugin;

// Points at the running test's events_ from SetUp to TearDown and is null otherwise, hence the
// checks in TracedPlugin. Plugins held by a test body die before TearDown, so their drops still
// land in a live vector.
std::vector<std::string>* g_events = nullptr;

// Records its construction and release in g_events.
class TracedPlugin : public FakePlugin {
 public:
  // Reads name_, because the parameter has already been moved from when the body runs.
  TracedPlugin(std::string name, uint32_t order) : FakePlugin(std::move(name), order) {
    if (g_events) g_events->push_back("new " + name_);
  }
  ~TracedPlugin() override {
    if (g_events) g_events->push_back("drop " + name_);
  }
};

// Instantiated once per table row, so that a plain function pointer without captured state knows
// which name and order to give its plugin.
template <size_t I>
std::unique_ptr<Plugin> make_builtin(const BuiltinContext&) {
  return std::make_unique<TracedPlugin>(std::string(kBuiltinPlugins[I].name), kBuiltinPlugins[I].order);
}

// Expands to one row per index, in table order. The outermost braces are for std::array, the next
// for the array inside it, the innermost for a single row.
template <size_t... I>
std::array<BuiltinPluginEntry, sizeof...(I)> make_fake_table(std::index_sequence<I...>) {
  return {{{kBuiltinPlugins[I], &make_builtin<I>}...}};
}

// The real table's rows, every one with a fake factory.
const auto kFakeTable = make_fake_table(std::make_index_sequence<kBuiltinPlugins.size()>{});

std::vector<std::string> names_of(const PluginList& plugins) {
  std::vector<std::string> out;
  for (auto& p : plugins) out.emplace_back(p->name());
  return out;
}

// Read from the real table, so moving a row does not upset the comparison; the literal counts and
// names in the tests below do have to follow the table.
std::vector<std::string> table_names() {
  std::vector<std::string> out;
  for (auto& info : kBuiltinPlugins) out.emplace_back(info.name);
  return out;
}

class PipelineBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { g_events = &events_; }
  void TearDown() override { g_events = nullptr; }

  // Without externals the source stays an empty function, and no "discover" event is recorded.
  PluginList build(const std::vector<std::string>& names, std::vector<std::pair<std::string, uint32_t>> external = {}) {
    ExternalPluginSource source;
    if (!external.empty()) {
      source = [external, this] {
        events_.push_back("discover");
        PluginList out;
        for (auto& [n, o] : external) out.push_back(std::make_unique<TracedPlugin>(n, o));
        return out;
      };
    }
    return build_plugin_pipeline(BuiltinContext{config_}, names, source, kFakeTable);
  }

  Config config_;
  std::vector<std::string> events_;
};

TEST_F(PipelineBuilderTest, WithoutNamesTheBuiltinsRunInTableOrder) {
  auto plugins = build({});
  EXPECT_EQ(names_of(plugins), table_names());
  ASSERT_EQ(events_.size(), 21u);
  EXPECT_EQ(events_.front(), "new ZelCollector");
  EXPECT_EQ(events_.back(), "new HistoryCleaner");
}

// The 21 built-ins take events 0 to 20, so index 21 is the first event after them. Orders 0 and
// 4294967295 are the ends of the uint32_t range.
TEST_F(PipelineBuilderTest, ExternalPluginsAreFoundAfterTheBuiltinsAndSortedIn) {
  auto plugins = build({}, {{"Late", 4294967295u}, {"Mid", 5000}, {"Mid2", 5000}, {"Early", 0}});
  EXPECT_EQ(events_[21], "discover") << "externals are looked for after every built-in was constructed";
  auto names = names_of(plugins);
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "Early");
  EXPECT_EQ(names.back(), "Late");
  auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("Mid"), at("ZelUsageAggregator") + 1) << "equal order: after the built-in";
  EXPECT_EQ(at("Mid2"), at("Mid") + 1) << "equal order: listing order";
  EXPECT_EQ(at("DomainUsageAggregator"), at("Mid2") + 1);
}

TEST_F(PipelineBuilderTest, NamesNarrowAndOrderByListPosition) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // DBSaver comes out ahead of ZelCollector, against the table order, so the list decides. A name
  // given twice counts at its last position: ZelCollector at 0 and 2 sorts behind DBSaver at 1.
  // Unknown names and names in the wrong case match nothing.
  const Case cases[] = {
      {{"DBSaver", "ZelCollector"}, {"DBSaver", "ZelCollector"}},
      {{"ZelCollector", "DBSaver", "ZelCollector"}, {"DBSaver", "ZelCollector"}},
      {{"NoSuchPlugin"}, {}},
      {{"zelcollector", "HistoryCleaner"}, {"HistoryCleaner"}},
      {{"Ext", "SnapshotSaver"}, {"Ext", "SnapshotSaver"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto plugins = build(c.names, {{"Ext", 1}});
    EXPECT_EQ(names_of(plugins), c.expected);
  }
}

TEST_F(PipelineBuilderTest, DuplicateNamesAreAllKeptInConstructionOrder) {
  // Both plugins share list position 0. The tie is settled by construction order, not by order(),
  // or the external one with order 1 would come first.
  auto plugins = build({"DBSaver"}, {{"DBSaver", 1}});
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->order(), 9000u) << "the built-in was constructed first";
  EXPECT_EQ(plugins[1]->order(), 1u);
}

TEST_F(PipelineBuilderTest, UnlistedPluginsAreReleasedDuringConstruction) {
  auto plugins = build({"FileSaver"}, {{"Ext", 1}});
  ASSERT_EQ(plugins.size(), 1u);
  // Counted while the result is still in scope, so the kept FileSaver is not among the drops.
  const auto drops = std::count_if(events_.begin(), events_.end(), [](auto& e) { return e.rfind("drop ", 0) == 0; });
  EXPECT_EQ(drops, 21) << "twenty built-ins and the external one are gone before the loop starts";
  // This name ends in the listed "FileSaver", so its release shows that names are compared whole.
  EXPECT_NE(std::find(events_.begin(), events_.end(), "drop MySQLTopFileSaver"), events_.end());
  EXPECT_NE(std::find(events_.begin(), events_.end(), "drop Ext"), events_.end());
}

TEST_F(PipelineBuilderTest, RowsWithoutFactoryAreSkipped) {
  // The middle row keeps its table info but has no factory; its neighbours must still be built, in
  // order.
  std::array<BuiltinPluginEntry, 3> table = {{kFakeTable[0], {kBuiltinPlugins[1], nullptr}, kFakeTable[2]}};
  auto plugins = build_plugin_pipeline(BuiltinContext{config_}, {}, {}, table);
  EXPECT_EQ(names_of(plugins), (std::vector<std::string>{"ZelCollector", "CpuInfoCollector"}));
}

}  // namespace
}  // namespace tessorim
