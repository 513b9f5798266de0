// One pass from a data text to Python objects, for the texts that need none of the language's
// own syntax; the rest is left to the reader. Tested by tests/python/test_parse_edn.py.
#include "embed/edn_python.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/reader.h"
#include "embed/convert.h"

namespace tarvolk::embed {
namespace {

// ASCII byte classes as the reader sees them between and inside forms.
constexpr uint8_t kSpace = 1;  // skipped between forms (',' included)
constexpr uint8_t kDelim = 2;  // ends a token

constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' ', ','})
    t[static_cast<uint8_t>(c)] = kSpace | kDelim;
  for (int c : {'"', '(', ')', ';', '[', ']', '`', '{', '}', '~'})
    t[static_cast<uint8_t>(c)] = kDelim;
  return t;
}();

// Reads forms with an explicit stack of open collections. Every finished object waits on
// items_ until its collection closes; then the collection is made at its final size. Each
// method that can meet text left to the reader returns false, with no Python error set.
class DirectReader {
 public:
  explicit DirectReader(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), len_(text.size()) {}

  OwnedRef run() {
    OwnedRef last = OwnedRef::incref(Py_None);
    for (;;) {
      skip_space();
      if (pos_ == len_) break;
      OwnedRef obj;
      const unsigned char c = s_[pos_];
      switch (c) {
        case '(':
          if (!open(Open::List, 1)) return {};
          continue;
        case '[':
          if (!open(Open::Vector, 1)) return {};
          continue;
        case '{':
          if (!open(Open::Map, 1)) return {};
          continue;
        case '#':
          if (pos_ + 1 >= len_ || s_[pos_ + 1] != '{' || !open(Open::Set, 2)) return {};
          continue;
        case ')':
        case ']':
        case '}':
          if (!close(c, obj)) return {};
          break;
        case '"':
          if (!read_string(obj)) return {};
          break;
        case ':':
          if (!read_keyword(obj)) return {};
          break;
        case '\'':
        case '`':
        case '@':
        case '~':
          return {};
        default:
          if (!read_atom(obj)) return {};
          break;
      }
      if (frames_.empty()) {
        last = std::move(obj);
      } else {
        items_.push_back(std::move(obj));
      }
    }
    if (!frames_.empty()) return {};  // unclosed: the reader names the construct
    return last;
  }

 private:
  enum class Open : uint8_t { List, Vector, Map, Set };
  struct Frame {
    Open kind;
    size_t base;  // where this collection's objects begin in items_
  };

  void skip_space() {
    while (pos_ < len_) {
      const unsigned char c = s_[pos_];
      if (kClass[c] & kSpace) {
        ++pos_;
      } else if (c == ';') {
        const void* nl = std::memchr(s_ + pos_, '\n', len_ - pos_);
        pos_ = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - s_) + 1 : len_;
      } else {
        return;
      }
    }
  }

  // The end of the token starting at `p`, or len_ + 1 when it holds a non-ASCII byte (which
  // may be a space the reader knows).
  size_t scan_token(size_t p) const {
    while (p < len_) {
      const unsigned char c = s_[p];
      if (c >= 0x80) return len_ + 1;
      if (kClass[c] & kDelim) break;
      ++p;
    }
    return p;
  }

  bool open(Open kind, size_t width) {
    if (frames_.size() >= kMaxNestingDepth) return false;  // the reader words the error
    frames_.push_back(Frame{kind, items_.size()});
    pos_ += width;
    return true;
  }

  // Closes the innermost collection with `closer` into `out`.
  bool close(unsigned char closer, OwnedRef& out) {
    if (frames_.empty()) return false;
    const Frame f = frames_.back();
    const unsigned char expected = f.kind == Open::List ? ')' : f.kind == Open::Vector ? ']' : '}';
    if (closer != expected) return false;
    const size_t n = items_.size() - f.base;
    switch (f.kind) {
      case Open::List:
      case Open::Vector:
        out = take_list(f.base, n);
        break;
      case Open::Set: {
        OwnedRef members = take_list(f.base, n);
        if (!members) return failed();
        out = OwnedRef::steal(PyFrozenSet_New(members.get()));
        // Members equal in Python but not as values (1 and 1.0) meet differently there.
        if (out && PySet_GET_SIZE(out.get()) != static_cast<Py_ssize_t>(n)) return false;
        break;
      }
      case Open::Map: {
        if (n % 2 != 0) return false;
        out = OwnedRef::steal(PyDict_New());
        if (!out) return failed();
        for (size_t i = f.base; i < items_.size(); i += 2)
          if (PyDict_SetItem(out.get(), items_[i].get(), items_[i + 1].get()) != 0)
            return failed();
        // A repeated key: the reader's rule for which entry stays is kept on its path.
        if (PyDict_GET_SIZE(out.get()) != static_cast<Py_ssize_t>(n / 2)) return false;
        items_.resize(f.base);
        break;
      }
    }
    if (!out) return failed();
    frames_.pop_back();
    ++pos_;
    return true;
  }

  // A list of the last `n` objects of items_, which it takes.
  OwnedRef take_list(size_t base, size_t n) {
    OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return {};
    for (size_t i = 0; i < n; ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[base + i].release());
    items_.resize(base);
    return list;
  }

  // A Python failure (memory, an unhashable key, text that is not UTF-8): the reader's path
  // decides what is raised, since an earlier reader error may take precedence.
  static bool failed() {
    PyErr_Clear();
    return false;
  }

  // Whether the object being read is a key of the innermost map.
  bool at_map_key() const {
    return !frames_.empty() && frames_.back().kind == Open::Map &&
           (items_.size() - frames_.back().base) % 2 == 0;
  }

  bool read_string(OwnedRef& out) {
    const size_t p = pos_ + 1;
    const void* q = std::memchr(s_ + p, '"', len_ - p);
    if (q == nullptr) return false;
    const size_t qpos = static_cast<size_t>(static_cast<const unsigned char*>(q) - s_);
    const void* bs = std::memchr(s_ + p, '\\', qpos - p);
    if (bs == nullptr) {
      const std::string_view text(reinterpret_cast<const char*>(s_) + p, qpos - p);
      out = at_map_key() ? shared_.key_text(text) : str_from_utf8(text);
      if (!out) return failed();
      pos_ = qpos + 1;
      return true;
    }
    // Escapes: the common ones here, every other one on the reader's path.
    buf_.clear();
    size_t k = p;
    for (;;) {
      if (k >= len_) return false;
      const unsigned char c = s_[k];
      if (c == '"') break;
      if (c != '\\') {
        buf_.push_back(static_cast<char>(c));
        ++k;
        continue;
      }
      if (k + 1 >= len_) return false;
      switch (s_[k + 1]) {
        case '"': buf_.push_back('"'); break;
        case '\\': buf_.push_back('\\'); break;
        case 'n': buf_.push_back('\n'); break;
        case 'r': buf_.push_back('\r'); break;
        case 't': buf_.push_back('\t'); break;
        default: return false;
      }
      k += 2;
    }
    out = str_from_utf8(buf_);
    if (!out) return failed();
    pos_ = k + 1;
    return true;
  }

  bool read_keyword(OwnedRef& out) {
    const size_t start = pos_ + 1;
    const size_t end = scan_token(start);
    if (end == start || end > len_) return false;
    const std::string_view token(reinterpret_cast<const char*>(s_) + start, end - start);
    out = shared_.keyword(split_namespace(token).name);  // host keywords keep the name alone
    if (!out) return failed();
    pos_ = end;
    return true;
  }

  bool read_atom(OwnedRef& out) {
    const size_t end = scan_token(pos_);
    if (end == pos_ || end > len_) return false;
    const std::string_view token(reinterpret_cast<const char*>(s_) + pos_, end - pos_);
    const AtomClass a = classify_atom(token);
    switch (a.kind) {
      case AtomClass::Kind::Nil:
        out = OwnedRef::incref(Py_None);
        break;
      case AtomClass::Kind::True:
        out = OwnedRef::incref(Py_True);
        break;
      case AtomClass::Kind::False:
        out = OwnedRef::incref(Py_False);
        break;
      case AtomClass::Kind::Int:
        out = OwnedRef::steal(PyLong_FromLongLong(a.a));
        break;
      case AtomClass::Kind::Float:
        if (std::isnan(a.f)) return false;  // NaN keys compare differently in Python
        out = OwnedRef::steal(PyFloat_FromDouble(a.f));
        break;
      case AtomClass::Kind::Symbol:
        out = str_from_utf8(split_namespace(token).name);  // host symbols keep the name alone
        break;
      case AtomClass::Kind::Ratio:  // normalised by the values on the reader's path
      case AtomClass::Kind::Error:
        return false;
    }
    if (!out) return failed();
    pos_ = end;
    return true;
  }

  const unsigned char* s_;
  size_t len_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<OwnedRef> items_;  // objects of the open collections, innermost last
  std::string buf_;              // scratch for strings with escapes
  SharedTexts shared_;           // keywords and key texts: views into the text
};

}  // namespace

OwnedRef edn_to_py_direct(std::string_view text) {
  GcPause pause;
  return DirectReader(text).run();
}

}  // namespace tarvolk::embed
