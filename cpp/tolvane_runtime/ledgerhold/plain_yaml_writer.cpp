// Plain data to YAML, byte for byte as the library's C emitter writes it with
// block style, insertion order, unescaped non-ASCII text, an indent of 2 and a
// line width of 80.
//
// The emitter's decisions are reproduced step by step: the same indentation
// stack, the same column, "whitespace" and "indention" flags, the same scalar
// analysis (on UTF-8 bytes, as the C emitter sees them) and the same choice of
// style, folding and escapes. Shared collections and dates get anchors named
// in the order the library's serializer names them. Subclasses and tuples are
// written as the general path writes them (see PlainTypes); bytes, sets,
// dates and datetimes as the library's representer gives them, its own
// Python facilities (base64, isoformat) making their text.
#include "plain_yaml.hpp"

#include <Python.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tv::ledgerhold {

namespace {

constexpr int kBestIndent = 2;
constexpr long kBestWidth = 80;
// Nested containers, the document's own included: as many as the store
// takes for the whole file.
constexpr std::size_t kMaxContainers = 1200;

// Thrown to abandon the fast path; the caller writes the document the general
// way.
struct NotPlain {};

unsigned char byte_at(const unsigned char* s, std::size_t n, std::size_t i) {
  return i < n ? s[i] : 0;
}

std::size_t char_width(unsigned char c) {
  if ((c & 0x80) == 0x00) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

// The C emitter's character classes, on valid UTF-8 (a Python str's own
// encoding); past the end reads as the terminating NUL.
bool is_break(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = byte_at(s, n, i);
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2) return byte_at(s, n, i + 1) == 0x85;
  if (c == 0xE2) {
    return byte_at(s, n, i + 1) == 0x80 &&
           (byte_at(s, n, i + 2) == 0xA8 || byte_at(s, n, i + 2) == 0xA9);
  }
  return false;
}

bool is_blankz(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = byte_at(s, n, i);
  return c == ' ' || c == '\t' || c == '\0' || is_break(s, n, i);
}

bool is_printable(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char c = s[i];
  unsigned char c1 = byte_at(s, n, i + 1), c2 = byte_at(s, n, i + 2);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && c1 >= 0xA0) ||
         (c > 0xC2 && c < 0xED) || (c == 0xED && c1 < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(c1 == 0xBB && c2 == 0xBF) && !(c1 == 0xBF && (c2 == 0xBE || c2 == 0xBF)));
}

bool is_bom(const unsigned char* s, std::size_t n, std::size_t i) {
  return s[i] == 0xEF && byte_at(s, n, i + 1) == 0xBB && byte_at(s, n, i + 2) == 0xBF;
}

struct Analysis {
  bool empty = false;
  bool multiline = false;
  // Whether a plain scalar may carry the text; only block context matters
  // here, as flow style only ever holds empty collections.
  bool block_plain = true;
  bool single_quoted = true;
};

// The common case, printable ASCII without spaces, decided in one pass. Only
// the first character, the last and a leading "---" or "..." can make such a
// text unfit for a plain scalar in block context, and nothing makes it unfit
// for single quotes. Returns false for any other text.
bool analyze_word(const unsigned char* s, std::size_t n, Analysis& a) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < 0x21 || s[i] > 0x7E) return false;
  }
  unsigned char first = s[0];
  bool block_indicator = false;
  switch (first) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!':
    case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
      block_indicator = true;
      break;
    case '?': case ':': case '-':
      block_indicator = n == 1;
      break;
    default:
      break;
  }
  if (n > 1 && s[n - 1] == ':') block_indicator = true;
  if (n >= 3 && ((s[0] == '-' && s[1] == '-' && s[2] == '-') ||
                 (s[0] == '.' && s[1] == '.' && s[2] == '.'))) {
    block_indicator = true;
  }
  a.block_plain = !block_indicator;
  return true;
}

Analysis analyze(const unsigned char* s, std::size_t n) {
  Analysis a;
  if (n == 0) {
    a.empty = true;
    return a;
  }
  if (analyze_word(s, n, a)) return a;
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  if (n >= 3 && ((s[0] == '-' && s[1] == '-' && s[2] == '-') ||
                 (s[0] == '.' && s[1] == '.' && s[2] == '.'))) {
    block_indicators = true;
  }
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = is_blankz(s, n, char_width(s[0]));
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    std::size_t w = char_width(c);
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else {
      switch (c) {
        case ':':
          if (followed_by_whitespace) block_indicators = true;
          break;
        case '#':
          if (preceded_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    }
    if (!is_printable(s, n, i)) special = true;
    bool brk = is_break(s, n, i);
    if (brk) line_breaks = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == n) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (brk) {
      if (i == 0) leading_break = true;
      if (i + w == n) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = previous_break = false;
    }
    preceded_by_whitespace = is_blankz(s, n, i);
    i += w;
    if (i < n) followed_by_whitespace = is_blankz(s, n, i + char_width(s[i]));
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) a.block_plain = false;
  if (break_space) a.block_plain = a.single_quoted = false;
  if (space_break || special) a.block_plain = a.single_quoted = false;
  if (line_breaks) a.block_plain = false;
  if (block_indicators) a.block_plain = false;
  return a;
}

enum class Style { Plain, Single, Double, Literal };

// Items of a list, of a list subclass's own storage or of a tuple.
Py_ssize_t items_in(PyObject* seq) { return PySequence_Fast_GET_SIZE(seq); }
PyObject* item_at(PyObject* seq, Py_ssize_t i) { return PySequence_Fast_GET_ITEM(seq, i); }

// Whether `s` is base64 as the library's representer hands it over: lines of
// its alphabet, each ending in one line break. A literal block holds such
// text without an indentation or chomping hint.
bool base64_lines(const unsigned char* s, std::size_t n) {
  if (n == 0) return true;
  if (s[0] == '\n' || s[n - 1] != '\n' || (n >= 2 && s[n - 2] == '\n')) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(s[i]);
    if (!is_base64_char(c) && c != '\n') return false;
  }
  return true;
}

class Emitter {
 public:
  Emitter(nb::handle dumper, std::string& out) : types_(dumper), out_(out) {}

  void document(nb::handle root) {
    // The tenants file's document is a mapping; other roots end differently.
    if (!PyDict_CheckExact(root.ptr())) throw NotPlain{};
    mark(root);
    nodes(root);
    write_indent();
  }

 private:
  // Binary: bytes; Timestamp: a date or a datetime; Set: a set, written as
  // a tagged mapping of its elements to nulls.
  enum class Kind { Mapping, Sequence, Set, Scalar, Binary, Timestamp };

  static bool is_collection(Kind kind) {
    return kind == Kind::Mapping || kind == Kind::Sequence || kind == Kind::Set;
  }

  // What the file makes of `p`; anything but plain data is the general
  // path's. The exact types come first: they are nearly all there is.
  Kind kind_of(PyObject* p) {
    if (PyUnicode_CheckExact(p)) {
      if (!encodable(p)) throw NotPlain{};
      return Kind::Scalar;
    }
    if (PyDict_CheckExact(p)) return Kind::Mapping;
    if (PyList_CheckExact(p)) return Kind::Sequence;
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p)) {
      return Kind::Scalar;
    }
    if (PyTuple_CheckExact(p) && types_.tuple_as_list()) return Kind::Sequence;
    if (const auto form = library_form(p)) return *form;
    if (!types_.subclass_as_plain(p)) throw NotPlain{};
    if (PyDict_Check(p)) return Kind::Mapping;
    if (PyList_Check(p)) return Kind::Sequence;
    if (PyUnicode_Check(p) && !encodable(p)) throw NotPlain{};
    return Kind::Scalar;
  }

  // A set's element: the library's representer, which writes the elements
  // itself, takes the exact scalar types and its own forms, and refuses any
  // subclass.
  Kind element_kind(PyObject* p) {
    if (PyUnicode_CheckExact(p)) {
      if (!encodable(p)) throw NotPlain{};
      return Kind::Scalar;
    }
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p)) {
      return Kind::Scalar;
    }
    if (const auto form = library_form(p); form && !is_collection(*form)) return *form;
    throw NotPlain{};
  }

  // Bytes, a set, a date or a datetime in the library's own form, if `p` is one.
  std::optional<Kind> library_form(PyObject* p) const {
    switch (types_.form_of(p)) {
      case Form::None:
        return std::nullopt;
      case Form::Binary:
        return Kind::Binary;
      case Form::Set:
        return Kind::Set;
      case Form::Date:
      case Form::DateTime:
        return Kind::Timestamp;
    }
    return std::nullopt;
  }

  // Text the C emitter cannot encode (lone surrogates) is left to it.
  static bool encodable(PyObject* text) {
    if (PyUnicode_AsUTF8AndSize(text, nullptr) != nullptr) return true;
    PyErr_Clear();
    return false;
  }

  static bool empty(PyObject* p, Kind kind) {
    switch (kind) {
      case Kind::Mapping:
        return PyDict_GET_SIZE(p) == 0;
      case Kind::Set:
        return PySet_GET_SIZE(p) == 0;
      default:
        return items_in(p) == 0;
    }
  }

  // What the library writes as an alias when it meets it again: any
  // collection but the empty tuple (one shared object), and dates, which
  // its representer does not take for plain scalars.
  static bool aliased(PyObject* p, Kind kind) {
    if (kind == Kind::Timestamp) return true;
    return is_collection(kind) && !(PyTuple_Check(p) && empty(p, kind));
  }

  // One scalar as the representer gives it: its text, and whether the text
  // read back plain has the scalar's own type (it always has for the
  // untagged non-text types here) and whether its type is text.
  struct Scalar {
    const unsigned char* s = nullptr;
    std::size_t n = 0;
    bool plain_implicit = true;
    bool is_text = true;
    const char* tag = nullptr;  // written before the text: "!!binary"
    bool literal = false;       // the representer asks for a literal block
    std::string own;            // storage for numbers' and dates' text
    nb::object held;            // the bytes `s` points into
  };

  // A node the library writes as an alias when it meets it again, as the
  // anchor pass found it: the anchor it takes (0 while it is met once) and
  // whether it has been written. Python code may run during the save (a
  // subclass's type, a tzinfo), so each is held: its address names it
  // alone until the save is over.
  struct Node {
    int anchor = 0;
    bool written = false;
    nb::object held;
  };

  // The serializer's anchor pass: a node met a second time gets the next
  // anchor, in the order of the walk, a mapping's key before its value.
  // Also rejects anything that is not plain data. The document is read, not
  // changed; the first look at a subclass may run its type's Python code, so
  // the walk holds what it visits.
  void mark(nb::handle root) {
    struct Level {
      nb::object container;
      Py_ssize_t pos;
      Kind kind;
    };
    std::vector<Level> stack;
    // A collection met for the first time is entered; depth is how many hold it.
    auto visit = [&](nb::handle o, Kind kind, std::size_t depth) {
      PyObject* p = o.ptr();
      if (!aliased(p, kind)) return;
      if (kind != Kind::Timestamp && depth >= kMaxContainers) throw NotPlain{};
      auto [it, fresh] = nodes_.try_emplace(p);
      if (!fresh) {
        if (it->second.anchor == 0) it->second.anchor = ++last_anchor_;
        return;
      }
      it->second.held = nb::borrow(o);
      if (kind != Kind::Timestamp) stack.push_back({nb::borrow(o), 0, kind});
    };
    visit(root, Kind::Mapping, 0);
    while (!stack.empty()) {
      Level& top = stack.back();
      PyObject* p = top.container.ptr();
      const std::size_t depth = stack.size();
      if (top.kind == Kind::Sequence) {
        if (top.pos >= items_in(p)) {
          stack.pop_back();
          continue;
        }
        nb::object child = nb::borrow(item_at(p, top.pos++));
        visit(child, kind_of(child.ptr()), depth);
      } else if (top.kind == Kind::Mapping) {
        PyObject *k, *v;
        if (!PyDict_Next(p, &top.pos, &k, &v)) {
          stack.pop_back();
          continue;
        }
        nb::object key = nb::borrow(k), child = nb::borrow(v);
        visit(key, key_kind(key.ptr()), depth);
        visit(child, kind_of(child.ptr()), depth);
      } else {
        PyObject* k;
        Py_hash_t hash;
        if (!_PySet_NextEntry(p, &top.pos, &k, &hash)) {
          stack.pop_back();
          continue;
        }
        nb::object element = nb::borrow(k);
        visit(element, element_kind(element.ptr()), depth);
      }
    }
  }

  // A mapping's key: a scalar of any kind; the file's keys are never collections.
  Kind key_kind(PyObject* p) {
    const Kind kind = kind_of(p);
    if (is_collection(kind)) throw NotPlain{};
    return kind;
  }

  // `p` is a scalar of `kind`: of an exact type, or a subclass written as
  // the plain value it holds, or bytes or a date in the library's form.
  void scalar_of(PyObject* p, Kind kind, Scalar& sc) {
    if (kind == Kind::Binary) {
      binary_text(p, sc);
      return;
    }
    if (kind == Kind::Timestamp) {
      timestamp_text(p, sc);
      return;
    }
    if (PyUnicode_Check(p)) {
      Py_ssize_t size;
      const char* u = PyUnicode_AsUTF8AndSize(p, &size);
      if (u == nullptr) throw_error_already_set();
      sc.s = reinterpret_cast<const unsigned char*>(u);
      sc.n = static_cast<std::size_t>(size);
      sc.plain_implicit = resolve_plain(u, sc.n) == Implicit::Str;
      sc.is_text = true;
      return;
    }
    sc.is_text = false;
    Implicit expected;
    if (p == Py_None) {
      sc.own = "null";
      expected = Implicit::Null;
    } else if (PyBool_Check(p)) {
      sc.own = p == Py_True ? "true" : "false";
      expected = Implicit::Bool;
    } else if (PyLong_Check(p)) {
      // A subclass's own str() (an enum member's name) is not its value.
      nb::object text =
          steal_or_throw(PyObject_Str(PyLong_CheckExact(p) ? p : plain_value(p).ptr()));
      Py_ssize_t size;
      const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
      if (u == nullptr) throw_error_already_set();
      sc.own.assign(u, static_cast<std::size_t>(size));
      expected = Implicit::Int;
    } else {
      double d = PyFloat_AS_DOUBLE(p);
      if (d != d) {
        sc.own = ".nan";
      } else if (d == Py_HUGE_VAL) {
        sc.own = ".inf";
      } else if (d == -Py_HUGE_VAL) {
        sc.own = "-.inf";
      } else {
        char* r = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (r == nullptr) throw_error_already_set();
        sc.own = r;
        PyMem_Free(r);
        for (char& c : sc.own) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // A float written without a fraction would read back as an int.
        if (sc.own.find('.') == std::string::npos) {
          std::size_t e = sc.own.find('e');
          if (e != std::string::npos) sc.own.insert(e, ".0");
        }
      }
      expected = Implicit::Float;
    }
    sc.s = reinterpret_cast<const unsigned char*>(sc.own.data());
    sc.n = sc.own.size();
    // The representer's text always reads back as its own type; if it ever
    // did not, the emitter would write a tag, which is the general path's job.
    if (resolve_plain(sc.own.data(), sc.n) != expected) throw NotPlain{};
    sc.plain_implicit = true;
  }

  // Bytes as the library's representer gives them: base64.encodebytes, in
  // lines of 76 characters, tagged "!!binary", asking for a literal block.
  void binary_text(PyObject* p, Scalar& sc) {
    if (!encodebytes_.is_valid()) {
      encodebytes_ = nb::module_::import_("base64").attr("encodebytes");
    }
    sc.held = steal_or_throw(PyObject_CallOneArg(encodebytes_.ptr(), p));
    if (!PyBytes_Check(sc.held.ptr())) throw NotPlain{};
    sc.s = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(sc.held.ptr()));
    sc.n = static_cast<std::size_t>(PyBytes_GET_SIZE(sc.held.ptr()));
    if (!base64_lines(sc.s, sc.n)) throw NotPlain{};
    sc.tag = "!!binary";
    sc.literal = true;
    sc.is_text = false;
    sc.plain_implicit = false;
  }

  // A date's or a datetime's text as the library's representer gives it:
  // isoformat(), with a space between a datetime's date and time. An aware
  // datetime's asks its tzinfo for the offset, which may run Python code.
  void timestamp_text(PyObject* p, Scalar& sc) {
    nb::handle value(p);
    nb::object text = types_.form_of(p) == Form::Date ? value.attr("isoformat")()
                                                      : value.attr("isoformat")(" ");
    Py_ssize_t size;
    const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (u == nullptr) throw_error_already_set();
    sc.own.assign(u, static_cast<std::size_t>(size));
    sc.s = reinterpret_cast<const unsigned char*>(sc.own.data());
    sc.n = sc.own.size();
    sc.is_text = false;
    // A text that does not read back as a timestamp (an offset of seconds)
    // would be written with a tag, which is the general path's job.
    if (resolve_plain(sc.own.data(), sc.n) != Implicit::Timestamp) throw NotPlain{};
    sc.plain_implicit = true;
  }

  // --- output primitives ------------------------------------------------------

  void put(char c) {
    out_.push_back(c);
    ++column_;
  }

  // Copies one character from s[i], advancing i.
  void write_char(const unsigned char* s, std::size_t& i) {
    std::size_t w = char_width(s[i]);
    out_.append(reinterpret_cast<const char*>(s + i), w);
    i += w;
    ++column_;
  }

  void put_break() {
    out_.push_back('\n');
    column_ = 0;
  }

  void write_indicator(const char* indicator, bool need_whitespace, bool is_whitespace,
                       bool is_indention) {
    if (need_whitespace && !whitespace_) put(' ');
    for (const char* c = indicator; *c != '\0'; ++c) put(*c);
    whitespace_ = is_whitespace;
    indention_ = indention_ && is_indention;
  }

  void write_indent() {
    long indent = indent_ >= 0 ? indent_ : 0;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) put_break();
    if (column_ < indent) {
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
  }

  void increase_indent(bool flow, bool indentless) {
    indents_.push_back(indent_);
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }

  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  // The serializer's name for its `id`th anchor.
  static std::string anchor_name(int id) {
    char name[16];
    int len = std::snprintf(name, sizeof name, "id%03d", id);
    return std::string(name, static_cast<std::size_t>(len));
  }

  void write_anchor(const char* indicator, int id) {
    write_indicator(indicator, true, false, false);
    for (char c : anchor_name(id)) put(c);
    whitespace_ = false;
    indention_ = false;
  }

  // The tag the library writes before a node whose type is not the one its
  // text or shape reads back as: "!!binary", "!!set".
  void write_tag(const char* tag) {
    if (!whitespace_) put(' ');
    for (const char* c = tag; *c != '\0'; ++c) put(*c);
    whitespace_ = false;
    indention_ = false;
  }

  // --- nodes ------------------------------------------------------------------

  // A collection being written, and how far.
  struct Open {
    nb::object container;
    Py_ssize_t pos;
    Kind kind;
  };

  // Writes the document's nodes in the emitter's order. The walk keeps its
  // own stack of the collections it is inside, so that a document as deep as
  // the writer takes fits on a small thread stack.
  void nodes(nb::handle root) {
    std::vector<Open> open;
    node(root, Kind::Mapping, false, false, open);
    while (!open.empty()) {
      Open& top = open.back();
      PyObject* p = top.container.ptr();
      nb::object child;
      bool in_mapping = true;
      if (top.kind == Kind::Mapping) {
        PyObject *k, *v;
        if (!PyDict_Next(p, &top.pos, &k, &v)) {
          pop_indent();
          open.pop_back();
          continue;
        }
        nb::object key = nb::borrow(k);
        child = nb::borrow(v);
        key_node(key, key_kind(key.ptr()));
      } else if (top.kind == Kind::Set) {
        // Each element is a key whose value is null.
        PyObject* k;
        Py_hash_t hash;
        if (!_PySet_NextEntry(p, &top.pos, &k, &hash)) {
          pop_indent();
          open.pop_back();
          continue;
        }
        nb::object element = nb::borrow(k);
        key_node(element, element_kind(element.ptr()));
        child = nb::none();
      } else {
        // The items are read afresh at each step, as the library walks the list.
        if (top.pos >= items_in(p)) {
          pop_indent();
          open.pop_back();
          continue;
        }
        child = nb::borrow(item_at(p, top.pos++));
        write_indent();
        write_indicator("-", true, false, true);
        in_mapping = false;
      }
      node(child, kind_of(child.ptr()), in_mapping, false, open);
    }
  }

  // Where a node that the library writes as an alias when met again stands:
  // the anchor the anchor pass gave it (0 for none) and whether it was
  // written before, so that it is an alias now. Marks it written.
  struct Seen {
    int anchor;
    bool alias;
  };
  Seen seen(PyObject* p) {
    auto it = nodes_.find(p);
    // Only Python code run since the anchor pass (a tzinfo's) can show a node
    // that the pass did not meet, or repeat one it met once; the general
    // path then writes the document as it now is.
    if (it == nodes_.end()) throw NotPlain{};
    Seen s{it->second.anchor, it->second.written};
    if (s.alias && s.anchor == 0) throw NotPlain{};
    it->second.written = true;
    return s;
  }

  void write_alias(int anchor) {
    write_anchor("*", anchor);
    if (simple_key_context_) put(' ');
  }

  // Writes a scalar, an alias or an empty collection whole; a collection
  // with entries is started and pushed on `open`, whose walk writes them.
  void node(nb::handle o, Kind kind, bool mapping, bool simple_key, std::vector<Open>& open) {
    mapping_context_ = mapping;
    simple_key_context_ = simple_key;
    PyObject* p = o.ptr();
    if (aliased(p, kind)) {
      const Seen s = seen(p);
      if (s.alias) {
        write_alias(s.anchor);
        return;
      }
      if (s.anchor != 0) write_anchor("&", s.anchor);
    }
    if (is_collection(kind)) {
      if (kind == Kind::Set) write_tag("!!set");
      if (empty(p, kind)) {
        if (kind == Kind::Sequence) {
          flow_empty("[", "]");
        } else {
          flow_empty("{", "}");
        }
        return;
      }
      increase_indent(false, kind == Kind::Sequence && mapping_context_ && !indention_);
      open.push_back({nb::borrow(o), 0, kind});
      return;
    }
    Scalar sc;
    scalar_of(p, kind, sc);
    Analysis a = analyze(sc.s, sc.n);
    scalar_node(sc, a);
  }

  void flow_empty(const char* open, const char* close) {
    write_indicator(open, true, true, false);
    increase_indent(true, false);
    pop_indent();
    write_indicator(close, false, false, false);
  }

  // A mapping entry's key (or a set's element) and its ":".
  void key_node(nb::handle key, Kind kind) {
    write_indent();
    PyObject* p = key.ptr();
    Seen s{0, false};
    if (aliased(p, kind)) {
      s = seen(p);
      if (s.alias) {
        // An alias is always a simple key.
        mapping_context_ = true;
        simple_key_context_ = true;
        write_alias(s.anchor);
        write_indicator(":", false, false, false);
        return;
      }
    }
    Scalar sc;
    scalar_of(p, kind, sc);
    Analysis a = analyze(sc.s, sc.n);
    // A simple key fits on its line and, with its anchor and tag, in 128
    // bytes.
    std::size_t length = sc.n;
    if (s.anchor != 0) length += anchor_name(s.anchor).size();
    if (sc.tag != nullptr) length += std::strlen(sc.tag);
    if (!a.multiline && length <= 128) {
      mapping_context_ = true;
      simple_key_context_ = true;
      if (s.anchor != 0) write_anchor("&", s.anchor);
      scalar_node(sc, a);
      write_indicator(":", false, false, false);
    } else {
      write_indicator("?", true, false, true);
      mapping_context_ = true;
      simple_key_context_ = false;
      if (s.anchor != 0) write_anchor("&", s.anchor);
      scalar_node(sc, a);
      write_indent();
      write_indicator(":", true, false, true);
    }
  }

  Style choose_style(const Scalar& sc, const Analysis& a) const {
    // A literal block holds neither an empty text nor a simple key. (Base64
    // text is never simple: its lines end in breaks.)
    if (sc.literal) return sc.n == 0 || simple_key_context_ ? Style::Double : Style::Literal;
    Style style = Style::Plain;
    if (simple_key_context_ && a.multiline) style = Style::Double;
    if (style == Style::Plain) {
      // Block context throughout: only empty collections are written in flow style.
      if (!a.block_plain) style = Style::Single;
      if (sc.n == 0 && simple_key_context_) style = Style::Single;
      if (!sc.plain_implicit) style = Style::Single;
    }
    if (style == Style::Single && !a.single_quoted) style = Style::Double;
    return style;
  }

  void scalar_node(const Scalar& sc, const Analysis& a) {
    Style style = choose_style(sc, a);
    // Untagged, a quoted scalar whose type is not text would carry a "!" tag.
    if (sc.tag == nullptr && !sc.is_text && style != Style::Plain) throw NotPlain{};
    if (sc.tag != nullptr) write_tag(sc.tag);
    increase_indent(true, false);
    bool allow_breaks = !simple_key_context_;
    switch (style) {
      case Style::Plain:
        write_plain(sc.s, sc.n, allow_breaks);
        break;
      case Style::Single:
        write_single_quoted(sc.s, sc.n, allow_breaks);
        break;
      case Style::Double:
        write_double_quoted(sc.s, sc.n, allow_breaks);
        break;
      case Style::Literal:
        write_literal(sc.s, sc.n);
        break;
    }
    pop_indent();
  }

  // Lines that each end in one break and need no hint (see base64_lines),
  // each at the scalar's indentation.
  void write_literal(const unsigned char* s, std::size_t n) {
    write_indicator("|", true, false, false);
    put_break();
    indention_ = true;
    whitespace_ = true;
    std::size_t i = 0;
    while (i < n) {
      // Every line ends in a break, the last one too.
      const auto* end = static_cast<const unsigned char*>(std::memchr(s + i, '\n', n - i));
      const auto line = static_cast<std::size_t>(end - (s + i));
      write_indent();
      out_.append(reinterpret_cast<const char*>(s + i), line);
      column_ += static_cast<long>(line);
      put_break();
      i += line + 1;
    }
    indention_ = true;
  }

  void write_plain(const unsigned char* s, std::size_t n, bool allow_breaks) {
    if (!whitespace_ && n > 0) put(' ');
    if (column_ + static_cast<long>(n) <= kBestWidth || !allow_breaks) {
      // Too short to be folded: copied whole, one column per character.
      out_.append(reinterpret_cast<const char*>(s), n);
      for (std::size_t i = 0; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) ++column_;
      }
    } else {
      bool spaces = false;
      std::size_t i = 0;
      while (i < n) {
        if (s[i] == ' ') {
          if (!spaces && column_ > kBestWidth && byte_at(s, n, i + 1) != ' ') {
            write_indent();
            ++i;
          } else {
            write_char(s, i);
          }
          spaces = true;
        } else {
          write_char(s, i);
          indention_ = false;
          spaces = false;
        }
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void write_single_quoted(const unsigned char* s, std::size_t n, bool allow_breaks) {
    write_indicator("'", true, false, false);
    bool spaces = false, breaks = false;
    std::size_t i = 0;
    while (i < n) {
      if (s[i] == ' ') {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != n - 1 &&
            byte_at(s, n, i + 1) != ' ') {
          write_indent();
          ++i;
        } else {
          write_char(s, i);
        }
        spaces = true;
      } else if (is_break(s, n, i)) {
        if (!breaks && s[i] == '\n') put_break();
        if (s[i] == '\n') {
          put_break();
          ++i;
        } else {
          std::size_t w = char_width(s[i]);
          out_.append(reinterpret_cast<const char*>(s + i), w);
          i += w;
          column_ = 0;
        }
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) write_indent();
        if (s[i] == '\'') put('\'');
        write_char(s, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    if (breaks) write_indent();
    write_indicator("'", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void write_double_quoted(const unsigned char* s, std::size_t n, bool allow_breaks) {
    write_indicator("\"", true, false, false);
    bool spaces = false;
    std::size_t i = 0;
    while (i < n) {
      unsigned char c = s[i];
      if (!is_printable(s, n, i) || is_bom(s, n, i) || is_break(s, n, i) || c == '"' ||
          c == '\\') {
        std::size_t w = char_width(c);
        unsigned int value = w == 1   ? c & 0x7F
                             : w == 2 ? c & 0x1F
                             : w == 3 ? c & 0x0F
                                      : c & 0x07;
        for (std::size_t k = 1; k < w; ++k) value = (value << 6) + (s[i + k] & 0x3F);
        i += w;
        put('\\');
        char short_form = 0;
        switch (value) {
          case 0x00: short_form = '0'; break;
          case 0x07: short_form = 'a'; break;
          case 0x08: short_form = 'b'; break;
          case 0x09: short_form = 't'; break;
          case 0x0A: short_form = 'n'; break;
          case 0x0B: short_form = 'v'; break;
          case 0x0C: short_form = 'f'; break;
          case 0x0D: short_form = 'r'; break;
          case 0x1B: short_form = 'e'; break;
          case 0x22: short_form = '"'; break;
          case 0x5C: short_form = '\\'; break;
          case 0x85: short_form = 'N'; break;
          case 0xA0: short_form = '_'; break;
          case 0x2028: short_form = 'L'; break;
          case 0x2029: short_form = 'P'; break;
          default: break;
        }
        if (short_form != 0) {
          put(short_form);
        } else {
          int digits = value <= 0xFF ? 2 : value <= 0xFFFF ? 4 : 8;
          put(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
          for (int k = (digits - 1) * 4; k >= 0; k -= 4) {
            int digit = static_cast<int>((value >> k) & 0x0F);
            put(static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10));
          }
        }
        spaces = false;
      } else if (c == ' ') {
        if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != n - 1) {
          write_indent();
          if (byte_at(s, n, i + 1) == ' ') put('\\');
          ++i;
        } else {
          write_char(s, i);
        }
        spaces = true;
      } else {
        write_char(s, i);
        spaces = false;
      }
    }
    write_indicator("\"", false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  PlainTypes types_;
  std::string& out_;
  long indent_ = -1;
  std::vector<long> indents_;
  long column_ = 0;
  bool whitespace_ = true;
  bool indention_ = true;
  bool mapping_context_ = false;
  bool simple_key_context_ = false;
  std::unordered_map<PyObject*, Node> nodes_;
  int last_anchor_ = 0;
  nb::object encodebytes_;
};

}  // namespace

bool write_plain_yaml(nb::handle document, nb::handle dumper, std::string& out) {
  try {
    Emitter(dumper, out).document(document);
    return true;
  } catch (const NotPlain&) {
    return false;
  }
}

}  // namespace tv::ledgerhold
