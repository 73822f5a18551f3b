// The function object of the package: a C++ body behind a Python signature.
//
// Binding follows the interpreter's own rules for Python functions step by
// step (positional slots, keywords, surplus positionals, missing positionals
// with defaults, keyword-only parameters), and each failure carries the
// interpreter's wording, so that a wrong call reads as it would for a
// function written in Python.
#include <tv/core.hpp>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

namespace detail {
// init_module calls this last, once g_module and g_function_type are set.
void init_async(nb::module_& m);
}

namespace {

// Borrowed for the life of the process: module objects of extension modules
// are never unloaded.
PyObject* g_module = nullptr;
// Null until init_module has run. is_function tests for that, while new_function needs the type to
// exist already.
PyTypeObject* g_function_type = nullptr;

// The order matters: build_signature uses the value as an index into its table of inspect kind
// names.
enum Kind : unsigned char { kPositionalOnly, kPositionalOrKeyword, kVarPositional, kKeywordOnly, kVarKeyword };

// Moving or copying a Param copies the raw pointers without touching reference counts. Signature's
// destructor is what releases the defaults of the parameters it holds.
struct Param {
  PyObject* name = nullptr;        // interned
  PyObject* default_ = nullptr;    // owned, or null
  // Kept as text while parsing; build_signature evaluates it when a signature object is first
  // asked for.
  std::string annotation;          // source text, or empty
  Kind kind = kPositionalOrKeyword;
};

// A parsed signature. Slots follow the parameters' order: positional ones,
// then *args, then keyword-only ones, then **kwargs.
struct Signature {
  std::vector<Param> params;
  std::string returns;
  // Also the first slot that a keyword may match, since bind_and_call starts its search here.
  Py_ssize_t posonly = 0;
  Py_ssize_t argcount = 0;  // positional-only and positional-or-keyword
  // The required positional slots are therefore 0 up to argcount - defcount. For (a, b=1, *, c)
  // argcount is 2, defcount 1 and kwonly 1.
  Py_ssize_t defcount = 0;  // positional parameters with a default (trailing)
  Py_ssize_t kwonly = 0;
  Py_ssize_t varargs = -1;  // slot of *args, or -1
  Py_ssize_t varkw = -1;    // slot of **kwargs, or -1
  Py_ssize_t kwonly_start = 0;
  bool simple = true;       // only positional parameters: exact calls skip binding

  ~Signature() {
    for (Param& p : params) Py_XDECREF(p.default_);
  }
};

// The interpreter reaches dict, weakrefs and vectorcall through the offsets published in
// function_members. A call enters at vectorcall, is bound against sig, and ends in entry.
struct FunctionObject {
  PyObject_HEAD
  PyObject* dict;
  PyObject* weakrefs;
  vectorcallfunc vectorcall;
  // Receives `data` and an array of borrowed references, one per parameter in slot order.
  // function_clear replaces it with cleared_entry.
  detail::Entry entry;
  void* data;
  PyObject* owner;  // keeps `data`
  // Optional. It lets the collector see Python objects held inside `data`, and is called only
  // while `data` is not null.
  detail::Traverse traverse_data;
  // Owned. It stays in place through function_clear and is deleted in function_dealloc, so binding
  // still works on a cleared function and then reaches cleared_entry.
  Signature* sig;
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

// ---------------------------------------------------------------------------
// Parsing the declared text

[[noreturn]] void bad_signature(const char* name, std::string_view text, const char* why) {
  // The text is a view that need not end in a null byte, so it is printed with an explicit length.
  PyErr_Format(PyExc_SystemError, "signature of %s() is malformed (%s): %.*s", name, why,
               static_cast<int>(text.size()), text.data());
  throw_error_already_set();
}

// Strips spaces and newlines, no other whitespace. The result still points into the caller's
// buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Positions of `sep` outside brackets and quotes.
std::vector<std::size_t> split_points(std::string_view s, char sep) {
  // One pass with a bracket depth and the currently open quote. Splitting "a: dict[str, int], b"
  // at ',' gives only index 17, because the comma at 11 is at depth 1. A backslash has no special
  // meaning inside quotes.
  std::vector<std::size_t> out;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == sep && depth == 0) {
      out.push_back(i);
    }
  }
  return out;
}

// The first `=` outside brackets and quotes that is an assignment.
std::size_t default_point(std::string_view s) {
  for (std::size_t i : split_points(s, '=')) {
    const char before = i > 0 ? s[i - 1] : ' ';
    const char after = i + 1 < s.size() ? s[i + 1] : ' ';
    // Skips the characters of ==, <=, >= and !=. For "x: int = 5" the result is 7. A trailing '='
    // as in "a=" is accepted here and then rejected by parse_default as an empty default.
    if (after == '=' || before == '=' || before == '<' || before == '>' || before == '!') continue;
    return i;
  }
  return std::string_view::npos;
}

// Returns a new reference, or null with the Python error set when a literal does not convert; text
// that is malformed or names nothing throws instead. The caller has to handle both.
PyObject* parse_default(const char* fname, std::string_view text) {
  const std::string t(text);
  if (t.empty()) bad_signature(fname, text, "an empty default");
  if (t == "None") return Py_NewRef(Py_None);
  if (t == "True") return Py_NewRef(Py_True);
  if (t == "False") return Py_NewRef(Py_False);
  // The empty tuple is the one container literal recognised; other bracketed text falls through to
  // the name lookup below.
  if (t == "()") return PyTuple_New(0);
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front()) {
    // The characters between the quotes are copied verbatim, so an escape sequence would end up in
    // the value undecoded.
    if (t.find('\\') != std::string::npos) bad_signature(fname, text, "escapes in a default");
    return PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
  }
  const char c = t.front();
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    // The 0x test keeps hexadecimal integers out of the float branch: "1e3" is a float, but "0x1e"
    // contains an 'e' and is still an integer.
    const bool is_float = t.find_first_of(".eE") != std::string::npos && t.find("0x") == std::string::npos;
    if (is_float) {
      nb::str s(t.c_str());
      return PyFloat_FromString(s.ptr());
    }
    // Base 0 takes the base from the literal's prefix. Text that is not a valid integer yields
    // null with the error set.
    return PyLong_FromString(t.c_str(), nullptr, 0);
  }
  // A name the module defines by now (a sentinel, a module-level function).
  PyObject* value = PyDict_GetItemString(PyModule_GetDict(g_module), t.c_str());
  // The lookup happens while the function is being declared, so a sentinel used as a default must
  // be in the module's dict before that point.
  if (value == nullptr) bad_signature(fname, text, "a default names nothing in the module");
  return Py_NewRef(value);
}

// Works in three steps: find the closing parenthesis and the return annotation, cut the inside at
// top-level commas, then classify each piece and count the kinds. Malformed text leaves through
// bad_signature.
std::unique_ptr<Signature> parse_signature(const char* fname, const char* signature) {
  auto sig = std::make_unique<Signature>();
  std::string_view text = trim(signature);
  if (text.empty() || text.front() != '(') bad_signature(fname, text, "it must start with '('");
  // The parameter list ends at the ')' that closes the first '('.
  int depth = 0;
  // Quotes are tracked so that a bracket inside a string default does not change the depth.
  char quote = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // Depth returns to zero only at the partner of the leading '('. In "(a: tuple[int]) -> str"
      // it goes 1, 2, 1, 0, and the scan stops there without looking at the return annotation.
      if (--depth == 0) {
        close = i;
        break;
      }
    }
  }
  if (close == std::string_view::npos) bad_signature(fname, text, "unbalanced brackets");
  std::string_view rest = trim(text.substr(close + 1));
  if (!rest.empty()) {
    if (rest.substr(0, 2) != "->") bad_signature(fname, text, "expected '->' after ')'");
    sig->returns = std::string(trim(rest.substr(2)));
  }
  // The second argument is a length: for "(a, b)" close is 5, and the 4 characters "a, b" remain.
  std::string_view inner = text.substr(1, close - 1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t cut : split_points(inner, ',')) {
    pieces.push_back(trim(inner.substr(start, cut - start)));
    start = cut + 1;
  }
  pieces.push_back(trim(inner.substr(start)));
  // An empty list "()" still produces one empty piece, which is not a parameter.
  if (pieces.size() == 1 && pieces[0].empty()) pieces.clear();
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();  // trailing comma

  bool keyword_only = false;
  bool seen_default = false;
  for (std::string_view piece : pieces) {
    // Only a single trailing comma has been forgiven by now, so an empty piece here means two
    // commas in a row or a leading one.
    if (piece.empty()) bad_signature(fname, text, "an empty parameter");
    if (piece == "/") {
      if (keyword_only || sig->posonly != 0) bad_signature(fname, text, "misplaced '/'");
      // The '/' takes no slot of its own; it relabels what was parsed before it. For (a, b, /, c)
      // posonly becomes 2, while argcount later comes to 3.
      for (Param& p : sig->params) p.kind = kPositionalOnly;
      sig->posonly = static_cast<Py_ssize_t>(sig->params.size());
      continue;
    }
    if (piece == "*") {
      if (keyword_only) bad_signature(fname, text, "a second '*'");
      // A bare '*' takes no slot either, and varargs stays -1: in (a, *, b) the keyword-only b
      // sits in slot 1.
      keyword_only = true;
      continue;
    }
    Param p;
    // Tested before the single star, because "**kwargs" also starts with '*'.
    if (piece.substr(0, 2) == "**") {
      p.kind = kVarKeyword;
      piece.remove_prefix(2);
    } else if (piece.front() == '*') {
      if (keyword_only) bad_signature(fname, text, "'*args' after '*'");
      p.kind = kVarPositional;
      keyword_only = true;
      piece.remove_prefix(1);
    } else {
      p.kind = keyword_only ? kKeywordOnly : kPositionalOrKeyword;
    }
    // Keeps **kwargs in the last slot, which the slot layout relies on. This also catches a second
    // **kwargs.
    if (sig->varkw >= 0) bad_signature(fname, text, "a parameter after '**kwargs'");
    const std::size_t eq = default_point(piece);
    // Without a default eq is npos, and substr then takes the whole piece.
    std::string_view head = trim(piece.substr(0, eq));
    if (eq != std::string_view::npos) {
      if (p.kind == kVarPositional || p.kind == kVarKeyword) {
        bad_signature(fname, text, "a default for '*args' or '**kwargs'");
      }
      p.default_ = parse_default(fname, trim(piece.substr(eq + 1)));
      if (p.default_ == nullptr) throw_error_already_set();
    }
    // Only the first top-level colon separates the name from the annotation; later ones stay in
    // the annotation text.
    const std::vector<std::size_t> colons = split_points(head, ':');
    std::string_view name = head;
    if (!colons.empty()) {
      name = trim(head.substr(0, colons.front()));
      p.annotation = std::string(trim(head.substr(colons.front() + 1)));
    }
    const std::string name_text(name);
    p.name = intern(name_text.c_str());
    if (p.kind == kPositionalOrKeyword) {
      // Positional-only ones are still marked so here; '/' relabels them.
      if (p.default_ != nullptr) {
        // Positional defaults must be trailing because binding treats the last defcount positional
        // slots as the optional ones. Keyword-only parameters are exempt: each is checked for a
        // default by its own slot.
        seen_default = true;
      } else if (seen_default) {
        bad_signature(fname, text, "a parameter without a default follows one with a default");
      }
    }
    const auto slot = static_cast<Py_ssize_t>(sig->params.size());
    if (p.kind == kVarPositional) sig->varargs = slot;
    if (p.kind == kVarKeyword) sig->varkw = slot;
    sig->params.push_back(std::move(p));
  }
  for (const Param& p : sig->params) {
    if (p.kind == kKeywordOnly) ++sig->kwonly;
    if (p.kind == kPositionalOnly || p.kind == kPositionalOrKeyword) {
      ++sig->argcount;
      if (p.default_ != nullptr) ++sig->defcount;
    }
  }
  // For (a, b=1, *args, c, **kw) argcount is 2, *args has slot 2, kwonly_start is 3 and **kw has
  // slot 4.
  sig->kwonly_start = sig->argcount + (sig->varargs >= 0 ? 1 : 0);
  // Defaults do not prevent this: the fast path also demands exactly argcount arguments, so no
  // default is needed there.
  sig->simple = sig->kwonly == 0 && sig->varargs < 0 && sig->varkw < 0;
  return sig;
}

// ---------------------------------------------------------------------------
// Binding a call, with the interpreter's messages

PyObject* qualname_of(PyObject* self) {
  static PyObject* key = intern("__qualname__");
  FunctionObject* f = as_function(self);
  // Reads the instance dict directly, so a renamed function is reported under its new name. A
  // failed lookup is cleared and replaced by a placeholder, so that the caller's message can still
  // be built.
  PyObject* q = f->dict != nullptr ? PyDict_GetItemWithError(f->dict, key) : nullptr;
  if (q == nullptr) {
    PyErr_Clear();
    return PyUnicode_FromString("<function>");
  }
  return Py_NewRef(q);
}

// `fmt` must have one placeholder for the qualified name, then one for each of `a` and `b` that is
// given. If building the message fails, that error stays set in place of the TypeError.
void set_type_error(PyObject* self, const char* fmt, PyObject* a = nullptr, PyObject* b = nullptr) {
  PyObject* q = qualname_of(self);
  if (q == nullptr) return;
  PyObject* msg = b != nullptr ? PyUnicode_FromFormat(fmt, q, a, b)
                  : a != nullptr ? PyUnicode_FromFormat(fmt, q, a)
                                 : PyUnicode_FromFormat(fmt, q);
  Py_DECREF(q);
  if (msg == nullptr) return;
  PyErr_SetObject(PyExc_TypeError, msg);
  Py_DECREF(msg);
}

// Must run before keyword-only defaults are filled in, because it counts each non-null
// keyword-only slot as one the caller gave.
void too_many_positional(PyObject* self, const Signature& s, Py_ssize_t given, PyObject** slots) {
  Py_ssize_t kwonly_given = 0;
  for (Py_ssize_t i = s.kwonly_start; i < s.kwonly_start + s.kwonly; ++i) {
    if (slots[i] != nullptr) ++kwonly_given;
  }
  bool plural;
  nb::object count;
  if (s.defcount != 0) {
    plural = true;
    // For (a, b=1) called with three values the message reads "takes from 1 to 2 positional
    // arguments but 3 were given".
    count = format("from %zd to %zd", s.argcount - s.defcount, s.argcount);
  } else {
    plural = s.argcount != 1;
    count = format("%zd", s.argcount);
  }
  nb::object kwonly_sig;
  if (kwonly_given != 0) {
    // With (a, *, k) called as f(1, 2, k=3) this yields "takes 1 positional argument but 2
    // positional arguments (and 1 keyword-only argument) were given".
    kwonly_sig = format(" positional argument%s (and %zd keyword-only argument%s)",
                        given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
  } else {
    kwonly_sig = nb::str("");
  }
  PyObject* q = qualname_of(self);
  if (q == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%S() takes %U positional argument%s but %zd%U %s given", q,
               count.ptr(), plural ? "s" : "", given, kwonly_sig.ptr(),
               given == 1 && kwonly_given == 0 ? "was" : "were");
  Py_DECREF(q);
}

// Expects at least one empty slot in the chosen range; both callers have found one before calling.
// The names are joined as their reprs, which supplies the quotes.
void missing_arguments(PyObject* self, const Signature& s, bool positional, PyObject** slots) {
  const Py_ssize_t start = positional ? 0 : s.kwonly_start;
  const Py_ssize_t end = positional ? s.argcount - s.defcount : s.kwonly_start + s.kwonly;
  nb::list names;
  for (Py_ssize_t i = start; i < end; ++i) {
    if (slots[i] == nullptr) names.append(repr(s.params[static_cast<std::size_t>(i)].name));
  }
  const std::size_t len = names.size();
  nb::object joined;
  if (len == 1) {
    joined = names[0];
  } else if (len == 2) {
    joined = format("%U and %U", names[0].ptr(), names[1].ptr());
  } else {
    // For three names the tail is ", 'b', and 'c'" and the head holds 'a', which gives "'a', 'b',
    // and 'c'".
    nb::object tail = format(", %U, and %U", names[len - 2].ptr(), names[len - 1].ptr());
    nb::list head;
    for (std::size_t i = 0; i + 2 < len; ++i) head.append(names[i]);
    joined = steal_or_throw(PyUnicode_Concat(nb::str(", ").attr("join")(head).ptr(), tail.ptr()));
  }
  PyObject* q = qualname_of(self);
  if (q == nullptr) return;
  PyErr_Format(PyExc_TypeError, "%S() missing %i required %s argument%s: %U", q,
               static_cast<int>(len), positional ? "positional" : "keyword-only",
               len == 1 ? "" : "s", joined.ptr());
  Py_DECREF(q);
}

// True (with the error set) when keywords name positional-only parameters.
bool positional_only_passed_as_keyword(PyObject* self, const Signature& s, PyObject* kwnames) {
  // Collects the hits in declaration order, so that one message names them together.
  nb::list hits;
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < s.posonly; ++k) {
    PyObject* posonly = s.params[static_cast<std::size_t>(k)].name;
    for (Py_ssize_t k2 = 0; k2 < nkw; ++k2) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, k2);
      int cmp = kw == posonly ? 1 : PyObject_RichCompareBool(posonly, kw, Py_EQ);
      // bind_and_call calls this inside its try block, which turns the exception back into a
      // Python error.
      if (cmp < 0) throw_error_already_set();
      if (cmp > 0) hits.append(nb::handle(kw));
    }
  }
  if (hits.size() == 0) return false;
  nb::object names = nb::str(", ").attr("join")(hits);
  set_type_error(self, "%S() got some positional-only arguments passed as keyword arguments: '%U'",
                 names.ptr());
  return true;
}

// The slots hold borrowed references: arguments belong to the caller, defaults to the signature,
// and the *args tuple and **kwargs dict to locals that live until entry has returned.
PyObject* bind_and_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  const Signature& s = *f->sig;
  const auto total = static_cast<Py_ssize_t>(s.params.size());
  // Signatures of up to 16 parameters are bound without a heap allocation.
  PyObject* small[16];
  std::unique_ptr<PyObject*[]> large;
  PyObject** slots = small;
  if (total > 16) {
    large.reset(new PyObject*[static_cast<std::size_t>(total)]);
    slots = large.get();
  }
  // Null means "not given yet"; the duplicate, missing and default checks below depend on it.
  for (Py_ssize_t i = 0; i < total; ++i) slots[i] = nullptr;
  nb::object varargs, varkw;

  try {
    // Positional arguments beyond argcount go to *args. For (a, b, *args) called with four values
    // n is 2 and the tuple gets the other two.
    const Py_ssize_t n = nargs < s.argcount ? nargs : s.argcount;
    for (Py_ssize_t i = 0; i < n; ++i) slots[i] = args[i];
    if (s.varargs >= 0) {
      // Created even when there is no surplus, so that the body finds an empty tuple in its slot
      // and not null.
      varargs = steal_or_throw(PyTuple_New(nargs > n ? nargs - n : 0));
      for (Py_ssize_t i = n; i < nargs; ++i) {
        // PyTuple_SET_ITEM takes over a reference, and the caller's argument is only borrowed.
        PyTuple_SET_ITEM(varargs.ptr(), i - n, Py_NewRef(args[i]));
      }
      slots[s.varargs] = varargs.ptr();
    }
    if (s.varkw >= 0) {
      varkw = steal_or_throw(PyDict_New());
      slots[s.varkw] = varkw.ptr();
    }

    if (kwnames != nullptr) {
      const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // The vectorcall convention puts keyword values directly after the positional ones, in the
        // order of kwnames.
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(keyword)) {
          set_type_error(self, "%S() keywords must be strings");
          return nullptr;
        }
        Py_ssize_t found = -1;
        // The first pass compares pointers, which suffices when the keyword is the same interned
        // string; the second compares by value. Both begin after the positional-only slots, so for
        // (a, /, **kw) the call f(1, a=2) puts 'a' into kw.
        for (Py_ssize_t j = s.posonly; j < total && found < 0; ++j) {
          const Param& p = s.params[static_cast<std::size_t>(j)];
          if ((p.kind == kPositionalOrKeyword || p.kind == kKeywordOnly) && p.name == keyword) found = j;
        }
        for (Py_ssize_t j = s.posonly; j < total && found < 0; ++j) {
          const Param& p = s.params[static_cast<std::size_t>(j)];
          if (p.kind != kPositionalOrKeyword && p.kind != kKeywordOnly) continue;
          const int cmp = PyObject_RichCompareBool(keyword, p.name, Py_EQ);
          if (cmp < 0) return nullptr;
          if (cmp > 0) found = j;
        }
        if (found < 0) {
          if (!varkw.is_valid()) {
            // Only reached without **kwargs. A keyword that names a positional-only parameter gets
            // the more specific message.
            if (s.posonly != 0 && positional_only_passed_as_keyword(self, s, kwnames)) return nullptr;
            set_type_error(self, "%S() got an unexpected keyword argument '%S'", keyword);
            return nullptr;
          }
          if (PyDict_SetItem(varkw.ptr(), keyword, value) < 0) return nullptr;
          continue;
        }
        // The slot may have been filled by a positional argument or by an earlier keyword.
        if (slots[found] != nullptr) {
          set_type_error(self, "%S() got multiple values for argument '%S'", keyword);
          return nullptr;
        }
        slots[found] = value;
      }
    }

    // Checked after the keywords, so that a bad keyword is reported first and too_many_positional
    // can see which keyword-only slots were given.
    if (nargs > s.argcount && s.varargs < 0) {
      too_many_positional(self, s, nargs, slots);
      return nullptr;
    }
    if (nargs < s.argcount) {
      const Py_ssize_t m = s.argcount - s.defcount;
      // Slots below nargs are already filled. For (a, b, c=3) called as f(1), m is 2 and the empty
      // slot 1 reports 'b' as missing.
      for (Py_ssize_t i = nargs; i < m; ++i) {
        if (slots[i] == nullptr) {
          missing_arguments(self, s, true, slots);
          return nullptr;
        }
      }
      for (Py_ssize_t i = m; i < s.argcount; ++i) {
        // A keyword may have filled the slot already, so the default goes only into an empty one.
        if (slots[i] == nullptr) slots[i] = s.params[static_cast<std::size_t>(i)].default_;
      }
    }
    if (s.kwonly != 0) {
      bool missing = false;
      for (Py_ssize_t i = s.kwonly_start; i < s.kwonly_start + s.kwonly; ++i) {
        if (slots[i] == nullptr) {
          slots[i] = s.params[static_cast<std::size_t>(i)].default_;
          // The loop continues after a gap, so that the message can list the missing names
          // together.
          if (slots[i] == nullptr) missing = true;
        }
      }
      if (missing) {
        // Those filled from defaults are set by now: only the others show.
        missing_arguments(self, s, false, slots);
        return nullptr;
      }
    }
  } catch (nb::python_error& e) {
    e.restore();
    return nullptr;
  }
  // Called outside the try block, so an exception leaving entry is not translated here; entry
  // reports failure by returning null with the error set.
  return f->entry(f->data, slots);
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  // Removes the flag bit that the vectorcall convention may set in the count.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (f->sig->simple && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) &&
      nargs == f->sig->argcount) {
    // The caller's array already has one value per parameter in slot order, so it is passed on
    // without copying.
    return f->entry(f->data, args);
  }
  return bind_and_call(self, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// The type

PyObject* cleared_entry(void*, PyObject* const*) {
  // Takes the place of the real body after function_clear, which has dropped both the data and its
  // owner.
  PyErr_SetString(PyExc_SystemError, "function called after the collector cleared it");
  return nullptr;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  // Access through the class gives the function itself; access through an instance gives a bound
  // method that passes the instance first.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  // Instances of a heap type hold a reference to it, which the collector must be able to account
  // for.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->dict);
  Py_VISIT(f->owner);
  if (f->traverse_data != nullptr && f->data != nullptr) {
    if (int r = f->traverse_data(f->data, visit, arg)) return r;
  }
  if (f->sig != nullptr) {
    for (const Param& p : f->sig->params) Py_VISIT(p.default_);
  }
  return 0;
}

int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->dict);
  // The body's data goes with its owner: a finaliser that still calls the
  // function gets an error instead of freed memory.
  f->entry = cleared_entry;
  f->data = nullptr;
  // Dropped after entry and data have been replaced, since releasing the owner can run Python code
  // that calls this function again.
  Py_CLEAR(f->owner);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  // Untracked before any field is released, so that a collection started by the releases below
  // does not traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  FunctionObject* f = as_function(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->owner);
  delete f->sig;
  f->sig = nullptr;
  tp->tp_free(self);
  // The instance held a reference to its heap type. The type pointer was read at the start because
  // the object's memory is already gone here.
  Py_DECREF(tp);
}

PyObject* function_repr(PyObject* self) {
  PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
  if (qualname == nullptr) {
    PyErr_Clear();
    return PyUnicode_FromFormat("<function at %p>", self);
  }
  PyObject* r = PyUnicode_FromFormat("<function %S at %p>", qualname, self);
  Py_DECREF(qualname);
  return r;
}

// The namespace that annotations are evaluated in: typing's and
// collections.abc's names, then the module's own.
nb::dict annotation_namespace() {
  // A fresh dict, so that evaluating annotations does not write into the module's namespace.
  nb::dict ns;
  for (const char* source : {"typing", "collections.abc"}) {
    nb::module_ mod = nb::module_::import_(source);
    nb::object names = mod.attr("__all__");
    for (nb::handle name : names) ns[name] = mod.attr(name);
  }
  nb::object builtins = nb::module_::import_("builtins");
  ns["__builtins__"] = builtins;
  PyObject* module_dict = PyModule_GetDict(g_module);
  // Applied last, so a name the module defines wins over the same name from typing or
  // collections.abc.
  if (PyDict_Update(ns.ptr(), module_dict) < 0) throw_error_already_set();
  return ns;
}

nb::object annotation(const std::string& text, nb::handle ns, nb::handle empty) {
  // No annotation maps to inspect's own "empty" marker, which differs from an annotation of None.
  if (text.empty()) return nb::borrow(empty);
  nb::str source(text.c_str(), text.size());
  PyObject* value = PyRun_String(text.c_str(), Py_eval_input, ns.ptr(), ns.ptr());
  if (value == nullptr) {
    // An annotation that does not evaluate is shown as its source text, so one unresolvable name
    // does not make the whole signature unavailable.
    PyErr_Clear();
    return source;
  }
  return nb::steal(value);
}

nb::object build_signature(PyObject* self) {
  const Signature& s = *as_function(self)->sig;
  nb::module_ inspect = nb::module_::import_("inspect");
  nb::object parameter = inspect.attr("Parameter");
  nb::object empty = parameter.attr("empty");
  nb::dict ns = annotation_namespace();
  // Indexed by Param::kind, so the order must follow the Kind enumeration.
  static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL",
                                "KEYWORD_ONLY", "VAR_KEYWORD"};
  nb::list params;
  for (const Param& p : s.params) {
    nb::object def = p.default_ != nullptr ? nb::borrow(p.default_) : empty;
    params.append(parameter(nb::handle(p.name), parameter.attr(kinds[p.kind]),
                            arg("default") = def,
                            arg("annotation") = annotation(p.annotation, ns, empty)));
  }
  return inspect.attr("Signature")(params,
                                   arg("return_annotation") = annotation(s.returns, ns, empty));
}

PyObject* get_signature(PyObject* self, void*) {
  static PyObject* key = intern("__signature__");
  FunctionObject* f = as_function(self);
  if (f->dict == nullptr) {
    f->dict = PyDict_New();
    if (f->dict == nullptr) return nullptr;
  }
  // The computed signature and one assigned through set_signature share this key, so an assigned
  // value takes precedence and nothing is built.
  PyObject* cached = PyDict_GetItemWithError(f->dict, key);
  if (cached != nullptr) return Py_NewRef(cached);
  // A null result means either "absent" or "lookup failed"; only the first may go on to build.
  if (PyErr_Occurred()) return nullptr;
  try {
    nb::object sig = build_signature(self);
    if (PyDict_SetItem(f->dict, key, sig.ptr()) < 0) return nullptr;
    return sig.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    // Covers C++ exceptions other than python_error, because none may cross into the interpreter's
    // C code.
    PyErr_SetRaisedException(detail::python_exception_from_current().release().ptr());
  }
  return nullptr;
}

int set_signature(PyObject* self, PyObject* value, void*) {
  static PyObject* key = intern("__signature__");
  FunctionObject* f = as_function(self);
  if (f->dict == nullptr) {
    f->dict = PyDict_New();
    if (f->dict == nullptr) return -1;
  }
  if (value == nullptr) {
    // Deleting a signature that was never stored counts as success. The next read builds it again
    // from the declared text.
    if (PyDict_DelItem(f->dict, key) < 0) PyErr_Clear();
    return 0;
  }
  return PyDict_SetItem(f->dict, key, value);
}

// Copied and pickled as a Python function is: by reference, under its
// module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // A string returned from __reduce__ tells pickle and copy to treat the object as a global of
  // that name.
  return PyObject_GetAttrString(self, "__qualname__");
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These member names are special to PyType_FromModuleAndSpec, which takes the offsets from them
// and does not create ordinary attributes.
PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY,
     nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// __dict__ itself is reachable too: functools.wraps updates it in place.
PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyVectorcall_Call makes calls through tp_call end in the same vectorcall field as direct ones.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) without creating a bound method.
// Instantiation from Python is disallowed because it would leave the C++ fields unset.
PyType_Spec function_spec = {
    "tolvane_runtime.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

bool detail::is_function(nb::handle o) {
  // An exact comparison is enough, since the type lacks the flag that would allow subclasses.
  return g_function_type != nullptr && Py_TYPE(o.ptr()) == g_function_type;
}

// Must run before any function is declared: parsing a default looks names up in g_module, and
// new_function allocates from g_function_type. The reference taken here is not released.
void init_module(nb::module_& m) {
  g_module = Py_NewRef(m.ptr());
  g_function_type = reinterpret_cast<PyTypeObject*>(
      steal_or_throw(PyType_FromModuleAndSpec(m.ptr(), &function_spec, nullptr)).release().ptr());
  detail::init_async(m);
}

// Borrowed, and null before init_module.
nb::handle this_module() { return g_module; }

nb::object module_global(const char* name) {
  PyObject* dict = PyModule_GetDict(g_module);
  PyObject* value = PyDict_GetItemString(dict, name);
  if (value == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_error_already_set();
  }
  return nb::borrow(value);
}

nb::object module_global(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(g_module), name);
  if (value == nullptr) {
    // Keeps an error raised by the lookup itself, such as from hashing the key, and reports a
    // NameError only for a name that is really absent.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error_already_set();
  }
  return nb::borrow(value);
}

namespace {

nb::object new_function(const char* name, std::unique_ptr<Signature> sig, const char* doc,
                        detail::Entry entry, void* data, nb::object owner,
                        detail::Traverse traverse = nullptr) {
  // PyObject_GC_New leaves the fields uninitialised, so each one is set before the object is
  // tracked; from then on the collector may traverse it at any allocation.
  auto* f = PyObject_GC_New(FunctionObject, g_function_type);
  if (f == nullptr) throw_error_already_set();
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->vectorcall = function_vectorcall;
  f->entry = entry;
  f->data = data;
  f->owner = owner.release().ptr();
  f->traverse_data = traverse;
  f->sig = sig.release();
  PyObject_GC_Track(f);
  nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
  // These assignments land in the function's dict, where qualname_of, function_repr and
  // function_reduce find the qualified name.
  result.attr("__name__") = name;
  result.attr("__qualname__") = name;
  result.attr("__module__") = this_module().attr("__name__");
  result.attr("__doc__") = doc;
  return result;
}

}  // namespace

namespace detail {

nb::object make_function(const char* name, const char* signature, const char* doc, Entry entry,
                         void* data, nb::object owner, std::size_t arity,
                         Traverse traverse) {
  std::unique_ptr<Signature> sig = parse_signature(name, signature);
  // The body reads its slots by position without knowing their number, so a shorter signature
  // would make it read past the end of the array.
  if (sig->params.size() != arity) {
    PyErr_Format(PyExc_SystemError, "%s(): the signature has %zu parameters, the body takes %zu",
                 name, sig->params.size(), arity);
    throw_error_already_set();
  }
  return new_function(name, std::move(sig), doc, entry, data, std::move(owner), traverse);
}

}  // namespace detail

// Forwards the bound slots positionally, one per parameter: the callable receives *args as a
// single tuple and **kwargs as a single dict, not unpacked.
nb::object wrap_callable(nb::handle callable, const char* name, const char* signature,
                         const char* doc) {
  std::unique_ptr<Signature> sig = parse_signature(name, signature);
  // The slots arrive as a plain array; the count comes from the signature.
  struct Forward {
    PyObject* callable;
    std::size_t count;
  };
  // Holds a bare pointer to the callable; the tuple built below keeps both the callable and this
  // struct alive.
  auto* fw = new Forward{callable.ptr(), sig->params.size()};
  nb::object keep = nb::borrow(callable);
  nb::capsule owner(fw, [](void* p) noexcept { delete static_cast<Forward*>(p); });
  // A tuple as owner also lets the collector reach the callable through function_traverse, without
  // a separate traverse function.
  nb::object pair = nb::make_tuple(keep, owner);
  return new_function(
      name, std::move(sig), doc,
      [](void* data, PyObject* const* args) -> PyObject* {
        auto* fw = static_cast<Forward*>(data);
        return PyObject_Vectorcall(fw->callable, args, fw->count, nullptr);
      },
      fw, pair);
}

}  // namespace tv
