// The small core that every extension module of the package compiles in.
//
// Data stays in Python objects and Python's own facilities do the work
// wherever the interpreter already defines the semantics; the helpers here
// only make that convenient from C++.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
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
void set_attr(nb::handle o, PyObject* name, nb::handle value);
// The value under `key` in the dict `dict` (borrowed), or nullptr when absent.
PyObject* dict_get(nb::handle dict, nb::handle key);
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

// ---------------------------------------------------------------------------
// Classes and callables

// Wraps a callable so that it binds like a Python function when stored in a
// class, and accepts attributes (__isabstractmethod__, coroutine markers).
nb::object function(nb::handle callable, const char* name);

namespace detail {
// A direct entry for positional calls of exactly `nargs` arguments, taken
// instead of `callable` when a call fits; it must behave exactly as
// `callable` does for such calls. `owner` keeps `data` alive.
using FastCall = PyObject* (*)(void* data, PyObject* const* args);
nb::object function_with_fast_call(nb::handle callable, const char* name, FastCall fast,
                                   nb::object owner, void* data, Py_ssize_t nargs);
}  // namespace detail

// A named parameter that, like any Python parameter, accepts None.
inline auto arg(const char* name) { return nb::arg(name).none(); }

// A method with a C++ body: the first parameter of `f` receives self and
// needs no nb::arg; the others are named by `extra`.
template <typename Func, typename... Extra>
nb::object method(const char* name, Func&& f, const Extra&... extra) {
  nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name),
                                   nb::is_method(), extra...);
  return function(fn, name);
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

// copy.deepcopy(obj). Plain dicts, lists and atomic JSON scalars are copied
// directly; any other object goes through copy.deepcopy with a shared memo,
// so sharing and cycles come out as copy.deepcopy makes them.
nb::object deepcopy(nb::handle obj);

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

}  // namespace tv
