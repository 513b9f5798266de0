// Tests of the host value (embed/value.h): equality, content hashing, display text, and walks
// over very deep values.
#include "embed/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;

Value vec(std::vector<Value> items) {
  return Value::vector(ValueVector::from_range(items.begin(), items.end()));
}
Value lst(std::vector<Value> items) {
  return Value::list(ValueVector::from_range(items.begin(), items.end()));
}
// Inserts the entries in order into a ValueMap built by consuming insert. A repeated key replaces
// the earlier value, as MapsAndSetsAsKeys relies on.
Value map_of(std::vector<std::pair<Value, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m = std::move(m).insert(k, v);
  return Value::map(std::move(m));
}
Value set_of(std::vector<Value> members) {
  ValueSet s;
  for (auto& v : members) s = std::move(s).insert(v);
  return Value::set(std::move(s));
}
Value i(int64_t n) {
  return Value::integer(n);
}
Value kw(std::string_view s) {
  return Value::keyword(s);
}
Value str(std::string_view s) {
  return Value::string(s);
}

// Hashes raw bytes with the same siphash13 that Value hashing uses, so expected digests can be
// rebuilt by hand.
uint64_t stream_hash(const std::vector<unsigned char>& bytes) {
  return siphash13(bytes.data(), bytes.size());
}
// Appends `v` as 8 little-endian bytes; for example 6 becomes 06 followed by seven zero bytes.
void put_u64(std::vector<unsigned char>& out, uint64_t v) {
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// A ratio keeps its parts as given (3/6 stays 3 and 6). Texts of several lengths must survive
// copying, and opaque values hold text the same way. A moved-from Value reads as Nil.
TEST(HostValue, KindsAndPayloads) {
  EXPECT_EQ(Value().kind(), Kind::Nil);
  EXPECT_TRUE(Value::boolean(true).as_bool());
  EXPECT_EQ(i(-7).as_int(), -7);
  EXPECT_EQ(Value::floating(2.5).as_float(), 2.5);
  EXPECT_EQ(Value::ratio(3, 6).as_ratio().numer, 3);  // kept as received
  EXPECT_EQ(Value::ratio(3, 6).as_ratio().denom, 6);
  for (std::string_view text : {"", "a", "fourteen bytes", "fifteen bytes!!",
                                "a much longer text, "
                                "well past the inline limit"}) {
    Value s = str(text);
    EXPECT_EQ(s.text(), text);
    Value copy = s;
    EXPECT_EQ(copy.text(), text);
    EXPECT_EQ(Value::opaque(text).text(), text);
  }
  Value moved = str("a text that is stored in a box");
  Value target = std::move(moved);
  EXPECT_EQ(moved.kind(), Kind::Nil);
  EXPECT_EQ(target.text(), "a text that is stored in a box");
}

// Each pair is checked in both orders, and any equal pair must also hash equal. Equality is strict
// by kind: 1, 1.0 and 1/1 all differ. NaN equals itself, 0.0 and −0.0 differ, and 1/2 differs from
// the unreduced 2/4.
TEST(HostValue, EqualityTable) {
  double nan1 = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Value a, b;
    bool equal;
  };
  std::vector<Case> cases = {
      {Value(), Value(), true},
      {i(1), Value::floating(1.0), false},
      {i(1), Value::ratio(1, 1), false},
      {Value::floating(1.0), Value::ratio(1, 1), false},
      {Value::boolean(true), i(1), false},
      {Value::floating(nan1), Value::floating(nan1), true},
      {Value::floating(0.0), Value::floating(-0.0), false},
      {Value::ratio(1, 2), Value::ratio(2, 4), false},
      {Value::ratio(1, 2), Value::ratio(1, 2), true},
      {str("a"), kw("a"), false},
      {kw("a"), Value::symbol("a"), false},
      {str("a"), Value::opaque("a"), false},
      {str("long text beyond the inline part"), str("long text beyond the inline part"), true},
      {lst({i(1), i(2)}), vec({i(1), i(2)}), false},
      {vec({i(1), i(2)}), vec({i(1), i(2)}), true},
      {vec({i(1), i(2)}), vec({i(1)}), false},
      {vec({i(1), vec({i(2)})}), vec({i(1), vec({i(3)})}), false},
      {map_of({{kw("a"), i(1)}, {kw("b"), i(2)}}), map_of({{kw("b"), i(2)}, {kw("a"), i(1)}}),
       true},
      {map_of({{kw("a"), i(1)}}), map_of({{kw("a"), i(2)}}), false},
      {map_of({{kw("a"), i(1)}}), map_of({{kw("b"), i(1)}}), false},
      {set_of({i(1), i(2), i(3)}), set_of({i(3), i(1), i(2)}), true},
      {set_of({i(1), i(2)}), set_of({i(1), i(3)}), false},
      {set_of({set_of({vec({i(1)})})}), set_of({set_of({vec({i(1)})})}), true},
      {map_of({{set_of({i(1)}), vec({kw("x")})}}), map_of({{set_of({i(1)}), vec({kw("x")})}}),
       true},
      {map_of({{set_of({i(1)}), vec({kw("x")})}}), map_of({{set_of({i(1)}), vec({kw("y")})}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.display() + " vs " + c.b.display());
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash());
    }
  }
  // Two regexes compiled from the same pattern text compare equal.
  Regex r1 = Regex::compile("a+").value();
  Regex r2 = Regex::compile("a+").value();
  EXPECT_EQ(Value::regex(r1), Value::regex(r2));
  EXPECT_FALSE(Value::regex(r1) == Value::regex(Regex::compile("b").value()));
}

TEST(HostValue, HashStreamLayout) {
  // Keyword "a": variant number 6 as 8 bytes, the text, 0xff.
  std::vector<unsigned char> bytes;
  put_u64(bytes, 6);
  bytes.push_back('a');
  bytes.push_back(0xff);
  EXPECT_EQ(kw("a").hash(), stream_hash(bytes));

  // Vector [1 nil]: 9, then its digest: the zero-key hash of each element's contribution
  // (2 + 8 bytes; 0) in order, no length.
  std::vector<unsigned char> items;
  // The element contributions are: integer variant 2 with its 8-byte payload 1, then the nil
  // variant 0 with no payload.
  put_u64(items, 2);
  put_u64(items, 1);
  put_u64(items, 0);
  bytes.clear();
  put_u64(bytes, 9);
  put_u64(bytes, stream_hash(items));
  EXPECT_EQ(vec({i(1), Value()}).hash(), stream_hash(bytes));

  // Set #{true}: 11, then the xor of member digests (one member: its own digest).
  bytes.clear();
  put_u64(bytes, 11);
  put_u64(bytes, Value::boolean(true).hash());
  EXPECT_EQ(set_of({Value::boolean(true)}).hash(), stream_hash(bytes));

  // Map {1 2}: 10, then the digest of key then value in one zero-key hasher.
  SipHasher13 entry;
  i(1).hash_into(entry);
  i(2).hash_into(entry);
  bytes.clear();
  put_u64(bytes, 10);
  put_u64(bytes, entry.finish());
  EXPECT_EQ(map_of({{i(1), i(2)}}).hash(), stream_hash(bytes));

  // Float: the bit pattern; Ratio: numerator then denominator.
  bytes.clear();
  // A ratio is variant 4, followed by −1 as its two's-complement u64 and then 3.
  put_u64(bytes, 4);
  put_u64(bytes, static_cast<uint64_t>(int64_t{-1}));
  put_u64(bytes, 3);
  EXPECT_EQ(Value::ratio(-1, 3).hash(), stream_hash(bytes));

  // Empty collections hash apart by variant number.
  EXPECT_NE(vec({}).hash(), lst({}).hash());
  EXPECT_NE(map_of({}).hash(), set_of({}).hash());
}

// Digests of nested maps and sets are filled in lazily; the order in which they are first
// asked for must not change any hash.
TEST(HostValue, DigestsDoNotDependOnOrderOfRequests) {
  // The same `inner` set appears as a value and as a key, and twice inside a vector.
  auto build = [] {
    Value inner = set_of({vec({map_of({{kw("x"), set_of({i(1), i(2)})}})}), str("s")});
    return map_of({{kw("a"), inner}, {inner, vec({inner, inner})}});
  };
  Value fresh = build();
  Value primed = build();
  for (const auto& e : primed.entries()) {
    // Hashing the set key first fills its digest before the whole map is hashed, unlike `fresh`.
    if (e.first.is(Kind::Set)) (void)e.first.hash();  // the inner digests first
  }
  EXPECT_EQ(fresh.hash(), primed.hash());
  EXPECT_TRUE(fresh == primed);
}

// Keys of different kinds stay distinct: the vector [1] and the list (1), and the integer, float
// and ratio 1. The repeated set key replaces its value, leaving 6 entries.
TEST(HostValue, MapsAndSetsAsKeys) {
  ValueMap m;
  m = std::move(m).insert(vec({i(1)}), kw("vector"));
  m = std::move(m).insert(lst({i(1)}), kw("list"));
  m = std::move(m).insert(set_of({i(1)}), kw("set"));
  m = std::move(m).insert(set_of({i(1)}), kw("set again"));  // replaces
  m = std::move(m).insert(i(1), kw("int"));
  m = std::move(m).insert(Value::floating(1.0), kw("float"));
  m = std::move(m).insert(Value::ratio(1, 1), kw("ratio"));
  EXPECT_EQ(m.size(), 6u);
  ASSERT_NE(m.find(set_of({i(1)})), nullptr);
  EXPECT_EQ(*m.find(set_of({i(1)})), kw("set again"));
  EXPECT_EQ(*m.find(lst({i(1)})), kw("list"));
}

// An empty expected text means only the extent is checked for that value. The entry order of that
// map and of its set is not fixed, so its text cannot be compared. Floats are shown without an
// exponent and with a fraction part, so 1e21 is written out in full.
TEST(HostValue, DisplayTable) {
  struct Case {
    Value v;
    std::string text;
  };
  std::vector<Case> cases = {
      {Value(), "nil"},
      {Value::boolean(true), "true"},
      {Value::boolean(false), "false"},
      {i(-42), "-42"},
      {i(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::floating(3.0), "3.0"},
      {Value::floating(2.5), "2.5"},
      {Value::floating(-0.0), "-0.0"},
      {Value::floating(0.1), "0.1"},
      {Value::floating(1e21), "1000000000000000000000.0"},
      {Value::floating(1e-7), "0.0000001"},
      {Value::floating(123456.789), "123456.789"},
      {Value::floating(-1.5e-3), "-0.0015"},
      {Value::floating(1.7976931348623157e308), "17976931348623157" + std::string(292, '0') + ".0"},
      {Value::floating(std::nan("")), "NaN"},
      {Value::floating(INFINITY), "inf"},
      {Value::floating(-INFINITY), "-inf"},
      {Value::ratio(-1, 2), "-1/2"},
      {str("say \"hi\"\n"), "\"say \"hi\"\n\""},
      {kw("k"), ":k"},
      {Value::symbol("sym"), "sym"},
      {Value::opaque("closure"), "#<closure>"},
      {Value::regex(Regex::compile("\\d+").value()), "#\"\\d+\""},
      {lst({}), "()"},
      {vec({}), "[]"},
      {map_of({}), "{}"},
      {set_of({}), "#{}"},
      {lst({i(1), str("a"), vec({kw("b")})}), "(1 \"a\" [:b])"},
      {map_of({{kw("a"), vec({i(1), i(2)})}}), "{:a [1 2]}"},
      {set_of({lst({})}), "#{()}"},
      {vec({str("\u00e9t\u00e9"), Value::symbol("\u0101"), kw("\U0001F600")}),
       "[\"\u00e9t\u00e9\" \u0101 :\U0001F600]"},
      {map_of({{kw("a"), i(1)}, {kw("b"), set_of({i(2), i(3)})}}), ""},
  };
  for (const Case& c : cases) {
    const std::string text = c.v.display();
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
    // The extent measured without building the text is the text's.
    const TextExtent measured = c.v.display_extent();
    const TextExtent counted = text_extent(text);
    EXPECT_EQ(measured.bytes, counted.bytes) << text;
    EXPECT_EQ(measured.chars, counted.chars) << text;
    EXPECT_EQ(measured.widest, counted.widest) << text;
  }

  // Entries follow the map's iteration order, whichever it is.
  std::string two = map_of({{kw("a"), i(1)}, {kw("b"), i(2)}}).display();
  EXPECT_TRUE(two == "{:a 1, :b 2}" || two == "{:b 2, :a 1}") << two;
}

// `widest` steps through 0x7f, 0xff, 0xffff and 0x10ffff. For "café" the é takes two bytes, giving
// 5 bytes, 4 chars and 0xff. In the last case, 12 ASCII bytes plus 4 for the emoji plus 11 more
// give 27 bytes and 24 chars.
TEST(HostValue, TextExtentTable) {
  struct Case {
    std::string_view text;
    TextExtent extent;
  };
  const Case cases[] = {
      {"", {0, 0, 0}},
      {"plain ascii, longer than one word", {33, 33, 0x7f}},
      {"caf\u00e9", {5, 4, 0xff}},
      {"\u00ff\u0100", {4, 2, 0xffff}},
      {"a\uffff", {4, 2, 0xffff}},
      {"twelve bytes\U0001F600 then ascii", {27, 24, 0x10ffff}},
  };
  for (const Case& c : cases) {
    const TextExtent e = text_extent(c.text);
    EXPECT_EQ(e.bytes, c.extent.bytes) << c.text;
    EXPECT_EQ(e.chars, c.extent.chars) << c.text;
    EXPECT_EQ(e.widest, c.extent.widest) << c.text;
  }
}

// A vector of 2^60 elements held as 61 boxes, and an equal one built apart: hashing, equality,
// membership and measuring the display cost their distinct collections.
TEST(HostValue, SharedStructureCostsItsDistinctParts) {
  // Each level wraps `v` twice in one new vector, so `levels` levels hold 2^levels leaves in only
  // levels + 1 boxes.
  auto doubled = [](int levels) {
    Value v = vec({i(1)});
    for (int d = 0; d < levels; ++d) v = vec({v, v});
    return v;
  };
  Value a = doubled(60);
  Value b = doubled(60);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == doubled(59));
  EXPECT_EQ(set_of({a, b}).members().size(), 1u);
  // 2^60 leaves "[1]" and 2^60 - 1 vectors of two, with their brackets and one space.
  const uint64_t shown = 6 * (uint64_t{1} << 60) - 3;
  EXPECT_EQ(a.display_extent().bytes, shown);
  // `a` and `b` are equal, so the map holds one entry, and "{", " 1" and "}" add 4 bytes.
  EXPECT_EQ(map_of({{a, i(1)}, {b, i(2)}}).display_extent().bytes, shown + 4);  // {a 1}
  // At 70 levels the byte count passes 2^64 and is held at the maximum.
  EXPECT_EQ(doubled(70).display_extent().bytes, UINT64_MAX);  // saturated
  // The text exceeds 2^20 bytes, so display_within gives no value.
  EXPECT_FALSE(a.display_within(1 << 20).has_value());
  // The digest of a part is the one it has alone: 2^20 levels down equals one built alone.
  EXPECT_EQ(doubled(20).hash(), [&] {
    Value v = a;
    // Taking the first item 40 times down from 60 levels reaches a 20-level part.
    for (int d = 0; d < 40; ++d) v = v.items()[0];
    return v.hash();
  }());
}

// Each display must have no exponent and must read back through strtod to exactly the same double.
TEST(HostValue, FloatDisplayReadsBack) {
  for (double f : {0.1, 1.0 / 3.0, 5e-324, 2.2250738585072014e-308, 9007199254740993.0, 1e22,
                   6.02214076e23, -123.456e-10}) {
    std::string text = Value::floating(f).display();
    EXPECT_EQ(text.find('e'), std::string::npos) << text;
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), f) << text;
  }
}

// Values nested far deeper than any C++ stack could recurse: building, hashing, comparing,
// displaying and destroying must all finish.
TEST(HostValue, DeepNestingIsIterative) {
  // For lists, each level is a two-element list (d v), so the list case has twice as many elements
  // as levels.
  constexpr int kDepth = 300'000;
  auto build = [](Kind kind) {
    Value v = i(0);
    for (int d = 0; d < kDepth; ++d) {
      if (kind == Kind::Vector) {
        v = vec({std::move(v)});
      } else if (kind == Kind::List) {
        v = lst({i(d), std::move(v)});
      } else if (kind == Kind::Map) {
        v = map_of({{kw("k"), std::move(v)}});
      } else {
        v = set_of({std::move(v)});
      }
    }
    return v;
  };
  for (Kind kind : {Kind::Vector, Kind::List, Kind::Map, Kind::Set}) {
    Value a = build(kind);
    Value b = build(kind);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_TRUE(a == b);
    // The text must be longer than the depth, since each level adds at least its brackets.
    std::string text = a.display();
    EXPECT_GT(text.size(), static_cast<size_t>(kDepth));
  }
}

}  // namespace
}  // namespace tarvolk::embed
