// Tests of core/support/interner.h.
#include "core/support/interner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/support/memory_budget.h"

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

// Names stay for the interner's life and are on the memory account while they do: the stored
// texts and the tables, given back when the interner ends; a copy charges its own texts and
// records and shares the table's parts until it adds a name to one. No new
// name takes a big step however many there are (the tables grow in blocks and parts): a name
// added past the limit where nothing may fail overshoots it by little.
TEST(Interner, EverythingItHoldsIsOnTheAccountAndGrowsInSmallSteps) {
  const int64_t before = memory::used();
  int64_t largest_step = 0;
  int64_t held = 0;
  {
    Interner in;
    for (int i = 0; i < 300000; ++i) {
      const int64_t at = memory::used();
      in.intern("name-" + std::to_string(i) + (i % 1000 == 0 ? std::string(3000, '*') : ""));
      largest_step = std::max(largest_step, memory::used() - at);
    }
    held = memory::used() - before;
    // The texts take 4.1 MB (0.9 of it the long ones); the key records and the table some 34
    // bytes a name more.
    EXPECT_GT(held, 4'100'000 + 300000 * 24);
    EXPECT_LT(held, 4'100'000 + 300000 * 48);
    {
      Interner copy(in);
      EXPECT_EQ(copy.resolve(InternKey{299999}), "name-299999");
      // The texts and records again (24 bytes a name), not the table (some 10 a name).
      EXPECT_GT(memory::used() - before, held + 4'100'000 + 300000 * 20);
      EXPECT_LT(memory::used() - before, 2 * held - 300000 * 6);
      // A name added to either side, in every part of the table, stays on that side.
      for (int i = 0; i < 640; ++i) {
        const std::string mine = "copy-" + std::to_string(i);
        const std::string theirs = "original-" + std::to_string(i);
        const auto key = static_cast<uint32_t>(300000 + i);
        EXPECT_EQ(copy.intern(mine).index, key);
        EXPECT_EQ(in.intern(theirs).index, key);
        EXPECT_FALSE(in.lookup(mine).has_value()) << mine;
        EXPECT_FALSE(copy.lookup(theirs).has_value()) << theirs;
      }
      EXPECT_EQ(copy.lookup("name-123456")->index, 123456u);
      EXPECT_EQ(in.lookup("copy-639"), std::nullopt);
      EXPECT_EQ(copy.resolve(*copy.lookup("copy-639")), "copy-639");
    }
    held = memory::used() - before;  // the original's new names included
    const Interner moved = std::move(in);
    EXPECT_EQ(moved.size(), 300640u);
    EXPECT_EQ(memory::used() - before, held);
  }
  EXPECT_EQ(memory::used(), before);
  // A chunk of texts, a block of key records or one part of the table doubling: all far
  // below the tables' whole (a few megabytes here).
  EXPECT_LE(largest_step, 128 << 10);
}

// Past the limit, inside a FailScope, a new name fails with LimitReached and leaves the
// interner as it was; names it holds are still found, and once there is room the new one is
// added under the next key.
TEST(Interner, ANewNamePastTheLimitFailsCleanly) {
  Interner in;
  for (int i = 0; i < 5000; ++i) in.intern("n" + std::to_string(i));
  memory::set_budget_for_testing(static_cast<uint64_t>(memory::used()) + (1 << 20));
  memory::charge(2 << 20);
  {
    memory::FailScope may_fail(true);
    // Enough new names that one of them needs a new chunk, block or table part.
    for (int i = 0; i < 20000; ++i) {
      const std::string text = "new-" + std::to_string(i);
      const size_t size = in.size();
      try {
        in.intern(text);
      } catch (const memory::LimitReached&) {
        EXPECT_EQ(in.size(), size);
        EXPECT_FALSE(in.lookup(text).has_value());
        EXPECT_EQ(in.intern("n4999").index, 4999u);  // no new name: nothing to charge
        memory::release(2 << 20);
        EXPECT_EQ(in.intern(text).index, size);
        break;
      }
      ASSERT_LT(i, 19999) << "no intern reached the limit";
    }
  }
  memory::set_budget_for_testing(0);
  EXPECT_EQ(in.resolve(*in.lookup("n17")), "n17");
}

}  // namespace
}  // namespace tarvolk
