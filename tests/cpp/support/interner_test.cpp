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

TEST(Interner, EveryByteOfAShortOrLongNameCountsInItsHash) {
  // Each length takes one of the hash's paths (1-3, 4-7, 8-16 bytes, longer); changing any
  // one byte must change the hash.
  for (size_t len = 1; len <= 40; ++len) {
    std::string text(len, 'a');
    for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    const uint64_t h = NameHash::hash(text.data(), text.size());
    for (size_t i = 0; i < len; ++i) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ 0x01);
      EXPECT_NE(NameHash::hash(changed.data(), changed.size()), h)
          << "length " << len << " byte " << i;
    }
    // A prefix is a different text.
    EXPECT_NE(NameHash::hash(text.data(), len - 1), h) << "length " << len;
  }
}

TEST(Interner, NamesThatDifferInOneByteOrInLengthGetKeysOfTheirOwn) {
  Interner in;
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len) {
    const std::string base(len, 'x');
    texts.push_back(base);
    for (size_t i = 0; i < len; ++i) {
      std::string t = base;
      t[i] = 'y';
      texts.push_back(t);
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(in.intern(texts[i]).index, i) << texts[i];
  }
  ASSERT_EQ(in.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(in.lookup(texts[i]), InternKey{static_cast<uint32_t>(i)});
    EXPECT_EQ(in.intern(texts[i]).index, i);
    EXPECT_EQ(in.resolve(InternKey{static_cast<uint32_t>(i)}), texts[i]);
  }
  EXPECT_FALSE(in.lookup(std::string(41, 'x')).has_value());
  EXPECT_EQ(in.size(), texts.size());
}

}  // namespace
}  // namespace tarvolk
