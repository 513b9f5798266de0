// Source values: equality and hashing rules, the exact hash byte stream, Meta access, type
// names, List operations, error display texts, and deep structures (no recursion).
#include "core/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/list.h"
#include "core/reader.h"
#include "core/value_payloads.h"

namespace tarvolk {
namespace {

// Returns the first form with its Meta wrapper still on.
Value read(std::string_view src) {
  auto r = Reader(src).read_all();
  EXPECT_TRUE(r.is_ok()) << src;
  return r.value().at(0);
}

// Builds a keyword value from a name with no namespace.
Value kw(std::string_view name) { return Value::keyword(Keyword(name)); }

// 1, 1.0 and 1/1 are unequal, so they are three distinct map keys, and looking up 1.0 finds only
// the float entry.
TEST(Value, NumbersNeverCompareAcrossVariants) {
  Value i = Value::integer(1), f = Value::floating(1.0), r = Value::ratio(1, 1);
  EXPECT_NE(i, f);
  EXPECT_NE(i, r);
  EXPECT_NE(f, r);
  ValueMap m;
  // insert returns the updated map, so the result is assigned back to m.
  m = std::move(m).insert(i, kw("int")).insert(f, kw("float")).insert(r, kw("ratio"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(*m.find(Value::floating(1.0)), kw("float"));
}

TEST(Value, EqualityTable) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Equal pairs must hash equal too. For unequal pairs only inequality is checked, since different
  // values may share a hash.
  const Case cases[] = {
      {"(1 2)", "[1 2]", false},
      {"(1 2)", "  (1\n 2)", true},  // spans differ, values equal
      {"[1 [2 (3)]]", "[1 [2 (3)]]", true},
      {"[1 [2 (3)]]", "[1 [2 [3]]]", false},
      {"{:a 1 :b [2]}", "{:b [2] :a 1}", true},
      {"{:a 1}", "{:a 2}", false},
      {"{:a 1}", "{:b 1}", false},
      {"{:a 1}", "{:a 1 :b 2}", false},
      {"#{1 2 3}", "#{3 2 1}", true},
      {"#{1 2}", "#{1 3}", false},
      {"a/b", "a/b", true},
      {"a/b", ":a/b", false},
      {"\"x\"", "x", false},
      {"1/2", "2/4", true},  // both read reduced
      {"#\"a+\"", "#\"a+\"", true},
      {"#\"a+\"", "#\"a*\"", false},
      {"nil", "false", false},
      {"{[1 {:k #{2}}] (3)}", "{[1 {:k #{2}}] (3)}", true},
  };
  for (const Case& c : cases) {
    Value a = read(c.a), b = read(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    // Both orders are compared so that equality is symmetric for each pair.
    EXPECT_EQ(b == a, c.equal) << c.b << " vs " << c.a;
    if (c.equal) {
      EXPECT_EQ(a.content_hash(), b.content_hash()) << c.a;
    }
  }
}

// Floats compare by bit pattern: the same NaN equals itself (so it can be a key), and 0.0 differs
// from -0.0.
TEST(Value, FloatsByBitPattern) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value::floating(nan), Value::floating(nan));
  EXPECT_EQ(Value::floating(nan).content_hash(), Value::floating(nan).content_hash());
  // Setting the lowest mantissa bit keeps the value a NaN but changes its bit pattern.
  double other_nan = std::bit_cast<double>(std::bit_cast<uint64_t>(nan) | 1);
  EXPECT_NE(Value::floating(nan), Value::floating(other_nan));
  EXPECT_NE(Value::floating(0.0), Value::floating(-0.0));
}

TEST(Value, SymbolNamespaces) {
  Value split = Value::symbol(Symbol("a", "b"));
  // The one-string constructor keeps "a/b" as a whole name; only the reader splits at the slash.
  Value whole = Value::symbol("a/b");  // never split
  EXPECT_FALSE(whole.as_symbol().has_ns());
  EXPECT_EQ(whole.as_symbol().name(), "a/b");
  EXPECT_NE(split, whole);
  EXPECT_NE(split.content_hash(), whole.content_hash());
  EXPECT_EQ(split, read("a/b"));
  EXPECT_EQ(Symbol("a", "b").to_string(), "a/b");
  // A symbol with no namespace sorts before any symbol that has one, whatever the names: "z" comes
  // before "a/b".
  EXPECT_LT(Symbol("z"), Symbol("a", "b"));  // absent namespace first
  EXPECT_LT(Symbol("a", "b"), Symbol("a", "c"));
  // A symbol and a keyword with the same parts differ.
  EXPECT_NE(Value::symbol(Symbol("a")), kw("a"));
}

TEST(Value, MapsAndSetsEqualWhateverTheOrder) {
  ValueMap m1, m2;
  ValueSet s1, s2;
  // The same 200 entries are inserted in opposite orders; equality and hash must not depend on
  // order.
  for (int i = 0; i < 200; ++i) {
    m1 = std::move(m1).insert(Value::integer(i), Value::string(std::to_string(i)));
    m2 = std::move(m2).insert(Value::integer(199 - i), Value::string(std::to_string(199 - i)));
    s1 = std::move(s1).insert(kw("k" + std::to_string(i)));
    s2 = std::move(s2).insert(kw("k" + std::to_string(199 - i)));
  }
  EXPECT_EQ(Value::map(m1), Value::map(m2));
  EXPECT_EQ(Value::map(m1).content_hash(), Value::map(m2).content_hash());
  EXPECT_EQ(Value::set(s1), Value::set(s2));
  EXPECT_EQ(Value::set(s1).content_hash(), Value::set(s2).content_hash());
  // Inserting key 0 again replaces its value with nil and changes the hash, so values count toward
  // the hash, not just keys.
  EXPECT_NE(Value::map(m1).content_hash(), Value::map(m1.insert(Value::integer(0), Value::nil())).content_hash());
}

// The byte stream: variant number as 8 bytes, then the payload, integers little-endian.
TEST(Value, HashByteStream) {
  // Appends v as 8 bytes, least significant first.
  auto u64 = [](std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto sip = [](const std::string& s) { return siphash13(s.data(), s.size()); };
  std::string b;

  // nil is just its variant number, 0.
  u64(b, 0);
  EXPECT_EQ(Value::nil().content_hash(), sip(b));

  b.clear();
  u64(b, 1);
  // A boolean is its variant number followed by one byte.
  b.push_back(1);
  EXPECT_EQ(Value::boolean(true).content_hash(), sip(b));

  b.clear();
  u64(b, 2);
  // A negative Int is hashed as its two's-complement bits.
  u64(b, static_cast<uint64_t>(-5));
  EXPECT_EQ(Value::integer(-5).content_hash(), sip(b));

  b.clear();
  u64(b, 3);
  u64(b, 1);
  u64(b, 2);
  EXPECT_EQ(Value::ratio(1, 2).content_hash(), sip(b));

  b.clear();
  u64(b, 4);
  // A float is hashed by its bit pattern, which agrees with FloatsByBitPattern.
  u64(b, std::bit_cast<uint64_t>(1.5));
  EXPECT_EQ(Value::floating(1.5).content_hash(), sip(b));

  b.clear();
  u64(b, 5);
  // A string is its bytes followed by a 0xFF terminator.
  b += "hi\xFF";
  EXPECT_EQ(Value::string("hi").content_hash(), sip(b));
  // Meta adds nothing to the stream, so a read string hashes like a bare one.
  EXPECT_EQ(read("\"hi\"").content_hash(), sip(b));  // through Meta

  b.clear();
  u64(b, 7);
  // A keyword with a namespace writes 1 and then the namespace and the name, each ended by 0xFF.
  // The symbol below has no namespace and writes 0 before its name.
  u64(b, 1);
  b += "ns\xFFk\xFF";
  EXPECT_EQ(read(":ns/k").content_hash(), sip(b));

  b.clear();
  u64(b, 6);
  u64(b, 0);
  b += "x\xFF";
  EXPECT_EQ(Value::symbol("x").content_hash(), sip(b));

  // A list: its tag, then each element's stream; no length.
  b.clear();
  // List tag 8, then element 1 (Int tag 2, value 1), then nil (tag 0).
  u64(b, 8);
  u64(b, 2);
  u64(b, 1);
  u64(b, 0);
  EXPECT_EQ(read("(1 nil)").content_hash(), sip(b));
  // Only the variant number differs for a vector, and 9 fits in the first byte.
  b[0] = 9;
  EXPECT_EQ(read("[1 nil]").content_hash(), sip(b));

  // A map: its tag, then the xor of one zero-keyed digest per entry (key stream, value stream).
  std::string e1, e2;
  u64(e1, 2);
  u64(e1, 1);
  u64(e1, 0);
  // e2 is the entry false → 2: bool tag and byte 0, then Int tag and value 2.
  u64(e2, 1);
  e2.push_back(0);
  u64(e2, 2);
  u64(e2, 2);
  b.clear();
  u64(b, 10);
  u64(b, sip(e1) ^ sip(e2));
  EXPECT_EQ(read("{1 nil false 2}").content_hash(), sip(b));
  b.clear();
  u64(b, 10);
  u64(b, 0);
  EXPECT_EQ(read("{}").content_hash(), sip(b));

  // A set: one digest per member.
  std::string m1, m2;
  u64(m1, 2);
  u64(m1, 1);
  u64(m2, 2);
  u64(m2, 2);
  b.clear();
  u64(b, 11);
  u64(b, sip(m1) ^ sip(m2));
  EXPECT_EQ(read("#{1 2}").content_hash(), sip(b));

  // Streaming into a caller's hasher equals the digest.
  SipHasher13 h;
  // hash() streams into a hasher owned by the caller; finishing it gives the same digest as
  // content_hash.
  read("[1 {:a #{2}}]").hash(h);
  EXPECT_EQ(h.finish(), read("[1 {:a #{2}}]").content_hash());

  // Cached digests of names and strings agree with the streamed ones.
  Value k = kw("cached");
  // The first content_hash, a streamed hash and a second content_hash must all agree.
  uint64_t first = k.content_hash();
  SipHasher13 h2;
  k.hash(h2);
  EXPECT_EQ(first, h2.finish());
  EXPECT_EQ(first, k.content_hash());
}

TEST(Value, MetaAccess) {
  span::Span inner{5, 6, 0, 5, std::nullopt};
  span::Span outer{0, 6, 0, 0, InternKey{1}};
  // Two Meta layers: the outer span is the one reported, and meta_inner peels off one layer.
  Value x = Value::meta(Value::meta(Value::integer(7), inner), outer);
  auto [v, sp] = x.split_meta();
  EXPECT_TRUE(v.is_Int());
  EXPECT_EQ(v.as_int(), 7);
  EXPECT_EQ(sp, outer);
  EXPECT_EQ(x.meta_span(), outer);
  EXPECT_EQ(x.strip_meta().as_int(), 7);
  EXPECT_EQ(x.meta_inner().meta_layer_span(), inner);
  EXPECT_EQ(x.type_name(), "meta");
  EXPECT_EQ(x.strip_meta().type_name(), "int");
  Value one = Value::integer(1);
  // split_meta returns references into one, so one must outlive bare and none.
  auto [bare, none] = one.split_meta();  // references into `one`
  EXPECT_EQ(bare.as_int(), 1);
  EXPECT_FALSE(none.has_value());
  EXPECT_FALSE(Value::integer(1).meta_span().has_value());
  // Meta is transparent to equality and hashing.
  EXPECT_EQ(x, Value::integer(7));
  EXPECT_EQ(x.content_hash(), Value::integer(7).content_hash());

  // Assigning a value from inside the value itself (the old content is its only owner).
  Value w = read("[1 2]");
  // The right-hand side lives inside w, so the assignment must keep it alive until the copy is
  // made.
  w = w.strip_meta();
  EXPECT_EQ(w.debug_string(), "[1 2]");
  Value w2 = read("(1 (2))");
  w2 = w2.strip_meta().as_list()[1];
  EXPECT_EQ(w2.debug_string(), "(2)");
  // Self move-assignment must leave the value intact.
  w2 = std::move(w2);
  EXPECT_EQ(w2.debug_string(), "(2)");
}

TEST(Value, TypeNamesAndTruthiness) {
  struct Case {
    Value v;
    const char* name;
    bool truthy;
  };
  NativeFn nf;
  nf.name = "f";
  Optic o;
  Effect e;
  e.id = 9;
  // Only nil, false and a Meta wrapping nil are falsy here; 0, 0.0 and empty strings and
  // collections are truthy.
  const Case cases[] = {
      {Value::nil(), "nil", false},
      {Value::boolean(false), "bool", false},
      {Value::boolean(true), "bool", true},
      {Value::integer(0), "int", true},
      {Value::ratio(1, 2), "ratio", true},
      {Value::floating(0.0), "float", true},
      {Value::string(""), "string", true},
      {Value::symbol("s"), "symbol", true},
      {kw("k"), "keyword", true},
      {Value::list(List()), "list", true},
      {Value::vector(ValueVector()), "vector", true},
      {Value::map(ValueMap()), "map", true},
      {Value::set(ValueSet()), "set", true},
      {Value::native_fn(nf), "native-fn", true},
      {Value::meta(Value::nil(), span::Span{}), "meta", false},
      {Value::optic(o), "optic", true},
      {Value::regex(Regex::compile("a").value()), "regex", true},
      {Value::effect(e), "effect", true},
      {Value::atom(Value::nil()), "atom", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.type_name(), c.name);
    EXPECT_EQ(c.v.is_truthy(), c.truthy) << c.name;
    EXPECT_EQ(c.v, c.v) << c.name;
  }
}

// Values with no reader syntax: native fns compare by name, effects by id, atoms and optics by
// identity. A copy is equal, a freshly built one is not.
TEST(Value, PayloadsWithoutReaderSyntax) {
  NativeFn a, b;
  a.name = "f";
  b.name = "f";
  EXPECT_EQ(Value::native_fn(a), Value::native_fn(b));  // by name alone
  Effect e1, e2;
  e1.id = e2.id = 4;
  e2.name = "other";
  EXPECT_EQ(Value::effect(e1), Value::effect(e2));  // by id alone
  EXPECT_EQ(Value::effect(e1).content_hash(), Value::effect(e2).content_hash());
  Value atom = Value::atom(Value::integer(1));
  Value same = atom;
  EXPECT_EQ(atom, same);  // identity
  EXPECT_NE(atom, Value::atom(Value::integer(1)));
  // A swap through the copy shows in the original, since both share one cell.
  same.as_atom().swap(Value::integer(2));
  EXPECT_EQ(atom.as_atom().get().as_int(), 2);  // a copy is the same cell
  Optic o;
  Value op = Value::optic(o);
  EXPECT_EQ(op, Value(op));
  EXPECT_NE(op, Value::optic(o));
}

// On an empty list, first() is nullptr and rest() is empty. args_vec drops the head element.
TEST(List, Operations) {
  List empty;
  EXPECT_TRUE(empty.rest().is_empty());
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_TRUE(empty.args_vec().empty());
  List one = List::from_iter({Value::symbol("f")});
  EXPECT_TRUE(one.args_vec().empty());
  EXPECT_EQ(one.first()->as_symbol().name(), "f");

  List call = List::from_iter({Value::symbol("f"), Value::integer(1), Value::integer(2)});
  std::vector<Value> args = call.args_vec();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1].as_int(), 2);
  List r = call.rest();
  EXPECT_EQ(r.len(), 2u);
  EXPECT_EQ(r.first()->as_int(), 1);
  EXPECT_EQ(r.rest().rest().len(), 0u);
  // rest() shares storage with the list it came from instead of copying.
  EXPECT_TRUE(r.storage().identical(call.storage()));  // shares structure
  std::vector<int64_t> seen;
  for (const Value& v : r.iter()) seen.push_back(v.as_int());
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  // A rest list equals (and hashes like) a fresh list of the same elements.
  Value lr = Value::list(r);
  Value fresh = Value::list_from_iter({Value::integer(1), Value::integer(2)});
  // A rest list equals a fresh list with the same elements, but not the list it came from.
  EXPECT_EQ(lr, fresh);
  EXPECT_EQ(lr.content_hash(), fresh.content_hash());
  EXPECT_NE(lr, Value::list(call));
  EXPECT_EQ(r.to_vector().size(), 2u);
}

TEST(Error, DisplayTexts) {
  struct Case {
    Error e;
    const char* text;
  };
  const Case cases[] = {
      {Error::reader("Unclosed list", span::Span{}), "Reader error: Unclosed list"},
      {Error(ErrorKind::Eval{"boom"}), "boom"},
      {Error(ErrorKind::Exception{"ex"}), "ex"},
      {Error(ErrorKind::Arity{"2", 3}), "Arity error: expected 2, got 3"},
      {Error(ErrorKind::Type{"int", "string"}), "Type error: expected int, got string"},
      {Error(ErrorKind::IndexOutOfBounds{-1, 4}), "Index -1 out of bounds for length 4"},
      {Error(ErrorKind::Recur{{Value::integer(1)}}), "Internal recur signal"},
      {Error(ErrorKind::ContinuationUsedTwice{}),
       "Continuation resumed more than once (one-shot violation)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.display(), c.text);
  Error e = Error::reader("x", span::Span{1, 2, 0, 0, InternKey{4}});
  EXPECT_EQ(e.kind.tag(), ErrorKind::Tag::Reader);
  // A freshly built reader error has no call stack, related spans or hint.
  EXPECT_TRUE(e.call_stack.empty() && e.related.empty() && !e.hint.has_value());
  EXPECT_EQ(*e.reader_message(), "x");
  EXPECT_EQ(Error(ErrorKind::Eval{"m"}).reader_message(), nullptr);
  // Hints and related spans never show in the display text.
  e.hint = Hint::use_instead("y");
  e.related.push_back({span::Span{}, SpanRole::Binding, "here"});
  EXPECT_EQ(e.display(), "Reader error: x");
  // Fixed at compile time: SpanRole is one byte and Binding has the value 3.
  static_assert(sizeof(SpanRole) == 1 && static_cast<int>(SpanRole::Binding) == 3);
}

// Structures far deeper than the reader allows: building, copying, comparing, hashing and
// destroying them must not recurse per level.
TEST(Value, DeepStructuresWithoutRecursion) {
  // Four nestings are built 300,000 levels deep: lists in Meta, vectors, maps and atoms.
  constexpr int kDepth = 300'000;
  auto build = [](int depth, int kind) {
    Value v = Value::integer(0);
    for (int i = 0; i < depth; ++i) {
      // Each level gets a span start equal to its depth, so the Meta layers differ from one
      // another.
      span::Span s{static_cast<size_t>(i), 0, 0, 0, std::nullopt};
      switch (kind) {
        case 0:
          v = Value::meta(Value::list_from_iter({Value::integer(i), std::move(v)}), s);
          break;
        case 1:
          v = Value::vector(ValueVector{std::move(v)});
          break;
        case 2:
          v = Value::map(ValueMap().insert(kw("k"), std::move(v)));
          break;
        default:
          v = Value::atom(std::move(v));
      }
    }
    return v;
  };
  for (int kind = 0; kind < 4; ++kind) {
    Value a = build(kDepth, kind);
    // Atoms compare by identity, so two separate builds would never be equal; the equality, hash
    // and depth checks cover only the first three kinds.
    if (kind < 3) {
      Value b = build(kDepth, kind);
      EXPECT_EQ(a, b);
      EXPECT_EQ(a.content_hash(), b.content_hash());
      // One level shallower must compare unequal.
      Value c = build(kDepth - 1, kind);
      EXPECT_NE(a, c);
    }
    Value copy = a;
    // This drops a's reference while copy still holds the structure; the last owner is destroyed
    // at the end of the loop body.
    a = Value();
  }  // every structure is destroyed here
}

}  // namespace
}  // namespace tarvolk
