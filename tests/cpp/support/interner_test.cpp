// Tests of core/support/interner.h.
#include "core/support/interner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvolk {
namespace {

TEST(Interner, SameTextSameKeyDenseFromZero) {
  Interner in;
  const std::string texts[] = {"foo", "", "bar", std::string("a\0b", 3), "é", std::string(5000, 'l')};
  std::vector<InternKey> keys;
  for (const std::string& t : texts) keys.push_back(in.intern(t));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].index, i);
    EXPECT_EQ(in.intern(texts[i]), keys[i]);
    EXPECT_EQ(in.lookup(texts[i]), keys[i]);
    EXPECT_EQ(in.resolve(keys[i]), texts[i]);
  }
  EXPECT_EQ(in.size(), std::size(texts));
  EXPECT_FALSE(in.lookup("missing").has_value());
  EXPECT_FALSE(in.lookup(std::string("a\0", 2)).has_value());
  EXPECT_EQ(in.size(), std::size(texts));  // lookup adds nothing
  EXPECT_LT(keys[0], keys[1]);
}

TEST(Interner, ViewsStayValidWhileTheInternerGrowsAndMoves) {
  Interner in;
  std::vector<std::string_view> views;
  std::vector<std::string> texts;
  for (int i = 0; i < 50000; ++i) {
    texts.push_back("name-" + std::to_string(i) + (i % 97 == 0 ? std::string(2000, '*') : ""));
    views.push_back(in.resolve(in.intern(texts.back())));
  }
  Interner moved = std::move(in);
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(views[i], texts[i]);
    ASSERT_EQ(moved.lookup(texts[i])->index, static_cast<uint32_t>(i));
    ASSERT_EQ(moved.resolve(InternKey{static_cast<uint32_t>(i)}).data(), views[i].data());
  }
}

TEST(Interner, KeysWorkAsHashKeys) {
  Interner in;
  absl::flat_hash_map<InternKey, int> m;
  m[in.intern("a")] = 1;
  m[in.intern("b")] = 2;
  EXPECT_EQ(m[in.intern("a")], 1);
  EXPECT_EQ(std::hash<InternKey>{}(in.intern("b")), 1u);
}

}  // namespace
}  // namespace tarvolk
