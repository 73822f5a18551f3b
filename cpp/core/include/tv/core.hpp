// The small core that every extension module of the package compiles in.
//
// Data stays in Python objects and Python's own facilities do the work
// wherever the interpreter already defines the semantics; the helpers here
// only make that convenient from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

namespace tv {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// Module set-up

// Call first in every NB_MODULE body: prepares the per-module types of the
// core and remembers the module for call-time look-ups.
void init_module(nb::module_& m);

// The module being initialised or served (one per shared object).
nb::handle this_module();

// Looks `name` up in the module's dict at call time, as Python code does
// for a global, so that patching the module attribute takes effect.
// Raises NameError when the module does not hold the name.
nb::object module_global(const char* name);
// The same for an interned name (see intern()), for look-ups on hot paths.
nb::object module_global(PyObject* name);

// ---------------------------------------------------------------------------
// Errors

// Throws the error that a failed C-API call left set.
[[noreturn]] void throw_error_already_set();

// Returns `o` as an owned object, or throws the pending error when null.
nb::object steal_or_throw(PyObject* o);

// `raise exc_type(message)`, chained to the exception that Python code
// around the call is handling, exactly as a Python `raise` would be.
[[noreturn]] void raise(nb::handle exc_type, nb::handle message);
[[noreturn]] void raise(nb::handle exc_type, const char* message);

// Builds `exc_type(*args)`.
nb::object new_error(nb::handle exc_type, nb::handle message);

// Raises `exc` from inside a C++ handler of `handled`:
//   raise_in_handler(exc, handled)        == `raise exc`
//   raise_from(exc, cause, handled)       == `raise exc from cause`
//   raise_from(exc, nb::none(), handled)  == `raise exc from None`
[[noreturn]] void raise_in_handler(nb::handle exc, nb::handle handled);
[[noreturn]] void raise_from(nb::handle exc, nb::handle cause, nb::handle handled);

// Raises, in place of the UnicodeDecodeError or UnicodeEncodeError `error`,
// one that reads the same (its encoding, reason, positions and text) but
// holds only the offending part of what was being decoded or encoded: the
// part before it is zeroed and the rest dropped. The whole (a token answer,
// a secrets file, a secret) would otherwise travel with the error and show
// in its repr(). Nothing chains back to `error`.
[[noreturn]] void raise_blanked_unicode_error(nb::handle error);

// The same for any error of a parser that was given a secret, or an answer
// that may hold one: a codec error as above, or a json.JSONDecodeError of
// the same class, message, msg, pos, lineno and colno whose doc holds none
// of the parsed text. Its doc is empty when the fault is on the first line,
// else blanks and line breaks that end where the fault's line begins, so
// that a copy or an unpickled error reads the same too. A YAML error with
// marks (yaml.MarkedYAMLError) keeps its class, texts and the marks' places,
// but no mark keeps the text read, which PyYAML's pure-Python reader puts
// there and shows a line of, and no text keeps what it quotes of the text
// read (a tag, an anchor, an alias, a character), which is left out. Any
// other error is returned as it is. The result is new and chains to nothing:
// the caller puts it where the original would have gone.
nb::object blanked_parse_error(nb::handle error);
// `raise blanked_parse_error(error)`, with no cause and no context.
[[noreturn]] void raise_blanked_parse_error(nb::handle error);

// response.json() of an HTTP answer that may hold secrets (a token or a
// registration answer): a body that is not JSON, or not in the encoding it
// claims, raises the parser's error blanked, as raise_blanked_parse_error.
nb::object json_of_answer(nb::handle response);

// Calls obj.<method>(*args) on a path that is already failing or unwinding:
// an error of the call itself is dropped, and an error already in flight
// stays as it was.
void call_quietly(nb::handle obj, const char* method, std::initializer_list<nb::handle> args = {});

// True when the caught error is an instance of `exc_type` (or a subclass).
bool error_matches(const nb::python_error& e, nb::handle exc_type);

// ---------------------------------------------------------------------------
// Objects

// An interned str that lives as long as the process, for names used at
// every call.
PyObject* intern(const char* text);
// bool(o), with the interpreter's truth rules.
bool truthy(nb::handle o);
// `item in container`.
bool contains(nb::handle container, nb::handle item);
// getattr(o, name) and setattr(o, name, value) for an interned name.
nb::object get_attr(nb::handle o, PyObject* name);
// getattr(o, name, fallback): only an AttributeError means "absent".
nb::object get_attr_or(nb::handle o, PyObject* name, nb::handle fallback);
void set_attr(nb::handle o, PyObject* name, nb::handle value);
// The value under `key` in the dict `dict` (borrowed), or nullptr when absent.
PyObject* dict_get(nb::handle dict, nb::handle key);
// str(o); `o` itself when it is exactly a str.
nb::object str_of(nb::handle o);
// The qualified name of o's type, for messages that must not show `o`.
nb::str type_qualname(nb::handle o);
// `a == b`, with the interpreter's rules.
bool equals(nb::handle a, nb::handle b);
// mapping.get(key): direct for exact dicts, through the method otherwise.
nb::object mapping_get(nb::handle mapping, nb::handle key);
// mapping[key] = value
void set_item(nb::handle mapping, nb::handle key, nb::handle value);
// list.append(item) for a list.
void append(nb::handle list, nb::handle item);
// separator.join(parts) for a str separator.
nb::object join(nb::handle separator, nb::handle parts);
nb::object join(const char* separator, nb::handle parts);
// `a, b, ... = obj` for exactly `n` targets, with the interpreter's errors:
// a type error for what cannot be iterated, value errors for the wrong count.
std::vector<nb::object> unpack(nb::handle obj, Py_ssize_t n);

// ---------------------------------------------------------------------------
// Text

// PyUnicode_FromFormat: "%R" inserts repr(), "%S" str(), "%U" a str as is.
nb::str format(const char* fmt, ...);
nb::str repr(nb::handle o);
// str.strip() and str.lower() of the interpreter (Unicode rules included).
nb::object strip(nb::handle s);
nb::object lower(nb::handle s);
// True when `s` is a str that is empty once stripped.
bool is_blank(nb::handle s);
// True when the str `s` holds a control character (Unicode category Cc) or
// white space as str.isspace() sees it; False for anything but a str.
bool has_control_or_space(nb::handle s);
// True when `s` is a str holding a surrogate code point (U+D800 to U+DFFF):
// text that UTF-8 cannot encode, so no file or answer can carry it.
bool has_lone_surrogate(nb::handle s);

// ---------------------------------------------------------------------------
// Credentials echoed by a peer
//
// A server that refuses a request may write back what it was sent, and an
// answer with an unexpected status may hold what it issued. Before any of
// its text is shown, each such credential is masked however the server
// spelled it, character by character and in any mix: as itself; as the
// percent-encoding of its UTF-8 bytes (hex digits in either case, for any
// character); as "+" for a space; as a JSON escape, "\uXXXX" in either case
// (a surrogate pair above U+FFFF) or one of \" \\ \/ \b \f \n \r \t.

// The mask that stands in for a credential.
inline constexpr const char* kCredentialMask = "[redacted]";

// What stands in for a preview that masked_preview withholds.
inline constexpr const char* kWithheldPreview = "(withheld: too costly to mask)";

// The first `limit` characters of `text` (a str) once every stretch of it
// that spells one of `credentials` is replaced by kCredentialMask. Read from
// the left, the longest stretch that begins at a place is masked (a
// credential that holds another is masked whole), and reading goes on after
// it. Values that are not text, and empty ones, are ignored.
//
// The value after one of `keys` is masked too, whatever it holds (the
// server may have cut it short): as spelled when a credential is spelled
// where it begins, else to its end. The keys are read as `key=value`, not
// the tail of a longer name, the value ending at '&', at a quote that no
// backslash escapes (the end of a JSON string that holds it), or at the end
// of the text; and as `"key": "value"`, with JSON's white space around the
// colon, the value ending at its closing quote or at the end of the text.
// A key and its separators are read in every spelling that credentials are
// read in, as where a server quotes a request inside a JSON string or a
// form value; the value then ends at its closing quote or '&' spelled as
// the separator before it is (JSON-escaped or percent-encoded), where the
// string or form value that holds it ends, or at the end of the text.
// Reading goes on through such a value as through any text, so that all
// that would be masked there is masked still.
//
// The work is linear in the characters read and the credentials' length,
// and the text is read only as far as those `limit` characters need. A text
// whose readings multiply past that bound (one built to, such as a long run
// of backslashes) is withheld: the result is then an invalid object, and
// nothing of the text may be shown.
nb::object masked_preview(nb::handle text, const std::vector<nb::object>& credentials,
                          Py_ssize_t limit, std::initializer_list<const char*> keys = {});

// Appends to `found` the values that an HTTP answer's body holds under
// `keys`: the members of a JSON object, or else the fields of a
// form-encoded body (every occurrence). A body that is neither adds nothing.
void answer_credentials(nb::handle response, std::initializer_list<const char*> keys,
                        std::vector<nb::object>& found);

// ---------------------------------------------------------------------------
// Functions and methods
//
// Every callable of the package is declared with its Python signature and
// its docstring, so that help(), inspect.signature() and type checkers see
// what a Python function would show:
//
//   tv::def(m, "upsert_tenant_secrets", &upsert_tenant_secrets,
//           "(tenant_id: str, connector_id: str, logical_secrets: Mapping[str, str], *,"
//           " config_name: str, auto_shared_env: bool = True) -> list[str]",
//           "Merge secrets into one named configuration ...");
//   ns["create"] = tv::method("create", &create,
//                             "(self, tenant_id: str, connector_id: str, doc: dict) -> ConfigRecord",
//                             "Add a configuration ...");
//
// The signature is Python's syntax without the name: `/`, `*`, `*args`,
// `**kwargs`, annotations and defaults. A default is a Python literal (None,
// True, False, a number, quoted text without escapes, ()) or a name that the
// module's dict holds when the function is made. Annotations stay text until
// inspect asks for them; they are then evaluated against typing,
// collections.abc and the module's dict (text that does not evaluate is kept
// as text).
//
// The C++ body takes one nb::object (or nb::handle) per parameter, in the
// signature's order: *args arrives as a tuple, **kwargs as a dict, every
// other slot filled (defaults included). The wrapper binds a call exactly as
// the interpreter binds one for a Python function, with the same TypeError
// wording. When the signature has only positional parameters, a call that
// fills them exactly goes straight to the body. The body returns void
// (None), an nb::object, or anything nb::cast converts (bool, text, numbers).
//
// The result binds as a method when stored in a class and takes attributes
// (__isabstractmethod__, coroutine markers, functools.wraps' updates).
//
// A body made at run time that holds Python objects (a closure) is a class
// with a `int traverse(visitproc visit, void* arg) const` member that visits
// them, so that a reference cycle through the function can be collected.
// It must visit only references the body owns alone: an object it shares
// with anything else (a coroutine it started, another function) would be
// counted twice, and the collector could free what is still in use.

namespace detail {

// The body of a declared function, called with every parameter slot filled.
// It returns a new reference, or null with the error set.
using Entry = PyObject* (*)(void* data, PyObject* const* args);

// Reports to the cycle collector the Python objects that `data` holds.
using Traverse = int (*)(void* data, visitproc visit, void* arg);

// Makes the function object; `owner` keeps `data` alive, and `arity` is the
// number of parameters the C++ body takes (checked against the signature).
nb::object make_function(const char* name, const char* signature, const char* doc, Entry entry,
                         void* data, nb::object owner, std::size_t arity,
                         Traverse traverse = nullptr);

// The Python exception object for the C++ exception being handled, as a
// bound function's caller would see it.
nb::object python_exception_from_current();

// True for the function objects made here.
bool is_function(nb::handle o);

template <typename... A>
struct type_list {};

template <typename F>
struct callable_traits : callable_traits<decltype(&F::operator())> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
  using result = R;
  using args = type_list<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) noexcept> : callable_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const noexcept> : callable_traits<R (*)(A...)> {};

template <typename A>
inline constexpr bool object_parameter_v =
    std::is_same_v<std::remove_cvref_t<A>, nb::object> ||
    std::is_same_v<std::remove_cvref_t<A>, nb::handle>;

template <typename A>
std::remove_cvref_t<A> slot_value(PyObject* o) {
  if constexpr (std::is_same_v<std::remove_cvref_t<A>, nb::handle>) {
    return nb::handle(o);
  } else {
    return nb::borrow(o);
  }
}

template <typename F, typename R, typename... A, std::size_t... I>
PyObject* call_entry(void* data, PyObject* const* args, std::index_sequence<I...>) noexcept {
  try {
    F& f = *static_cast<F*>(data);
    if constexpr (std::is_void_v<R>) {
      f(slot_value<A>(args[I])...);
      return Py_NewRef(Py_None);
    } else if constexpr (std::is_base_of_v<nb::handle, R>) {
      return f(slot_value<A>(args[I])...).release().ptr();
    } else {
      return nb::cast(f(slot_value<A>(args[I])...)).release().ptr();
    }
  } catch (nb::python_error& e) {
    e.restore();
  } catch (...) {
    PyErr_SetRaisedException(python_exception_from_current().release().ptr());
  }
  return nullptr;
}

template <typename F, typename R, typename... A>
constexpr Entry entry_for(type_list<A...>) {
  return [](void* data, PyObject* const* args) noexcept -> PyObject* {
    return call_entry<F, R, A...>(data, args, std::index_sequence_for<A...>{});
  };
}

template <typename F, typename... A>
constexpr std::size_t arity_of(type_list<A...>) {
  static_assert((object_parameter_v<A> && ...),
                "declared functions take nb::object or nb::handle parameters; convert inside "
                "the body, as a Python function would");
  return sizeof...(A);
}

}  // namespace detail

// A function with a C++ body; see above.
template <typename Func>
nb::object function(const char* name, Func&& f, const char* signature, const char* doc) {
  using F = std::decay_t<Func>;
  using Traits = detail::callable_traits<F>;
  constexpr std::size_t arity = detail::arity_of<F>(typename Traits::args{});
  detail::Traverse traverse = nullptr;
  if constexpr (requires(const F& body, visitproc visit, void* arg) {
                  { body.traverse(visit, arg) } -> std::same_as<int>;
                }) {
    traverse = [](void* data, visitproc visit, void* arg) {
      return static_cast<const F*>(data)->traverse(visit, arg);
    };
  }
  auto* data = new F(std::forward<Func>(f));
  nb::capsule owner(data, [](void* p) noexcept { delete static_cast<F*>(p); });
  return detail::make_function(
      name, signature, doc,
      detail::entry_for<F, typename Traits::result>(typename Traits::args{}), data,
      std::move(owner), arity, traverse);
}

// A method: the same, with `self` (or `cls`) as the signature's first parameter.
template <typename Func>
nb::object method(const char* name, Func&& f, const char* signature, const char* doc) {
  return function(name, std::forward<Func>(f), signature, doc);
}

// m.<name> = function(...)
template <typename Func>
void def(nb::module_& m, const char* name, Func&& f, const char* signature, const char* doc) {
  m.attr(name) = function(name, std::forward<Func>(f), signature, doc);
}

// A keyword for calling a Python callable from C++: f(tv::arg("default") = x).
inline auto arg(const char* name) { return nb::arg(name); }

// A Python callable behind a declared signature: the bound slots are passed
// to it positionally.
nb::object wrap_callable(nb::handle callable, const char* name, const char* signature,
                         const char* doc);

// staticmethod(function(...)), for a function stored in a class namespace
// that must not bind.
template <typename Func>
nb::object static_method(const char* name, Func&& f, const char* signature, const char* doc) {
  nb::object fn = function(name, std::forward<Func>(f), signature, doc);
  return steal_or_throw(PyStaticMethod_New(fn.ptr()));
}

// Creates a class as a class statement would: the metaclass is derived from
// `bases`, `__prepare__` supplies the namespace, and `ns` fills it.
nb::object make_class(const char* name, nb::handle bases, nb::dict ns);

// Creates an exception class through its base's metaclass.
nb::object make_exception(const char* name, nb::handle base, const char* doc);

// dataclasses.make_dataclass(name, fields, module=<this module>, **kwargs).
nb::object make_dataclass(const char* name, nb::handle fields, nb::dict kwargs);

// ---------------------------------------------------------------------------
// Environment (read through os.environ at every call)

// os.environ.get(name): a str, or None when unset.
nb::object getenv(const char* name);
nb::object getenv(nb::handle name);
// The variable (or `fallback` when unset), stripped and lower-cased, is one
// of `true_words`.
bool env_flag(const char* name, const char* fallback,
              std::initializer_list<const char*> true_words);
bool env_flag(nb::handle name, const char* fallback,
              std::initializer_list<const char*> true_words);

// ---------------------------------------------------------------------------
// Data

// copy.deepcopy(obj). Plain dicts, lists, tuples and atomic JSON scalars are
// copied directly, on the copier's own stack; any other object goes through
// copy.deepcopy with a shared memo, so sharing and cycles come out as
// copy.deepcopy makes them.
nb::object deepcopy(nb::handle obj);

// ---------------------------------------------------------------------------
// Scalars of the tenants file
//
// The tenants file is YAML that the library's safe dumper writes and its safe
// loader reads, and it is rewritten whole: one value that either side cannot
// take stops the saves of every tenant, or the next start's load of them all.
// These decide, with type checks and no Python code, which scalars it holds,
// so that a walk over a caller's document can ask while the document cannot
// change under it.

// What the file makes of a value that is not a mapping, list, tuple or set.
enum class FileScalar {
  // Written and read back equal: None, a bool, text, an int or a float (a
  // subclass of these as the plain value it holds), bytes, a date, a datetime.
  Held,
  // A datetime with a tzinfo: held when its UTC offset is a whole number of
  // minutes (whole_minute_offset), which asks the tzinfo, Python code.
  Aware,
  // Text holding a lone surrogate, which UTF-8 cannot encode.
  Surrogate,
  // An int of more digits than the interpreter turns into text and back:
  // 4,300, or fewer where the host lowered the limit. A file written under a
  // higher limit would stop a start that has the default one.
  LongInt,
  // Any other type; the file's writer has no plain form for it.
  Unheld,
};

class FileScalars {
 public:
  // Imports the interpreter's datetime API, once: build this before a walk.
  FileScalars();
  // `exact`: the types themselves only, as for the elements of a set, which
  // the library's own representer writes and refuses a subclass of.
  FileScalar classify(PyObject* v, bool exact = false) const;
  // Whether the writer puts `key`, a held scalar, in the "? key" / ": value"
  // form rather than as a simple key: when its text is longer than 128 UTF-8
  // bytes or holds a line break (any bytes but empty ones, whose base64 text
  // ends in one). A list under such a key is indented one level deeper.
  static bool explicit_key(PyObject* key);
};

// Whether an aware datetime's UTC offset is a whole number of minutes, the
// most that the YAML timestamp form can write. Calls its tzinfo.
bool whole_minute_offset(nb::handle datetime);

// The interpreter's datetime.date and datetime.datetime, from its datetime
// C API (which each source file would otherwise have to import on its own).
PyTypeObject* date_type();
PyTypeObject* datetime_type();

// Refuses `id` (a tenant or connector id) unless the file holds it as a
// mapping key: raises `error` naming `what` and the id's type, and quoting
// the id only for a lone surrogate, as the refusal of text everywhere does.
void require_file_key(nb::handle error, const char* what, nb::handle id);

// Adds `value` to a dict or list that a walk is building: under `key` in a
// dict, which leaves `key` empty for the next entry, or at the end of a list.
inline void add_entry(nb::handle container, nb::object& key, nb::handle value) {
  if (PyDict_Check(container.ptr())) {
    if (PyDict_SetItem(container.ptr(), key.ptr(), value.ptr()) < 0) throw_error_already_set();
    key.reset();
  } else if (PyList_Append(container.ptr(), value.ptr()) < 0) {
    throw_error_already_set();
  }
}

// The state of a walk over a nested value that keeps its own stack: one
// Frame per container it is inside, outermost first, on the heap. The
// thread's native stack then stays the same at any depth, where a recursive
// walk would need more of it per level than the interpreter's own walks
// (repr, json.dumps) do, and could overflow a small thread stack (512 KiB,
// say) before the interpreter's limit stops it. Every container entered still
// counts against that limit, as a call of a recursive walk would, so a very
// deep value raises RecursionError ("maximum recursion depth exceeded" +
// where) where the interpreter's own walks give up. Containers left, by an
// error too, are uncounted again.
template <typename Frame>
class WalkStack {
 public:
  explicit WalkStack(const char* where) : where_(where) {}
  ~WalkStack() {
    while (!frames_.empty()) pop();
  }
  WalkStack(const WalkStack&) = delete;
  WalkStack& operator=(const WalkStack&) = delete;

  // Enters `container` with a new frame built from `args`; the level is
  // counted first, so a walk past the limit fails before it does any work.
  template <typename... A>
  Frame& push(PyObject* container, A&&... args) {
    if (Py_EnterRecursiveCall(where_)) throw_error_already_set();
    try {
      path_.push_back(container);
      frames_.emplace_back(std::forward<A>(args)...);
    } catch (...) {
      if (path_.size() > frames_.size()) path_.pop_back();
      Py_LeaveRecursiveCall();
      throw;
    }
    return frames_.back();
  }
  // Leaves the innermost container.
  void pop() {
    frames_.pop_back();
    path_.pop_back();
    Py_LeaveRecursiveCall();
  }
  bool empty() const { return frames_.empty(); }
  Frame& top() { return frames_.back(); }
  // True when the walk is inside `container` already: a container met again
  // inside itself is seen once instead of being walked for ever.
  bool on(PyObject* container) const {
    return std::find(path_.begin(), path_.end(), container) != path_.end();
  }

 private:
  const char* where_;
  std::vector<PyObject*> path_;
  // A deque: a frame stays where it is while others are pushed above it.
  std::deque<Frame> frames_;
};

// ---------------------------------------------------------------------------
// Locks

// Holds a Python lock object (threading.Lock/RLock) for a scope. acquire()
// of those locks releases the GIL while it waits.
class LockGuard {
 public:
  explicit LockGuard(nb::handle lock);
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  nb::object lock_;
};

// ---------------------------------------------------------------------------
// Bulk builds

// Pauses the interpreter's automatic cycle collection for a scope that builds
// many containers at once (a bulk load, a whole file's document). Otherwise
// the collector walks the growing heap again and again while it promotes the
// new containers through its generations, and the build costs more per item
// the larger it is. Garbage that other threads make meanwhile is only
// collected later: allocations keep counting, so the first one after the
// pause collects.
//
// A pause disables collection only when it finds it enabled, and then
// enables it again when its scope ends, by an error too; one that finds it
// disabled changes nothing. So pauses that nest, or overlap on several
// threads, never leave collection off when it was on, nor turn it on when the
// host had turned it off; where they overlap, the first to end resumes
// collection for the others, which go on at the usual cost. The flag is the
// interpreter's and changes only with the GIL held, so no lock is needed.
// Keep the scope to the build itself: waiting for a lock taken first, file
// I/O and calls to the host's services belong outside it.
class CollectorPause {
 public:
  CollectorPause();
  ~CollectorPause();
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool paused_;
};

}  // namespace tv
