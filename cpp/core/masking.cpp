// Masking credentials that a peer writes back, in whatever spelling it chose.
//
// Each credential is matched character by character against every form a
// character may take in a server's text, so that the encoders of any
// language are covered at once, even mixed within one echo. The search
// follows all the ways a stretch of text may spell a credential at the same
// time (a '%' may be itself or begin "%25"; a backslash may be itself or
// begin an escape), so that no choice made early can hide a match, and it
// costs no more than the number of ways a text allows.
#include <tv/core.hpp>

#include <algorithm>
#include <cstring>

namespace tv {

namespace {

// One character of a credential, with what its spellings need.
struct Glyph {
  Py_UCS4 c;
  unsigned char utf8[4];
  int utf8_len;    // 0 for a lone surrogate, which has no UTF-8 form
  Py_UCS4 escape;  // the letter of its short JSON escape, or 0
};

using Spelling = std::vector<Glyph>;

Py_UCS4 short_escape(Py_UCS4 c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

Glyph glyph_of(Py_UCS4 c) {
  Glyph g{c, {0, 0, 0, 0}, 0, short_escape(c)};
  auto byte = [](Py_UCS4 v) { return static_cast<unsigned char>(v); };
  if (c < 0x80) {
    g.utf8[0] = byte(c);
    g.utf8_len = 1;
  } else if (c < 0x800) {
    g.utf8[0] = byte(0xC0 | (c >> 6));
    g.utf8[1] = byte(0x80 | (c & 0x3F));
    g.utf8_len = 2;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    g.utf8_len = 0;
  } else if (c < 0x10000) {
    g.utf8[0] = byte(0xE0 | (c >> 12));
    g.utf8[1] = byte(0x80 | ((c >> 6) & 0x3F));
    g.utf8[2] = byte(0x80 | (c & 0x3F));
    g.utf8_len = 3;
  } else {
    g.utf8[0] = byte(0xF0 | (c >> 18));
    g.utf8[1] = byte(0x80 | ((c >> 12) & 0x3F));
    g.utf8[2] = byte(0x80 | ((c >> 6) & 0x3F));
    g.utf8[3] = byte(0x80 | (c & 0x3F));
    g.utf8_len = 4;
  }
  return g;
}

// Read access to a str's characters, whatever its storage width.
class Chars {
 public:
  explicit Chars(nb::handle s)
      : kind_(PyUnicode_KIND(s.ptr())), data_(PyUnicode_DATA(s.ptr())),
        size_(PyUnicode_GET_LENGTH(s.ptr())) {}
  Py_ssize_t size() const { return size_; }
  Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
  // True when `n` characters from `at` on exist.
  bool has(Py_ssize_t at, Py_ssize_t n) const { return at + n <= size_; }

 private:
  int kind_;
  const void* data_;
  Py_ssize_t size_;
};

// text[at] is the hex digit of `nibble`, in either case.
bool hex_digit_at(const Chars& text, Py_ssize_t at, unsigned nibble) {
  const Py_UCS4 ch = text[at];
  const Py_UCS4 digit = static_cast<unsigned char>("0123456789ABCDEF"[nibble]);
  return ch == digit || (nibble >= 10 && ch == digit + ('a' - 'A'));
}

// "\uXXXX" of the UTF-16 code unit `unit` stands at `at`.
bool json_unit_at(const Chars& text, Py_ssize_t at, Py_UCS4 unit) {
  if (!text.has(at, 6) || text[at] != '\\' || text[at + 1] != 'u') return false;
  for (int i = 0; i < 4; ++i) {
    if (!hex_digit_at(text, at + 2 + i, (unit >> (12 - 4 * i)) & 0xF)) return false;
  }
  return true;
}

// Adds to `ends` where each spelling of `g` that begins at `at` ends.
void spellings_at(const Chars& text, Py_ssize_t at, const Glyph& g, std::vector<Py_ssize_t>& ends) {
  if (at >= text.size()) return;
  const Py_UCS4 first = text[at];
  if (first == g.c || (first == '+' && g.c == ' ')) ends.push_back(at + 1);
  if (first == '%' && g.utf8_len > 0 && text.has(at, 3 * g.utf8_len)) {
    bool spelled = true;
    for (int i = 0; i < g.utf8_len && spelled; ++i) {
      const Py_ssize_t p = at + 3 * i;
      spelled = text[p] == '%' && hex_digit_at(text, p + 1, g.utf8[i] >> 4) &&
                hex_digit_at(text, p + 2, g.utf8[i] & 0xF);
    }
    if (spelled) ends.push_back(at + 3 * g.utf8_len);
  }
  if (first == '\\' && text.has(at, 2)) {
    if (g.escape != 0 && text[at + 1] == g.escape) ends.push_back(at + 2);
    if (g.c < 0x10000) {
      if (json_unit_at(text, at, g.c)) ends.push_back(at + 6);
    } else {
      const Py_UCS4 high = 0xD800 + ((g.c - 0x10000) >> 10);
      const Py_UCS4 low = 0xDC00 + ((g.c - 0x10000) & 0x3FF);
      if (json_unit_at(text, at, high) && json_unit_at(text, at + 6, low)) ends.push_back(at + 12);
    }
  }
}

// Where the longest stretch of `text` from `start` that spells `spelling`
// ends, or -1. Every way of reading the text is followed side by side; the
// positions reached after each character are few, since they differ only
// where a spelling is also the beginning of another.
Py_ssize_t spelled_end(const Chars& text, Py_ssize_t start, const Spelling& spelling,
                       std::vector<Py_ssize_t>& reached, std::vector<Py_ssize_t>& next) {
  reached.assign(1, start);
  for (const Glyph& g : spelling) {
    next.clear();
    for (Py_ssize_t at : reached) spellings_at(text, at, g, next);
    if (next.empty()) return -1;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    reached.swap(next);
  }
  return reached.back();
}

nb::object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

}  // namespace

nb::object masked_preview(nb::handle text, const std::vector<nb::object>& credentials,
                          Py_ssize_t limit) {
  std::vector<Spelling> spellings;
  for (const nb::object& credential : credentials) {
    if (!credential.is_valid() || !PyUnicode_Check(credential.ptr())) continue;
    const Chars chars(credential);
    if (chars.size() == 0) continue;
    Spelling spelling;
    spelling.reserve(static_cast<std::size_t>(chars.size()));
    for (Py_ssize_t i = 0; i < chars.size(); ++i) spelling.push_back(glyph_of(chars[i]));
    spellings.push_back(std::move(spelling));
  }
  nb::object whole = str_of(text);
  if (spellings.empty()) return steal_or_throw(PySequence_GetSlice(whole.ptr(), 0, limit));

  // Read left to right: where credentials are spelled, the longest stretch
  // is masked and reading goes on after it. Every character or mask read
  // adds to the preview, so the work ends with the preview, however long
  // the text.
  const Chars chars(whole);
  const std::size_t mask_length = std::strlen(kCredentialMask);
  std::vector<Py_UCS4> out;
  std::vector<Py_ssize_t> reached, next;
  for (Py_ssize_t at = 0; at < chars.size() && static_cast<Py_ssize_t>(out.size()) < limit;) {
    Py_ssize_t end = -1;
    for (const Spelling& spelling : spellings) {
      end = std::max(end, spelled_end(chars, at, spelling, reached, next));
    }
    if (end > at) {
      out.insert(out.end(), kCredentialMask, kCredentialMask + mask_length);
      at = end;
    } else {
      out.push_back(chars[at]);
      ++at;
    }
  }
  if (static_cast<Py_ssize_t>(out.size()) > limit) {
    out.resize(static_cast<std::size_t>(std::max<Py_ssize_t>(limit, 0)));
  }
  return steal_or_throw(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                  static_cast<Py_ssize_t>(out.size())));
}

void answer_credentials(nb::handle response, std::initializer_list<const char*> keys,
                        std::vector<nb::object>& found) {
  try {
    nb::object decoded = response.attr("json")();
    if (PyDict_Check(decoded.ptr())) {
      for (const char* key : keys) {
        PyObject* value = PyDict_GetItemString(decoded.ptr(), key);
        if (value != nullptr) found.push_back(nb::borrow(value));
      }
      return;
    }
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
  }
  // Not a JSON object: some identity providers answer form-encoded.
  try {
    nb::object fields = import("urllib.parse").attr("parse_qsl")(response.attr("text"));
    for (nb::handle field : fields) {
      std::vector<nb::object> pair = unpack(field, 2);
      for (const char* key : keys) {
        if (equals(pair[0], nb::str(key))) found.push_back(pair[1]);
      }
    }
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
  }
}

}  // namespace tv
