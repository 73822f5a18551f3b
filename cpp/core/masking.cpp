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
#include <iterator>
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

// The character that a short JSON escape's letter stands for, or 0 for a
// letter that begins no short escape: short_escape the other way round.
Py_UCS4 escaped_character(Py_UCS4 letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/': return letter;
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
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

// The kinds of reading of `g` that begin at `at`. Inline: the search's
// inner loop calls it for every position it follows.
inline unsigned readings_at(const Chars& text, Py_ssize_t at, const Glyph& g) {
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
// character of one credential, one place read, one character of a key
// tried, or one place passed in a value that a key spelled otherwise
// hides.
//
// An honest answer (a JSON or form error body, echoes of a credential,
// several JWTs sharing a long header, requests quoted in it) costs one to
// four units per character read: a credential is tried only where its first
// character is spelled; an echo that matches is consumed as it is followed;
// a prefix that credentials share is followed once for each, which the text
// it spans pays for; and the readings of a stretch multiply only where a '\'
// or a '%' may be read two ways, which in honest text happens at a character
// or two, not along a run. A key is tried only where a quote or its first
// character is spelled, along a single path, which the key's own text pays
// for where it matches; a value that a key spelled otherwise hides costs a
// unit for each place it spans, and honest text nests such values one or two
// deep. The credentials' share pays for what is followed at one place before
// the text it spans has been read: each credential at most once, along one
// or two readings. 64 and 16 are eight times what the costliest such answer
// we know of needs (form-encoded JWTs that share their first two hundred
// characters, echoed three times). A run built to multiply the readings
// (thousands of backslashes) needs work that grows with its square, and
// meets the bound after that many times the work of reading honest text:
// some milliseconds for ten kilobytes.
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
    if (const Py_UCS4 escaped = escaped_character(text[at + 1]); escaped != 0) {
      found[count++] = escaped;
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
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      const Py_UCS4 first = spellings[i].front().c;
      by_first_[first].push_back(i);
      if (first < 0x80) ascii_[first] = true;
    }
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
      // Most text is ASCII that begins no credential: no look-up then.
      if (found[i] < 0x80 && !ascii_[found[i]]) continue;
      auto bucket = by_first_.find(found[i]);
      if (bucket == by_first_.end()) continue;
      for (std::size_t index : bucket->second) f(index);
    }
  }

 private:
  std::unordered_map<Py_UCS4, std::vector<std::size_t>> by_first_;
  std::array<bool, 0x80> ascii_{};
};

bool name_character(Py_UCS4 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The character before `at` is spelled as one that no name holds: a
// percent-encoded byte, "\uXXXX", or a short JSON escape such as "\n",
// whose last character alone could be the end of a name.
bool after_spelled_boundary(const Chars& text, Py_ssize_t at) {
  // Each such spelling ends with a hex digit or an escape's letter.
  const Py_UCS4 last = at > 0 ? text[at - 1] : 0;
  if (hex_value(last) < 0 && last != 'n' && last != 'r' && last != 't') return false;
  if (at >= 3) {
    const int byte = percent_byte_at(text, at - 3);
    if (byte >= 0 && !name_character(static_cast<Py_UCS4>(byte))) return true;
  }
  if (at >= 6) {
    const long unit = json_unit_value_at(text, at - 6);
    if (unit >= 0 && !name_character(static_cast<Py_UCS4>(unit))) return true;
  }
  if (at >= 2 && text[at - 2] == '\\') {
    const Py_UCS4 escaped = escaped_character(text[at - 1]);
    return escaped != 0 && !name_character(escaped);
  }
  return false;
}

// How the text around a key spells its characters, as the reading of the
// separator just before the value tells: as themselves; JSON-escaped (the
// key is quoted inside a JSON string); or percent-encoded (inside a form
// value).
enum class Level : unsigned char { itself, json, percent };

// The keys whose values are masked (ASCII names), by their first
// characters.
struct Keys {
  explicit Keys(std::initializer_list<const char*> keys) : names(keys) {
    for (const char* name : names) initials[static_cast<unsigned char>(name[0]) & 0x7F] = true;
    initials[0] = false;
  }
  bool empty() const { return names.size() == 0; }

  std::initializer_list<const char*> names;
  std::array<bool, 0x80> initials{};
};

// A value that follows one of the keys, from `start`; `json` when the key
// was spelled as a JSON member; `plain` when the key and its separators
// are all written as themselves, after a character that no name holds as
// written; `level` as the separator just before the value was spelled.
struct KeyedValue {
  Py_ssize_t start = -1;
  bool json = false;
  bool plain = false;
  Level level = Level::itself;
};

// Reads a key and its separators from a place on, counting a unit of work
// for each character tried. None of their characters begins two readings at
// one place, so a key is followed along a single path.
class KeyReader {
 public:
  KeyReader(Search& s, Py_ssize_t at, bool plain) : s_(s), at_(at), plain_(plain) {}
  bool ok() const { return at_ >= 0; }
  Py_ssize_t at() const { return at_; }
  bool plain() const { return plain_; }
  Level level() const { return level_; }

  // Reads `c` (ASCII); the reader fails when it is not spelled here.
  void read(char c) {
    if (at_ >= 0) at_ = next(static_cast<unsigned char>(c));
  }
  void read_name(const char* name) {
    for (const char* c = name; *c != '\0' && at_ >= 0; ++c) read(*c);
  }
  // Reads JSON's white space, any number of characters.
  void skip_space() {
    while (at_ >= 0) {
      Py_ssize_t moved = -1;
      for (char c : {' ', '\t', '\n', '\r'}) {
        moved = next(static_cast<unsigned char>(c));
        if (moved >= 0) break;
      }
      if (moved < 0) return;
      at_ = moved;
    }
  }

 private:
  // Where the reading of `c` that begins here ends, or -1.
  Py_ssize_t next(Py_UCS4 c) {
    ++s_.work;
    if (at_ >= s_.text.size()) return -1;
    const Py_UCS4 first = s_.text[at_];
    if (first == c) {
      level_ = Level::itself;
      return at_ + 1;
    }
    if (first != '\\' && first != '%' && first != '+') return -1;
    const Glyph g = glyph_of(c);
    const unsigned kinds = readings_at(s_.text, at_, g);
    if (kinds == 0) return -1;
    const auto lengths = reading_lengths(g);
    int kind = 0;
    while ((kinds & (1u << kind)) == 0) ++kind;
    plain_ = false;
    level_ = kind == 0 ? Level::itself : kind == 2 ? Level::percent : Level::json;
    return at_ + lengths[kind];
  }

  Search& s_;
  Py_ssize_t at_;
  bool plain_;
  Level level_ = Level::itself;
};

// Whether a key may be spelled at `at`, where `first` stands: checked
// before keyed_value_at, at every place.
inline bool key_may_begin(const Chars& text, const Keys& keys, Py_ssize_t at, Py_UCS4 first) {
  if (first == '"' || first == '\\' || first == '%') return true;
  if (first >= 0x80 || !keys.initials[first]) return false;
  return at == 0 || !name_character(text[at - 1]) || after_spelled_boundary(text, at);
}

// The value after one of the keys when one is spelled at `at`, in any
// reading of its characters: form-style (key=, not the tail of a longer
// name) or JSON-style ("key", a colon with JSON's white space around it,
// and a string). Start -1 when none is.
KeyedValue keyed_value_at(Search& s, const Keys& keys, Py_ssize_t at) {
  const Chars& text = s.text;
  const bool after_name_end = at == 0 || !name_character(text[at - 1]);
  std::array<Py_UCS4, 4> found{text[at]};
  int count = found[0] == '"' || found[0] == '\\' || found[0] == '%' ? first_characters(text, at, found) : 1;
  auto stands_for = [&](Py_UCS4 c) {
    return std::find(found.begin(), found.begin() + count, c) != found.begin() + count;
  };
  if (stands_for('"')) {
    KeyReader opened(s, at, true);
    opened.read('"');
    if (!opened.ok() || opened.at() >= text.size()) return {};
    count = first_characters(text, opened.at(), found);
    for (const char* name : keys.names) {
      if (!stands_for(static_cast<unsigned char>(name[0]))) continue;
      KeyReader r = opened;
      r.read_name(name);
      r.read('"');
      if (!r.ok()) continue;
      r.skip_space();
      r.read(':');
      r.skip_space();
      r.read('"');
      if (!r.ok()) return {};
      return {r.at(), true, r.plain(), r.level()};
    }
    return {};
  }
  if (!after_name_end && !after_spelled_boundary(text, at)) return {};
  for (const char* name : keys.names) {
    if (!stands_for(static_cast<unsigned char>(name[0]))) continue;
    KeyReader r(s, at, after_name_end);
    r.read_name(name);
    r.read('=');
    if (r.ok()) return {r.at(), false, r.plain(), r.level()};
  }
  return {};
}

// Where a value whose key is written as itself ends: at its closing quote
// (one that no backslash escapes), for a form value also at '&', or at the
// end of the text. A form value inside a JSON string thus ends with that
// string.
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

// Follows a value whose key the text spells otherwise, a character of the
// text at a time, to where it ends: at its closing quote (one that no
// backslash escapes) or, for a form value, at '&', each as spelled at the
// value's level; or where the JSON string or form value that holds it ends
// (a quote, or for a form value '&', written as itself). Two readers in the
// same state go on alike, so that one of them is enough.
struct ValueReader {
  Level level;
  bool json;
  bool escaped = false;       // by a backslash as the level spells it
  bool raw_escaped = false;   // by a backslash written as itself
  Py_ssize_t next = 0;        // where the value's next character begins

  bool operator==(const ValueReader&) const = default;

  // Reads the character that begins at `at` (== next); false when the value
  // ends before it.
  bool read(const Chars& text, Py_ssize_t at) {
    const Py_UCS4 c = text[at];
    Py_UCS4 d = c;
    Py_ssize_t length = 1;
    if (level == Level::json) {
      if (c == '"') return false;
      if (c == '\\' && text.has(at, 2)) {
        const long unit = json_unit_value_at(text, at);
        // A letter that begins no JSON escape is read as itself.
        const Py_UCS4 escaped = escaped_character(text[at + 1]);
        d = unit >= 0 ? static_cast<Py_UCS4>(unit) : escaped != 0 ? escaped : text[at + 1];
        length = unit >= 0 ? 6 : 2;
      }
    } else if (level == Level::percent) {
      const int byte = percent_byte_at(text, at);
      if (byte >= 0) {
        d = static_cast<Py_UCS4>(byte);
        length = 3;
        raw_escaped = false;
      } else {
        if (c == '&' || (c == '"' && !raw_escaped)) return false;
        raw_escaped = !raw_escaped && c == '\\';
        if (c == '+') d = ' ';
      }
    }
    if ((d == '"' && !escaped) || (!json && d == '&')) return false;
    escaped = !escaped && d == '\\';
    next = at + length;
    return true;
  }
};

// The values after keys that the text spells otherwise than as themselves,
// followed as the reading passes over the text. The reading goes on through
// them as through any other text, so that all it masks there is masked
// still; they hide what they span besides.
class SpelledValues {
 public:
  explicit SpelledValues(const Chars& text) : text_(text) {}

  bool idle() const { return pending_.empty() && open_.empty(); }

  // A value that begins past the places passed over so far.
  void add(const KeyedValue& value) {
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->start >= value.start) {
      --at;
      // The same value, its key read from a place further on.
      if (at->start == value.start && at->level == value.level && at->json == value.json) return;
    }
    pending_.insert(at, value);
  }

  // Passes over the character at `at`, each place in turn, counting a unit
  // of work for each value followed: true when a value hides it. A value
  // that begins with a credential, spelled from there to `credential_end`,
  // ends with it, as one whose key is written as itself does.
  template <typename F>
  bool pass(Search& s, Py_ssize_t at, F&& credential_end) {
    if (idle()) return at < covered_to_;
    while (!pending_.empty() && pending_.front().start <= at) {
      const KeyedValue value = pending_.front();
      pending_.erase(pending_.begin());
      const Py_ssize_t end = credential_end(at);
      if (end > at) {
        covered_to_ = std::max(covered_to_, end);
      } else {
        open_.push_back(ValueReader{value.level, value.json, false, false, at});
      }
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < open_.size(); ++i) {
      ValueReader reader = open_[i];
      ++s.work;
      if (reader.next == at && !reader.read(text_, at)) continue;
      bool twin = false;
      for (std::size_t j = 0; j < kept && !twin; ++j) {
        ++s.work;
        twin = open_[j] == reader;
      }
      if (!twin) open_[kept++] = reader;
    }
    open_.resize(kept);
    return at < covered_to_ || kept > 0;
  }

  // True when a value hides some of [from, to) of which none is passed
  // over one by one (see idle()).
  bool hides_any(Py_ssize_t from) const { return from < covered_to_; }

 private:
  const Chars& text_;
  std::vector<KeyedValue> pending_;  // in the order of their starts
  std::vector<ValueReader> open_;
  Py_ssize_t covered_to_ = 0;
};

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
  const Keys key_set(keys);
  nb::object whole = str_of(text);
  if (spellings.empty() && key_set.empty()) {
    return steal_or_throw(PySequence_GetSlice(whole.ptr(), 0, limit));
  }

  // Read left to right: where credentials are spelled, the longest stretch
  // is masked and reading goes on after it; after a key written as itself,
  // its value is masked as spelled or else to its end. After a key spelled
  // otherwise, reading goes on through its value, which is hidden. Every
  // character or mask read adds to the preview, so the reading ends with
  // the preview.
  const Chars chars(whole);
  const ByFirstCharacter candidates(spellings);
  Search search(chars);
  const std::uint64_t base =
      kMaskingWorkFloor + kMaskingWorkPerCredentialCharacter * credential_length;
  // The longest stretch from `at` that spells a credential, or -1; asked
  // again for the same place when a hidden value begins there.
  Py_ssize_t asked_at = -1;
  Py_ssize_t answer = -1;
  auto spelled_from = [&](Py_ssize_t at) {
    if (at == asked_at) return answer;
    Py_ssize_t end = -1;
    if (at < chars.size()) {
      candidates.each_at(chars, at, [&](std::size_t i) {
        end = std::max(end, spelled_end(search, at, spellings[i]));
      });
    }
    asked_at = at;
    answer = end;
    return end;
  };
  SpelledValues hidden(chars);
  const std::size_t mask_length = std::strlen(kCredentialMask);
  std::vector<Py_UCS4> out;
  auto mask = [&] { out.insert(out.end(), kCredentialMask, kCredentialMask + mask_length); };
  // Where the last mask ends when it stands for hidden text, which a mask
  // that follows without a gap joins.
  Py_ssize_t joined_to = -1;
  auto show = [&](Py_ssize_t at) {
    if (!hidden.pass(search, at, spelled_from)) {
      out.push_back(chars[at]);
      return;
    }
    if (joined_to != at) mask();
    joined_to = at + 1;
  };
  auto mask_over = [&](Py_ssize_t from, Py_ssize_t to) {
    bool hides = hidden.hides_any(from);
    if (!hidden.idle()) {
      for (Py_ssize_t at = from; at < to; ++at) hides = hidden.pass(search, at, spelled_from) || hides;
    }
    if (joined_to == from) {
      joined_to = to;
      return;
    }
    mask();
    joined_to = hides ? to : -1;
  };
  for (Py_ssize_t at = 0; at < chars.size() && static_cast<Py_ssize_t>(out.size()) < limit;) {
    if (search.spent()) return {};
    search.allowed = base + kMaskingWorkPerCharacter * static_cast<std::uint64_t>(at);
    ++search.work;
    Py_ssize_t end = spelled_from(at);
    if (search.spent()) return {};
    if (end > at) {
      mask_over(at, end);
      at = end;
      continue;
    }
    const KeyedValue value = !key_set.empty() && key_may_begin(chars, key_set, at, chars[at])
                                 ? keyed_value_at(search, key_set, at)
                                 : KeyedValue{};
    if (value.start >= 0 && !value.plain) hidden.add(value);
    if (value.start < 0 || !value.plain) {
      show(at);
      ++at;
      continue;
    }
    while (at < value.start) show(at++);
    end = spelled_from(at);
    if (search.spent()) return {};
    // A value cut short, or one that no credential known here spells, is
    // masked whole all the same.
    if (end <= at) end = value_end(chars, value);
    if (end > at) mask_over(at, end);
    at = end;
  }
  if (search.spent()) return {};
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
