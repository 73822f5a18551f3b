// YAML to plain data for the shapes the writer gives the tenants file: block
// mappings and sequences (indentless under a key, compact after "- "), empty
// flow collections, plain and quoted scalars folded over several lines,
// anchors and aliases on collections and plain scalars (dates met again),
// bytes as "!!binary" base64 (a literal block, or "" for none) and sets as
// "!!set" mappings of their elements.
//
// Whatever the reader accepts it reads as the library's scanner, parser and
// safe constructor do. It is deliberately narrow: comments, other tags,
// directives, other block scalars, flow collections with content, tabs,
// carriage returns, blank lines between entries, collections as keys and
// anything else unusual make it give up, and the library reads the file
// instead.
#include "plain_yaml.hpp"

#include <Python.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

namespace tv::ledgerhold {

namespace {

// The library refuses a file whose block collections open a 1000th level of
// indentation, so this reader reads exactly as deep as it does: every file
// that it takes reads the same through the library.
constexpr std::size_t kMaxLevels = 999;
// The library forgets a possible simple key after 1024 characters.
constexpr std::size_t kMaxKeyBytes = 1000;

struct NotPlain {};

// U+2028 and U+2029, which YAML reads as line breaks; only quoted scalars may
// hold them here.
bool unicode_break(const char* q, const char* end) {
  return end - q >= 3 && static_cast<unsigned char>(q[0]) == 0xE2 &&
         static_cast<unsigned char>(q[1]) == 0x80 &&
         (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_anchor_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '-' || c == '_';
}

void append_utf8(std::string& out, unsigned int cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Every character must be one the library's reader accepts, and none may
// need rules the reader below does not implement: tabs, carriage returns,
// next-line characters, byte order marks (which the library's C scanner
// treats specially at the start of a line, not only at the start of the
// text; the writer always escapes them).
void check_characters(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) throw NotPlain{};
      ++i;
      continue;
    }
    unsigned int cp;
    std::size_t w;
    if (c >= 0xC2 && c <= 0xDF) {
      w = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      w = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      w = 4;
      cp = c & 0x07;
    } else {
      throw NotPlain{};
    }
    if (i + w > n) throw NotPlain{};
    for (std::size_t k = 1; k < w; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) throw NotPlain{};
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    bool shortest = (w == 2) || (w == 3 && cp >= 0x800) || (w == 4 && cp >= 0x10000);
    if (!shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw NotPlain{};
    if (cp < 0xA0 || cp == 0xFFFE || cp == 0xFFFF || cp == 0xFEFF) throw NotPlain{};
    i += w;
  }
}

class Reader {
 public:
  Reader(const char* data, std::size_t size, nb::handle loader)
      : begin_(data), p_(data), end_(data + size), line_(data), loader_(loader) {}

  nb::object document() {
    check_characters(reinterpret_cast<const unsigned char*>(begin_), end_ - begin_);
    if (p_ == end_ || *p_ == ' ' || *p_ == '\n' || is_entry(p_)) throw NotPlain{};
    nb::object root = collections();
    if (p_ != end_) throw NotPlain{};
    return root;
  }

 private:
  // --- lines ------------------------------------------------------------------

  bool at_eol(const char* q) const { return q == end_ || *q == '\n'; }

  bool is_entry(const char* q) const {
    return q < end_ && *q == '-' && (q + 1 == end_ || q[1] == ' ' || q[1] == '\n');
  }

  // Consumes the line break at p_.
  void next_line() {
    ++p_;
    line_ = p_;
  }

  // The indentation of the line starting at p_; blank lines, and spaces
  // trailing at the end of the text, are beyond this reader.
  std::size_t indentation() const {
    const char* q = p_;
    while (q < end_ && *q == ' ') ++q;
    if (q == end_ || *q == '\n') throw NotPlain{};
    return static_cast<std::size_t>(q - p_);
  }

  std::size_t column() const { return static_cast<std::size_t>(p_ - line_); }

  // After a value: the end of its line.
  void end_of_value() {
    if (p_ == end_) return;
    if (*p_ != '\n') throw NotPlain{};
    next_line();
  }

  // --- collections ----------------------------------------------------------
  //
  // The collections being read are kept on the reader's own stack, innermost
  // last, so that a document as deep as the reader takes fits on a small
  // thread stack. A value that starts a collection begins it there and comes
  // back invalid; the collection becomes its entry's value when it ends.

  // A block collection being read: a mapping whose keys, or a sequence whose
  // dashes, stand at `col`.
  struct Open {
    nb::object container;
    nb::object key;  // a mapping's key whose value is being read
    std::size_t col;
    // The levels of indentation open here, the root's included: a
    // collection indented deeper than the one holding it opens one more, a
    // sequence at its key's column none.
    std::size_t level;
    bool mapping;
    bool indentless;
    // For a set's mapping: the set, which gets the mapping's keys at its end.
    nb::object set = {};
  };

  // Reads the collections from the root mapping at p_ to the end of the
  // text; returns the root.
  nb::object collections() {
    begin_mapping(0, nullptr);
    nb::object ended;  // a collection just read: its parent's pending value
    for (;;) {
      Open& open = open_.back();
      bool more = true;  // p_ is at the collection's next entry
      if (ended.is_valid()) {
        more = add(open, ended);
        ended.reset();
      }
      while (more) {
        nb::object value = open.mapping ? mapping_entry(open) : sequence_entry(open);
        if (!value.is_valid()) break;  // a nested collection has begun
        more = add(open, value);
      }
      if (more) continue;
      if (open.set.is_valid()) {
        // As the safe constructor builds it: the keys, in order, into the set.
        open.set.attr("update")(open.container);
        ended = std::move(open.set);
      } else {
        ended = std::move(open.container);
      }
      open_.pop_back();
      if (open_.empty()) return ended;
    }
  }

  void remember(const std::string* anchor, nb::handle node) {
    if (anchor == nullptr) return;
    if (!anchors_.emplace(*anchor, nb::borrow(node)).second) throw NotPlain{};
  }

  // A block mapping whose keys stand at `col`; p_ is at the first key. For
  // `set`, the mapping of a set's elements, each with a null value.
  nb::object begin_mapping(std::size_t col, const std::string* anchor, bool set = false) {
    std::size_t level = level_at(col);
    nb::dict map;
    nb::object elements;
    if (set) {
      elements = steal_or_throw(PySet_New(nullptr));
      remember(anchor, elements);
    } else {
      remember(anchor, map);
    }
    open_.push_back({std::move(map), nb::object(), col, level, true, false, std::move(elements)});
    return {};
  }

  // A block sequence whose dashes stand at `col`; p_ is at the first dash.
  // An indentless sequence ends at the first line at `col` without one.
  nb::object begin_sequence(std::size_t col, bool indentless, const std::string* anchor) {
    std::size_t level = level_at(col);
    nb::list list;
    remember(anchor, list);
    open_.push_back({std::move(list), nb::object(), col, level, false, indentless});
    return {};
  }

  // The levels open once a collection begins at `col`.
  std::size_t level_at(std::size_t col) const {
    std::size_t level = 1;
    if (!open_.empty()) level = open_.back().level + (col > open_.back().col ? 1 : 0);
    if (level > kMaxLevels) throw NotPlain{};
    return level;
  }

  // One entry's key, and its value unless that begins a collection.
  nb::object mapping_entry(Open& open) {
    bool complex = *p_ == '?' && (at_eol(p_ + 1) || p_[1] == ' ');
    open.key = complex ? complex_key(open.col) : simple_key();
    return mapping_value(open.col, complex);
  }

  // One item, unless it begins a collection.
  nb::object sequence_entry(const Open& open) {
    ++p_;  // the dash
    if (at_eol(p_)) throw NotPlain{};
    while (p_ < end_ && *p_ == ' ') ++p_;
    if (at_eol(p_)) throw NotPlain{};
    return sequence_item(open.col);
  }

  // Adds the value of the entry just read, and moves to the next entry;
  // false when the collection ends instead.
  bool add(Open& open, nb::handle value) {
    if (open.set.is_valid() && !value.is_none()) throw NotPlain{};
    add_entry(open.container, open.key, value);
    if (p_ == end_) return false;
    std::size_t n = indentation();
    if (open.mapping) {
      if (n < open.col) return false;
      if (n > open.col || is_entry(p_ + n)) throw NotPlain{};
      p_ += n;
      return true;
    }
    if (n == open.col && is_entry(p_ + n)) {
      p_ += n;
      return true;
    }
    if (n < open.col || (n == open.col && open.indentless)) return false;
    throw NotPlain{};
  }

  nb::object sequence_item(std::size_t col) {
    std::size_t item_col = column();
    if (is_entry(p_)) return begin_sequence(item_col, false, nullptr);
    if (starts_key(p_)) return begin_mapping(item_col, nullptr);
    return inline_value(col, false);
  }

  // What follows "key:" in a mapping at `col`. After a complex key's ":" a
  // sequence or mapping may start on the same line, as after a dash.
  nb::object mapping_value(std::size_t col, bool complex) {
    if (p_ == end_) return nb::none();
    if (*p_ == '\n') {
      next_line();
      if (p_ == end_) return nb::none();
      std::size_t n = indentation();
      if (n > col) {
        p_ += n;
        return nested_block(n, nullptr);
      }
      if (n == col && is_entry(p_ + n)) {
        p_ += n;
        return begin_sequence(n, true, nullptr);
      }
      return nb::none();
    }
    if (*p_ != ' ') throw NotPlain{};
    while (p_ < end_ && *p_ == ' ') ++p_;
    if (at_eol(p_)) throw NotPlain{};
    if (complex && is_entry(p_)) return begin_sequence(column(), false, nullptr);
    if (complex && starts_key(p_)) return begin_mapping(column(), nullptr);
    return inline_value(col, true);
  }

  // A mapping or a sequence starting on its own line at `col`.
  nb::object nested_block(std::size_t col, const std::string* anchor) {
    if (is_entry(p_)) return begin_sequence(col, false, anchor);
    return begin_mapping(col, anchor);
  }

  // A value starting on the line of its key or dash, inside a block
  // collection at `col`.
  nb::object inline_value(std::size_t col, bool after_key) {
    switch (*p_) {
      case '&': {
        std::string name = anchor_name();
        if (p_ == end_ || *p_ == '\n') {
          if (p_ == end_) throw NotPlain{};
          next_line();
          if (p_ == end_) throw NotPlain{};
          std::size_t n = indentation();
          if (n > col) {
            p_ += n;
            return nested_block(n, &name);
          }
          if (after_key && n == col && is_entry(p_ + n)) {
            p_ += n;
            return begin_sequence(n, true, &name);
          }
          throw NotPlain{};
        }
        ++p_;  // the space after the name
        if (at_eol(p_)) throw NotPlain{};
        if (*p_ == '!') return tagged(col, &name);
        nb::object node;
        if (*p_ == '[' || *p_ == '{') {
          node = empty_flow();
          end_of_value();
        } else {
          // A date or a datetime met again is written as an alias too.
          node = plain(col);
        }
        remember(&name, node);
        return node;
      }
      case '!':
        return tagged(col, nullptr);
      case '*': {
        std::string name = anchor_name();
        auto found = anchors_.find(name);
        if (found == anchors_.end()) throw NotPlain{};
        end_of_value();
        return found->second;
      }
      case '[':
      case '{': {
        nb::object empty = empty_flow();
        end_of_value();
        return empty;
      }
      case '\'':
      case '"': {
        nb::object text = quoted(col, true);
        end_of_value();
        return text;
      }
      default: {
        nb::object value = plain(col);
        return value;
      }
    }
  }

  // --- tagged values ----------------------------------------------------------

  // Whether p_ is at `tag` followed by a space or the line's end.
  bool at_tag(const char* tag) const {
    const std::size_t n = std::char_traits<char>::length(tag);
    return static_cast<std::size_t>(end_ - p_) >= n && std::equal(tag, tag + n, p_) &&
           (at_eol(p_ + n) || p_[n] == ' ');
  }

  // The library's own constructor for `tag` must be the shipped one for the
  // reader to build what it would.
  void require_constructor(bool& checked, const char* tag, const char* method) {
    if (checked) return;
    if (!standard_constructor(loader_, tag, method)) throw NotPlain{};
    checked = true;
  }

  // A value tagged on the line of its key or dash (after its anchor, if
  // any), inside a block collection at `col`.
  nb::object tagged(std::size_t col, const std::string* anchor) {
    if (at_tag("!!set")) return set_value(col, anchor);
    // Bytes are never shared: the library writes each occurrence anew.
    if (anchor == nullptr && at_tag("!!binary")) {
      bool block = false;
      nb::object bytes = binary(col, block);
      if (!block) end_of_value();
      return bytes;
    }
    throw NotPlain{};
  }

  // "!!set {}", or "!!set" and on the next lines, indented deeper than
  // `col`, a block mapping of the elements, each with a null value.
  nb::object set_value(std::size_t col, const std::string* anchor) {
    require_constructor(set_checked_, "tag:yaml.org,2002:set", "construct_yaml_set");
    p_ += 5;
    if (p_ < end_ && *p_ == ' ') {
      ++p_;
      if (!(end_ - p_ >= 2 && p_[0] == '{' && p_[1] == '}')) throw NotPlain{};
      p_ += 2;
      nb::object empty = steal_or_throw(PySet_New(nullptr));
      remember(anchor, empty);
      end_of_value();
      return empty;
    }
    if (p_ == end_) throw NotPlain{};
    next_line();
    if (p_ == end_) throw NotPlain{};
    std::size_t n = indentation();
    if (n <= col) throw NotPlain{};
    p_ += n;
    if (is_entry(p_)) throw NotPlain{};
    return begin_mapping(n, anchor, true);
  }

  // "!!binary" and its scalar inside a block collection at `col`: "" for no
  // bytes, after which p_ stays on the line, or a literal block (`block`),
  // after which p_ is at the start of the next line.
  nb::object binary(std::size_t col, bool& block) {
    require_constructor(binary_checked_, "tag:yaml.org,2002:binary", "construct_yaml_binary");
    p_ += 8;
    if (p_ == end_ || *p_ != ' ') throw NotPlain{};
    ++p_;
    if (end_ - p_ >= 2 && p_[0] == '"' && p_[1] == '"') {
      p_ += 2;
      block = false;
      return steal_or_throw(PyBytes_FromStringAndSize(nullptr, 0));
    }
    if (p_ == end_ || *p_ != '|') throw NotPlain{};
    block = true;
    return base64_block(col);
  }

  // "|" ending its line, then the lines of base64 text that the library
  // writes for bytes, all at the same indentation deeper than `col`, the
  // least that its scanner takes for the block's own. Each line is kept with
  // its line break, as a literal block keeps them, and the text decoded as
  // the safe constructor decodes it.
  nb::object base64_block(std::size_t col) {
    ++p_;
    if (p_ == end_ || *p_ != '\n') throw NotPlain{};
    next_line();
    if (p_ == end_) throw NotPlain{};
    const std::size_t n = indentation();
    if (n <= col) throw NotPlain{};
    std::string text;
    for (;;) {
      p_ += n;
      const char* start = p_;
      while (p_ < end_ && is_base64_char(*p_)) ++p_;
      if (p_ == start || p_ == end_ || *p_ != '\n') throw NotPlain{};
      text.append(start, p_ + 1);
      next_line();
      if (p_ == end_) break;
      const char* q = p_;
      while (q < end_ && *q == ' ') ++q;
      const auto k = static_cast<std::size_t>(q - p_);
      if (k < n) break;  // the block's end; what follows is read as usual
      if (k > n) throw NotPlain{};
    }
    return decode_base64(text);
  }

  nb::object decode_base64(const std::string& text) {
    if (!a2b_base64_.is_valid()) {
      nb::object binascii = steal_or_throw(PyImport_ImportModule("binascii"));
      a2b_base64_ = binascii.attr("a2b_base64");
      binascii_error_ = binascii.attr("Error");
    }
    nb::object data =
        steal_or_throw(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyObject* bytes = PyObject_CallOneArg(a2b_base64_.ptr(), data.ptr());
    if (bytes == nullptr) {
      // Text the library refuses to decode: its own error is the one to report.
      if (!PyErr_ExceptionMatches(binascii_error_.ptr())) throw_error_already_set();
      PyErr_Clear();
      throw NotPlain{};
    }
    return nb::steal(bytes);
  }

  nb::object empty_flow() {
    if (end_ - p_ >= 2 && p_[0] == '[' && p_[1] == ']') {
      p_ += 2;
      return nb::list();
    }
    if (end_ - p_ >= 2 && p_[0] == '{' && p_[1] == '}') {
      p_ += 2;
      return nb::dict();
    }
    throw NotPlain{};
  }

  // The name after "&" or "*"; it must end the line or be followed by a space.
  std::string anchor_name() {
    const char* start = ++p_;
    while (p_ < end_ && is_anchor_char(*p_)) ++p_;
    if (p_ == start || !(at_eol(p_) || *p_ == ' ')) throw NotPlain{};
    return std::string(start, p_);
  }

  // --- keys -----------------------------------------------------------------

  // Whether the line at q begins a mapping entry: a simple key and its ":",
  // or "?" and a complex key.
  bool starts_key(const char* q) const {
    if (*q == '?' && (at_eol(q + 1) || q[1] == ' ')) return true;
    if (*q == '\'' || *q == '"') {
      char quote = *q++;
      while (q < end_ && *q != '\n' && !unicode_break(q, end_)) {
        if (quote == '"' && *q == '\\') {
          q += 2;
          continue;
        }
        if (*q == quote) {
          if (quote == '\'' && q + 1 < end_ && q[1] == '\'') {
            q += 2;
            continue;
          }
          ++q;
          return q < end_ && *q == ':' && (at_eol(q + 1) || q[1] == ' ');
        }
        ++q;
      }
      return false;
    }
    for (; q < end_ && *q != '\n'; ++q) {
      if (unicode_break(q, end_)) return false;
      if (*q == ':' && (at_eol(q + 1) || q[1] == ' ')) return true;
      if (*q == ' ' && q + 1 < end_ && q[1] == '#') return false;
    }
    return false;
  }

  // "? " and a scalar key, as the writer puts a long or multi-line one, then
  // ":" at the start of a line at `col`, which p_ ends up after.
  nb::object complex_key(std::size_t col) {
    ++p_;
    if (at_eol(p_) || *p_ != ' ') throw NotPlain{};
    while (p_ < end_ && *p_ == ' ') ++p_;
    if (at_eol(p_)) throw NotPlain{};
    nb::object key;
    if (*p_ == '\'' || *p_ == '"') {
      key = quoted(col, true);
      end_of_value();
    } else if (at_tag("!!binary")) {
      bool block = false;
      key = binary(col, block);
      if (!block) end_of_value();
    } else {
      key = plain(col);
    }
    if (p_ == end_ || indentation() != col) throw NotPlain{};
    p_ += col;
    if (*p_ != ':') throw NotPlain{};
    ++p_;
    return key;
  }

  // A key on one line and its ":", which p_ ends up after.
  nb::object simple_key() {
    if (column() == 0 && end_ - p_ >= 3 &&
        ((p_[0] == '-' && p_[1] == '-' && p_[2] == '-') ||
         (p_[0] == '.' && p_[1] == '.' && p_[2] == '.'))) {
      throw NotPlain{};
    }
    const char* start = p_;
    if (*p_ == '*') {
      // A date met again, written as "*name :". A collection cannot be a
      // key, and the library's error says so.
      std::string name = anchor_name();
      auto found = anchors_.find(name);
      if (found == anchors_.end() || end_ - p_ < 2 || p_[0] != ' ' || p_[1] != ':') throw NotPlain{};
      PyObject* node = found->second.ptr();
      if (PyDict_Check(node) || PyList_Check(node) || PyAnySet_Check(node)) throw NotPlain{};
      p_ += 2;
      return found->second;
    }
    std::string anchor;
    if (*p_ == '&') {
      anchor = anchor_name();
      if (p_ == end_ || *p_ != ' ') throw NotPlain{};
      ++p_;
      if (at_eol(p_)) throw NotPlain{};
    }
    nb::object key;
    if (*p_ == '\'' || *p_ == '"') {
      const char* line = line_;
      key = quoted(0, false);
      if (line_ != line) throw NotPlain{};
    } else if (at_tag("!!binary")) {
      bool block = false;
      key = binary(0, block);
      if (block) throw NotPlain{};
    } else {
      check_plain_start();
      const char* q = p_;
      while (true) {
        if (at_eol(q) || unicode_break(q, end_)) throw NotPlain{};
        if (*q == ':' && (at_eol(q + 1) || q[1] == ' ')) break;
        if (*q == ' ' && q + 1 < end_ && q[1] == '#') throw NotPlain{};
        if (*q == ' ' && q + 1 < end_ && q[1] == ':' && (at_eol(q + 2) || q[2] == ' ')) {
          throw NotPlain{};  // spaces before the ":"
        }
        ++q;
      }
      key = plain_value(p_, static_cast<std::size_t>(q - p_));
      p_ = q;
    }
    if (static_cast<std::size_t>(p_ - start) > kMaxKeyBytes) throw NotPlain{};
    if (p_ == end_ || *p_ != ':') throw NotPlain{};
    ++p_;
    if (!anchor.empty()) remember(&anchor, key);
    return key;
  }

  // A plain scalar may start with "-", "?" or ":" when a non-space follows,
  // and with no other indicator.
  void check_plain_start() const {
    switch (*p_) {
      case '-': case '?': case ':':
        if (at_eol(p_ + 1) || p_[1] == ' ') throw NotPlain{};
        return;
      case ',': case '[': case ']': case '{': case '}': case '#':
      case '&': case '*': case '!': case '|': case '>': case '\'': case '"': case '%':
      case '@': case '`': case ' ':
        throw NotPlain{};
      default:
        return;
    }
  }

  // --- scalars --------------------------------------------------------------

  // One line of a plain scalar from p_, which ends up at the line's end.
  void plain_line(std::string& out) {
    const char* start = p_;
    while (!at_eol(p_)) {
      if (unicode_break(p_, end_)) throw NotPlain{};
      if (*p_ == ':' && (at_eol(p_ + 1) || p_[1] == ' ')) throw NotPlain{};
      if (*p_ == ' ' && (at_eol(p_ + 1) || p_[1] == '#')) throw NotPlain{};
      ++p_;
    }
    out.append(start, p_);
  }

  // A plain scalar in a block collection at `col`: its lines after the first
  // are indented deeper than `col` and are joined with single spaces.
  nb::object plain(std::size_t col) {
    check_plain_start();
    const char* start = p_;
    std::string text;
    plain_line(text);
    bool folded = false;
    while (p_ != end_) {
      next_line();
      if (p_ == end_) break;
      std::size_t n = indentation();
      if (n <= col) break;
      p_ += n;
      if (*p_ == '#') throw NotPlain{};
      text.push_back(' ');
      plain_line(text);
      folded = true;
    }
    if (!folded) return plain_value(start, text.size());
    return plain_value(text.data(), text.size());
  }

  // The line breaks after a line break inside a quoted scalar, and the
  // indentation of the line it goes on with.
  std::string quoted_breaks(std::size_t col) {
    std::string breaks;
    while (true) {
      if (column() == 0 && end_ - p_ >= 3 &&
          ((p_[0] == '-' && p_[1] == '-' && p_[2] == '-') ||
           (p_[0] == '.' && p_[1] == '.' && p_[2] == '.'))) {
        throw NotPlain{};
      }
      const char* q = p_;
      while (q < end_ && *q == ' ') ++q;
      if (q == end_) throw NotPlain{};
      if (*q == '\n') {
        p_ = q;
        next_line();
        breaks.push_back('\n');
        continue;
      }
      if (unicode_break(q, end_)) {
        breaks.append(q, 3);
        p_ = q + 3;
        line_ = p_;
        continue;
      }
      if (static_cast<std::size_t>(q - p_) <= col) throw NotPlain{};
      p_ = q;
      return breaks;
    }
  }

  // A quoted scalar; continuation lines must be indented deeper than `col`,
  // and only values (`multiline`) may have any.
  nb::object quoted(std::size_t col, bool multiline) {
    char quote = *p_++;
    bool dbl = quote == '"';
    std::string text;
    while (true) {
      if (p_ == end_) throw NotPlain{};
      char c = *p_;
      if (c == quote) {
        if (!dbl && p_ + 1 < end_ && p_[1] == '\'') {
          text.push_back('\'');
          p_ += 2;
          continue;
        }
        ++p_;
        break;
      }
      if (dbl && c == '\\') {
        if (p_ + 1 >= end_) throw NotPlain{};
        char e = p_[1];
        p_ += 2;
        unsigned int cp = 0;
        int digits = 0;
        switch (e) {
          case '0': text.push_back('\0'); break;
          case 'a': text.push_back('\x07'); break;
          case 'b': text.push_back('\x08'); break;
          case 't': text.push_back('\x09'); break;
          case 'n': text.push_back('\x0A'); break;
          case 'v': text.push_back('\x0B'); break;
          case 'f': text.push_back('\x0C'); break;
          case 'r': text.push_back('\x0D'); break;
          case 'e': text.push_back('\x1B'); break;
          case ' ': text.push_back(' '); break;
          case '"': text.push_back('"'); break;
          case '/': text.push_back('/'); break;
          case '\\': text.push_back('\\'); break;
          case 'N': append_utf8(text, 0x85); break;
          case '_': append_utf8(text, 0xA0); break;
          case 'L': append_utf8(text, 0x2028); break;
          case 'P': append_utf8(text, 0x2029); break;
          case 'x': digits = 2; break;
          case 'u': digits = 4; break;
          case 'U': digits = 8; break;
          case '\n':
            if (!multiline) throw NotPlain{};
            --p_;
            next_line();
            text += quoted_breaks(col);
            break;
          default:
            throw NotPlain{};
        }
        if (digits > 0) {
          if (end_ - p_ < digits) throw NotPlain{};
          for (int k = 0; k < digits; ++k) {
            if (!is_hex(p_[k])) throw NotPlain{};
            char h = p_[k];
            cp = cp * 16 + static_cast<unsigned int>(h <= '9'   ? h - '0'
                                                     : h <= 'F' ? h - 'A' + 10
                                                                : h - 'a' + 10);
          }
          p_ += digits;
          // The library's C scanner refuses escapes of surrogates, and such
          // text could never be written back.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw NotPlain{};
          append_utf8(text, cp);
        }
        continue;
      }
      if (c == ' ' || c == '\n' || unicode_break(p_, end_)) {
        const char* q = p_;
        while (q < end_ && *q == ' ') ++q;
        if (q < end_ && (*q == '\n' || unicode_break(q, end_))) {
          // Spaces before a line break are dropped. A line feed followed by
          // no further break reads as a space; other breaks stay as they are.
          if (!multiline) throw NotPlain{};
          std::string line_break;
          if (*q == '\n') {
            p_ = q;
            next_line();
            line_break = "\n";
          } else {
            line_break.assign(q, 3);
            p_ = q + 3;
            line_ = p_;
          }
          std::string breaks = quoted_breaks(col);
          if (line_break != "\n") {
            text += line_break;
          } else if (breaks.empty()) {
            text.push_back(' ');
          }
          text += breaks;
        } else {
          text.append(p_, q);
          p_ = q;
        }
        continue;
      }
      const char* q = p_;
      while (q < end_ && *q != quote && *q != ' ' && *q != '\n' && !(dbl && *q == '\\') &&
             !unicode_break(q, end_)) {
        ++q;
      }
      text.append(p_, q);
      p_ = q;
    }
    return steal_or_throw(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
  }

  // A plain scalar's value under YAML 1.1's implicit types.
  nb::object plain_value(const char* s, std::size_t n) {
    switch (resolve_plain(s, n)) {
      case Implicit::Str:
        return steal_or_throw(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr));
      case Implicit::Null:
        return nb::none();
      case Implicit::Bool: {
        char c = s[0] | 0x20;
        bool yes = c == 'y' || c == 't' || (c == 'o' && (s[1] | 0x20) == 'n');
        return nb::bool_(yes);
      }
      case Implicit::Int:
        return integer(s, n);
      case Implicit::Float:
        return real(s, n);
      case Implicit::Timestamp:
        return construct("tag:yaml.org,2002:timestamp", s, n);
      default:
        throw NotPlain{};
    }
  }

  nb::object integer(const char* s, std::size_t n) {
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool decimal = n - i <= 18 && (s[i] != '0' || n - i == 1);
    for (std::size_t k = i; decimal && k < n; ++k) decimal = s[k] >= '0' && s[k] <= '9';
    if (!decimal) return construct("tag:yaml.org,2002:int", s, n);
    long long value = 0;
    for (std::size_t k = i; k < n; ++k) value = value * 10 + (s[k] - '0');
    return steal_or_throw(PyLong_FromLongLong(s[0] == '-' ? -value : value));
  }

  nb::object real(const char* s, std::size_t n) {
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool simple = i < n && s[i] != '.';
    for (std::size_t k = i; simple && k < n; ++k) {
      char c = s[k];
      simple = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
    }
    if (!simple) return construct("tag:yaml.org,2002:float", s, n);
    std::string digits(s + i, s + n);
    char* stop = nullptr;
    double d = PyOS_string_to_double(digits.c_str(), &stop, nullptr);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return construct("tag:yaml.org,2002:float", s, n);
    }
    if (stop != digits.c_str() + digits.size()) return construct("tag:yaml.org,2002:float", s, n);
    return steal_or_throw(PyFloat_FromDouble(s[0] == '-' ? -1.0 * d : d));
  }

  // The loader's own constructor for the rarer forms: other bases, digit
  // separators, sexagesimal numbers, infinities and timestamps.
  nb::object construct(const char* tag, const char* s, std::size_t n) {
    if (!constructor_.is_valid()) {
      nb::object yaml = module_global("yaml");
      constructor_ = yaml.attr("constructor").attr("SafeConstructor")();
      scalar_node_ = yaml.attr("nodes").attr("ScalarNode");
    }
    nb::object text = steal_or_throw(PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), nullptr));
    nb::object node = scalar_node_(tag, text);
    nb::object fn = loader_.attr("yaml_constructors")[tag];
    return fn(constructor_, node);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* line_;
  nb::handle loader_;
  std::unordered_map<std::string, nb::object> anchors_;
  // A deque: an entry's collection stays where it is while one inside it begins.
  std::deque<Open> open_;
  nb::object constructor_, scalar_node_;
  nb::object a2b_base64_, binascii_error_;
  bool set_checked_ = false, binary_checked_ = false;
};

}  // namespace

bool read_plain_yaml(const char* data, std::size_t size, nb::handle loader_class,
                     nb::object& result) {
  // Only this parse, which runs no Python code but the rare constructor of a
  // timestamp or an unusual number, goes without the collector.
  CollectorPaused paused;
  try {
    result = Reader(data, size, loader_class).document();
    return true;
  } catch (const NotPlain&) {
    return false;
  }
}

}  // namespace tv::ledgerhold
