#include "util/path_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace util {
namespace {

// The map against std::map over many paths, short and longer than a block
// of path text, put, replaced, erased and put again.
TEST(PathMap, AgreesWithAnOrdinaryMap) {
  PathMap<std::int64_t> map;
  std::map<std::string, std::int64_t> model;
  auto pathOf = [](int i) {
    std::string p = "/d" + std::to_string(i % 7) + "/file-" + std::to_string(i);
    if (i % 997 == 0) p += std::string(70000 + i, 'x');  // longer than a block
    return p;
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) {
      const std::string p = pathOf(i);
      if ((i + round) % 5 == 0) {
        EXPECT_EQ(map.Erase(p), model.erase(p) == 1);
      } else {
        map.Put(p) = i * 10 + round;
        model[p] = i * 10 + round;
      }
    }
  }
  EXPECT_EQ(map.Size(), model.size());
  for (int i = 0; i < 5000; ++i) {
    const std::string p = pathOf(i);
    auto it = model.find(p);
    const std::int64_t* got = map.Find(p);
    ASSERT_EQ(got != nullptr, it != model.end()) << p.substr(0, 40);
    if (got != nullptr) {
      EXPECT_EQ(*got, it->second);
    }
  }
  EXPECT_EQ(map.Find("/d0/file-"), nullptr);
  std::map<std::string, std::int64_t> seen;
  map.ForEach([&](std::string_view p, std::int64_t v) { seen.emplace(std::string(p), v); });
  EXPECT_EQ(seen, model);

  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_EQ(map.Find(pathOf(1)), nullptr);
  map.Put(pathOf(1)) = 7;
  EXPECT_EQ(*map.Find(pathOf(1)), 7);
}

}  // namespace
}  // namespace util
