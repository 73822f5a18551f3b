// Masking credentials that a peer writes back, in whatever spelling it chose.
//
// Each credential is matched character by character against every form a
// character may take in a server's text, so that the encoders of any
// language are covered at once, even mixed within one echo. The search
// follows all the ways a stretch of text may spell a credential at the same
// time (a '%' may be itself or begin "%25"; a backslash may be itself or
// begin an escape), so that no choice made early can hide a match. Such
// readings can multiply along a run of backslashes, so the work is counted
// and bounded by the length of the text: past the bound, nothing of the
// text is shown.
#include <tv/core.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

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

// The value of a hex digit, or -1.
int hex_value(Py_UCS4 ch) {
  if (ch >= '0' && ch <= '9') return static_cast<int>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<int>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<int>(ch - 'A' + 10);
  return -1;
}

// The byte that "%XX" at `at` encodes, or -1.
int percent_byte_at(const Chars& text, Py_ssize_t at) {
  if (!text.has(at, 3) || text[at] != '%') return -1;
  const int high = hex_value(text[at + 1]);
  const int low = hex_value(text[at + 2]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The UTF-16 code unit that "\uXXXX" at `at` encodes, or -1.
long json_unit_value_at(const Chars& text, Py_ssize_t at) {
  if (!text.has(at, 6) || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text[at + 2 + i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The kinds of reading of one glyph, as bits, and how many characters each
// spans: itself or '+' for a space; a short JSON escape; the percent-encoding
// of its UTF-8 bytes; "\uXXXX" (a surrogate pair above U+FFFF).
constexpr int kReadingKinds = 4;

std::array<Py_ssize_t, kReadingKinds> reading_lengths(const Glyph& g) {
  return {1, 2, 3 * static_cast<Py_ssize_t>(g.utf8_len), g.c < 0x10000 ? 6 : 12};
}

// The kinds of reading of `g` that begin at `at`.
unsigned readings_at(const Chars& text, Py_ssize_t at, const Glyph& g) {
  if (at >= text.size()) return 0;
  unsigned kinds = 0;
  const Py_UCS4 first = text[at];
  if (first == g.c || (first == '+' && g.c == ' ')) kinds |= 1u;
  if (first == '\\' && text.has(at, 2)) {
    if (g.escape != 0 && text[at + 1] == g.escape) kinds |= 2u;
    if (g.c < 0x10000) {
      if (json_unit_value_at(text, at) == static_cast<long>(g.c)) kinds |= 8u;
    } else {
      const long high = 0xD800 + ((g.c - 0x10000) >> 10);
      const long low = 0xDC00 + ((g.c - 0x10000) & 0x3FF);
      if (json_unit_value_at(text, at) == high && json_unit_value_at(text, at + 6) == low) {
        kinds |= 8u;
      }
    }
  }
  if (first == '%' && g.utf8_len > 0) {
    bool spelled = true;
    for (int i = 0; i < g.utf8_len && spelled; ++i) {
      spelled = percent_byte_at(text, at + 3 * i) == g.utf8[i];
    }
    if (spelled) kinds |= 4u;
  }
  return kinds;
}

// How much work a masking may do before it gives up and the text is
// withheld: kMaskingWorkPerCharacter units for each character of the text
// read so far, kMaskingWorkPerCredentialCharacter for each character of the
// credentials, and a floor. A unit is one position followed for one
// character of one credential, or one place read.
//
// An honest answer (a JSON or form error body, echoes of a credential,
// several JWTs sharing a long header) costs one to three units per
// character read: a credential is tried only where its first character is
// spelled; an echo that matches is consumed as it is followed; a prefix
// that credentials share is followed once for each, which the text it spans
// pays for; and the readings of a stretch multiply only where a '\' or a
// '%' may be read two ways, which in honest text happens at a character or
// two, not along a run. The credentials' share pays for what is followed at
// one place before the text it spans has been read: each credential at most
// once, along one or two readings. 64 and 16 are eight times what the
// costliest such answer we know of needs (form-encoded JWTs that share
// their first two hundred characters, echoed three times). A run built to
// multiply the readings (thousands of backslashes) needs work that grows
// with its square, and meets the bound after that many times the work of
// reading honest text: some milliseconds for ten kilobytes.
constexpr std::uint64_t kMaskingWorkPerCharacter = 64;
constexpr std::uint64_t kMaskingWorkPerCredentialCharacter = 16;
constexpr std::uint64_t kMaskingWorkFloor = 1 << 16;

// The work of one masking, counted in positions followed, against what the
// text read so far allows; and the space its search reuses.
struct Search {
  explicit Search(const Chars& t) : text(t) {}
  const Chars& text;
  std::uint64_t work = 0;
  std::uint64_t allowed = 0;
  std::vector<Py_ssize_t> reached, next, merged;
  std::vector<unsigned char> kinds;

  bool spent() const { return work > allowed; }
};

// Where the longest stretch of the text from `start` that spells `spelling`
// ends, or -1 (also when the work allowed runs out: see Search::spent).
// Every way of reading the text is followed side by side. All readings of
// one kind move a position on by the same length, so each kind yields an
// ascending run, and merging the runs keeps the positions reached ordered
// and distinct without a sort.
Py_ssize_t spelled_end(Search& s, Py_ssize_t start, const Spelling& spelling) {
  s.reached.assign(1, start);
  for (const Glyph& g : spelling) {
    s.work += s.reached.size();
    if (s.spent()) return -1;
    unsigned any = 0;
    s.kinds.clear();
    for (Py_ssize_t at : s.reached) {
      const unsigned kinds = readings_at(s.text, at, g);
      s.kinds.push_back(static_cast<unsigned char>(kinds));
      any |= kinds;
    }
    if (any == 0) return -1;
    const auto lengths = reading_lengths(g);
    s.next.clear();
    for (int kind = 0; kind < kReadingKinds; ++kind) {
      const unsigned bit = 1u << kind;
      if ((any & bit) == 0) continue;
      s.merged.clear();
      auto pending = s.next.begin();
      for (std::size_t i = 0; i < s.reached.size(); ++i) {
        if ((s.kinds[i] & bit) == 0) continue;
        const Py_ssize_t end = s.reached[i] + lengths[kind];
        while (pending != s.next.end() && *pending < end) s.merged.push_back(*pending++);
        if (pending != s.next.end() && *pending == end) ++pending;
        s.merged.push_back(end);
      }
      s.merged.insert(s.merged.end(), pending, s.next.end());
      s.next.swap(s.merged);
    }
    s.reached.swap(s.next);
  }
  return s.reached.back();
}

// The characters that the readings beginning at `at` stand for, at most
// four: the one there ('+' also as a space); the character of a
// percent-encoded UTF-8 sequence; that of a short JSON escape; that of
// "\uXXXX", and of a surrogate pair. A character any credential begins
// with is among them wherever that credential is spelled.
int first_characters(const Chars& text, Py_ssize_t at, std::array<Py_UCS4, 4>& found) {
  int count = 0;
  const Py_UCS4 first = text[at];
  found[count++] = first;
  if (first == '+') found[count++] = ' ';
  if (first == '%') {
    const int lead = percent_byte_at(text, at);
    const int length = lead < 0      ? 0
                       : lead < 0x80 ? 1
                       : (lead >> 5) == 0x6 ? 2
                       : (lead >> 4) == 0xE ? 3
                       : (lead >> 3) == 0x1E ? 4
                                            : 0;
    bool whole = length > 0;
    Py_UCS4 c = !whole ? 0
                : length == 1 ? static_cast<Py_UCS4>(lead)
                              : static_cast<Py_UCS4>(lead & (0x3F >> (length - 1)));
    for (int i = 1; i < length && whole; ++i) {
      const int next = percent_byte_at(text, at + 3 * i);
      whole = next >= 0 && (next & 0xC0) == 0x80;
      c = (c << 6) | static_cast<Py_UCS4>(next & 0x3F);
    }
    if (whole) found[count++] = c;
  }
  if (first == '\\' && text.has(at, 2)) {
    const Py_UCS4 letter = text[at + 1];
    static constexpr const char kEscaped[] = "\"\\/\b\f\n\r\t";
    for (const char* e = kEscaped; *e != '\0'; ++e) {
      if (short_escape(static_cast<unsigned char>(*e)) == letter) {
        found[count++] = static_cast<unsigned char>(*e);
      }
    }
    const long unit = json_unit_value_at(text, at);
    if (unit >= 0) {
      found[count++] = static_cast<Py_UCS4>(unit);
      const long low = json_unit_value_at(text, at + 6);
      if (unit >= 0xD800 && unit < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
        found[count++] = static_cast<Py_UCS4>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      }
    }
  }
  return count;
}

// The credentials by their first character, so that at each place only
// those that may be spelled there are tried, and ordinary text costs
// little however many credentials there are.
class ByFirstCharacter {
 public:
  explicit ByFirstCharacter(const std::vector<Spelling>& spellings) {
    for (std::size_t i = 0; i < spellings.size(); ++i) by_first_[spellings[i].front().c].push_back(i);
  }
  // Calls `f` with the index of each credential that may be spelled at `at`.
  template <typename F>
  void each_at(const Chars& text, Py_ssize_t at, F&& f) const {
    std::array<Py_UCS4, 4> found{};
    const int count = first_characters(text, at, found);
    for (int i = 0; i < count; ++i) {
      // The readings at one place stand for distinct characters but one:
      // a raw backslash and the escape "\\" both stand for a backslash.
      if (std::find(found.begin(), found.begin() + i, found[i]) != found.begin() + i) continue;
      auto bucket = by_first_.find(found[i]);
      if (bucket == by_first_.end()) continue;
      for (std::size_t index : bucket->second) f(index);
    }
  }

 private:
  std::unordered_map<Py_UCS4, std::vector<std::size_t>> by_first_;
};

// `key` (ASCII) stands at `at`.
bool key_at(const Chars& text, Py_ssize_t at, const char* key, Py_ssize_t length) {
  if (!text.has(at, length)) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (text[at + i] != static_cast<unsigned char>(key[i])) return false;
  }
  return true;
}

bool name_character(Py_UCS4 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

Py_ssize_t after_json_space(const Chars& text, Py_ssize_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// A value that follows one of the keys, from `start`; `json` when the key
// was spelled as a JSON member.
struct KeyedValue {
  Py_ssize_t start = -1;
  bool json = false;
};

// The value after one of `keys` when the key is spelled at `at`: form-style
// (key=, not the tail of a longer name) or JSON-style ("key", a colon with
// JSON's white space around it, and a string). Start -1 when none is.
KeyedValue keyed_value_at(const Chars& text, Py_ssize_t at, std::initializer_list<const char*> keys) {
  const Py_UCS4 first = text[at];
  if (first == '"') {
    for (const char* key : keys) {
      const auto length = static_cast<Py_ssize_t>(std::strlen(key));
      if (!key_at(text, at + 1, key, length) || !text.has(at + 1 + length, 1) ||
          text[at + 1 + length] != '"') {
        continue;
      }
      Py_ssize_t p = after_json_space(text, at + length + 2);
      if (p >= text.size() || text[p] != ':') return {};
      p = after_json_space(text, p + 1);
      if (p >= text.size() || text[p] != '"') return {};
      return {p + 1, true};
    }
    return {};
  }
  if (at > 0 && name_character(text[at - 1])) return {};
  for (const char* key : keys) {
    const auto length = static_cast<Py_ssize_t>(std::strlen(key));
    if (key_at(text, at, key, length) && text.has(at + length, 1) && text[at + length] == '=') {
      return {at + length + 1, false};
    }
  }
  return {};
}

// Where a keyed value ends: at its closing quote (one that no backslash
// escapes), for a form value also at '&', or at the end of the text. A form
// value inside a JSON string thus ends with that string.
Py_ssize_t value_end(const Chars& text, const KeyedValue& value) {
  bool escaped = false;
  Py_ssize_t at = value.start;
  for (; at < text.size(); ++at) {
    const Py_UCS4 c = text[at];
    if ((c == '"' && !escaped) || (!value.json && c == '&')) break;
    escaped = !escaped && c == '\\';
  }
  return at;
}

nb::object import(const char* name) { return steal_or_throw(PyImport_ImportModule(name)); }

}  // namespace

nb::object masked_preview(nb::handle text, const std::vector<nb::object>& credentials,
                          Py_ssize_t limit, std::initializer_list<const char*> keys) {
  std::vector<Spelling> spellings;
  std::uint64_t credential_length = 0;
  for (const nb::object& credential : credentials) {
    if (!credential.is_valid() || !PyUnicode_Check(credential.ptr())) continue;
    const Chars chars(credential);
    if (chars.size() == 0) continue;
    Spelling spelling;
    spelling.reserve(static_cast<std::size_t>(chars.size()));
    for (Py_ssize_t i = 0; i < chars.size(); ++i) spelling.push_back(glyph_of(chars[i]));
    credential_length += static_cast<std::uint64_t>(chars.size());
    spellings.push_back(std::move(spelling));
  }
  nb::object whole = str_of(text);
  if (spellings.empty() && keys.size() == 0) {
    return steal_or_throw(PySequence_GetSlice(whole.ptr(), 0, limit));
  }

  // Read left to right: where credentials are spelled, the longest stretch
  // is masked and reading goes on after it; after a key, its value is
  // masked as spelled or else to its end. Every character or mask read adds
  // to the preview, so the reading ends with the preview.
  const Chars chars(whole);
  const ByFirstCharacter candidates(spellings);
  Search search(chars);
  const std::uint64_t base =
      kMaskingWorkFloor + kMaskingWorkPerCredentialCharacter * credential_length;
  // The longest stretch from `at` that spells a credential, or -1.
  auto spelled_from = [&](Py_ssize_t at) {
    Py_ssize_t end = -1;
    if (at >= chars.size()) return end;
    candidates.each_at(chars, at, [&](std::size_t i) {
      end = std::max(end, spelled_end(search, at, spellings[i]));
    });
    return end;
  };
  const std::size_t mask_length = std::strlen(kCredentialMask);
  std::vector<Py_UCS4> out;
  auto mask = [&] { out.insert(out.end(), kCredentialMask, kCredentialMask + mask_length); };
  for (Py_ssize_t at = 0; at < chars.size() && static_cast<Py_ssize_t>(out.size()) < limit;) {
    search.allowed = base + kMaskingWorkPerCharacter * static_cast<std::uint64_t>(at);
    ++search.work;
    Py_ssize_t end = spelled_from(at);
    if (search.spent()) return {};
    if (end > at) {
      mask();
      at = end;
      continue;
    }
    const KeyedValue value = keyed_value_at(chars, at, keys);
    if (value.start < 0) {
      out.push_back(chars[at]);
      ++at;
      continue;
    }
    for (; at < value.start; ++at) out.push_back(chars[at]);
    end = spelled_from(at);
    if (search.spent()) return {};
    // A value cut short, or one that no credential known here spells, is
    // masked whole all the same.
    if (end <= at) end = value_end(chars, value);
    if (end > at) mask();
    at = end;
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
