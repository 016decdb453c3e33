// The sorted id map that holds the normal limits: lookups over ids laid
// out without gaps, evenly spread, in clusters and at the ends of the
// 32-bit range agree with an ordered map for every id present and for the
// ids around them; duplicates keep the entry a hash map would keep.
#include "core/bursting/sorted_id_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessorim {
namespace {

TEST(SortedIdMap, FindsWhatAnOrderedMapFindsForEveryLayoutOfIds) {
  struct Layout {
    const char* name;
    std::vector<uint32_t> ids;
  };
  std::vector<Layout> layouts;
  auto add = [&](const char* name, auto make) {
    Layout l{name, {}};
    make(l.ids);
    layouts.push_back(std::move(l));
  };
  add("one", [](auto& v) { v = {5}; });
  add("two", [](auto& v) { v = {5, 9}; });
  add("without gaps", [](auto& v) {
    for (uint32_t i = 10001; i <= 12000; ++i) v.push_back(i);
  });
  add("every third", [](auto& v) {
    for (uint32_t i = 0; i < 3000; i += 3) v.push_back(i);
  });
  add("two clusters far apart", [](auto& v) {
    for (uint32_t i = 0; i < 500; ++i) v.push_back(100 + i);
    for (uint32_t i = 0; i < 500; ++i) v.push_back(4000000000U + 2 * i);
  });
  add("a gap in a run", [](auto& v) {
    for (uint32_t i = 1; i <= 1000; ++i)
      if (i < 400 || i > 700) v.push_back(i);
  });
  add("growing gaps", [](auto& v) {
    for (uint64_t i = 1; i < 4294967295ULL; i = i * 3 + 1) v.push_back(static_cast<uint32_t>(i));
  });
  add("the ends of the range", [](auto& v) { v = {0, 1, 2, 4294967294U, 4294967295U}; });

  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    std::vector<std::pair<uint32_t, int>> entries;
    std::map<uint32_t, int> want;
    // Given in reverse order, to be sorted by the build.
    for (size_t i = layout.ids.size(); i-- > 0;) {
      entries.emplace_back(layout.ids[i], static_cast<int>(i));
      want[layout.ids[i]] = static_cast<int>(i);
    }
    const SortedIdMap<int> map = SortedIdMap<int>::from_entries(entries);
    ASSERT_EQ(map.size(), want.size());
    std::vector<uint32_t> probes;
    for (uint32_t id : layout.ids) {
      probes.push_back(id);
      if (id > 0) probes.push_back(id - 1);
      if (id < 4294967295U) probes.push_back(id + 1);
    }
    for (uint32_t id : probes) {
      auto it = map.find(id);
      auto w = want.find(id);
      if (w == want.end()) {
        EXPECT_EQ(it, map.end()) << id;
        EXPECT_FALSE(map.contains(id)) << id;
        continue;
      }
      ASSERT_NE(it, map.end()) << id;
      EXPECT_EQ(it->first, id);
      EXPECT_EQ(it->second, w->second) << id;
      EXPECT_EQ(map.at(id), w->second) << id;
    }
  }
  EXPECT_EQ(SortedIdMap<int>().find(7), SortedIdMap<int>().end());
}

// Built from a file's entries the last of one id stays; from a list
// written in code the first, as in a hash map. Inserts keep the order.
TEST(SortedIdMap, DuplicatesAndInsertsKeepTheRightEntry) {
  const auto built = SortedIdMap<std::string>::from_entries({{7, "a"}, {3, "b"}, {7, "c"}, {3, "d"}, {5, "e"}});
  EXPECT_EQ(built, (SortedIdMap<std::string>{{3, "d"}, {5, "e"}, {7, "c"}}));
  const SortedIdMap<std::string> listed{{7, "a"}, {7, "b"}};
  EXPECT_EQ(listed.at(7), "a");
  EXPECT_THROW((void)listed.at(8), std::out_of_range);

  SortedIdMap<int> m;
  m[9] = 1;
  m[2] = 2;
  m.insert_or_assign(5, 3);
  m.insert_or_assign(9, 4);
  EXPECT_FALSE(m.try_emplace(2, 7).second);
  std::vector<std::pair<uint32_t, int>> got(m.begin(), m.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int>>{{2, 2}, {5, 3}, {9, 4}}));
  EXPECT_EQ(m.count(5), 1u);
  m.clear();
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace tessorim
