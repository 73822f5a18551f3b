// Vendor SDK calls described as data: the immutable Callshape record, the
// default strategies it falls back on (walking to the method, building its
// keywords, invoking it), and the pipeline that runs it synchronously, on a
// worker thread of the loop's default pool, or on the loop itself.
//
// The pipeline's steps find one another, `asyncio` and `warnings` through
// the module's dict at call time, as Python globals are found, so a host
// that patches `callshape.default_invoke` (or `asyncio.to_thread`) sees the
// effect. While a name still holds the module's own function, its C++ body
// is called directly: the outcome is the same, minus the call overhead.
//
// Nothing here catches, wraps or logs: every error of the host's callables,
// of the model and of the SDK reaches the caller as it was raised.
#include <tv/async.hpp>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace {

namespace nb = nanobind;
using tv::truthy;

// Interned names, alive for the process.
struct Names {
  // Globals of the module.
  PyObject* asyncio;
  PyObject* warnings;
  PyObject* default_build_kwargs;
  PyObject* default_resolve_method;
  PyObject* default_invoke;
  PyObject* build_method_kwargs;
  PyObject* resolve_and_invoke;
  PyObject* execute_spec_sync;
  // Fields of the record.
  PyObject* resource_segments;
  PyObject* method_name;
  PyObject* kwargs_from_model;
  PyObject* body_from_model;
  PyObject* body_constant;
  PyObject* constant_kwargs;
  PyObject* computed_kwargs;
  PyObject* include_empty_body;
  PyObject* build_kwargs;
  PyObject* post_process;
  PyObject* call_segments;
  PyObject* resolve_method;
  PyObject* invoke;
  // Everything else.
  PyObject* body;
  PyObject* execute;
  PyObject* items;
  PyObject* update;
  PyObject* close;
  PyObject* iscoroutine;
  // This name and the next are private globals of the module that defines asyncio.iscoroutine.
  // is_coroutine reads them on its shortcut path to notice that the function's inputs have
  // changed.
  PyObject* coroutine_types;
  PyObject* typecache;
  PyObject* to_thread;
  PyObject* warn;
  PyObject* stacklevel;
  PyObject* build_kwnames;  // the keywords of default_build_kwargs, in order
  PyObject* stacklevel_kwnames;
};
// Filled once by init_names() during module set-up. Until then the pointers are null, so nothing
// that looks up a name may run before it.
Names s;

// The module's own functions, to recognise them when the names
// still hold them.
struct Originals {
  // Null until the end of module set-up. No live object compares equal to null, so a lookup made
  // before then takes the ordinary Python call instead of the direct C++ one.
  PyObject* default_build_kwargs = nullptr;
  PyObject* default_resolve_method = nullptr;
  PyObject* default_invoke = nullptr;
  PyObject* build_method_kwargs = nullptr;
  PyObject* resolve_and_invoke = nullptr;
};
// execute_spec_sync has no entry here: the worker path hands it over as a Python object, whether
// it is patched or not, so there is no direct call to choose.
Originals g_own;

constexpr const char* kFlatClassWarning =
    "Callshape(call_segments=False) with no `invoke` override still uses default_invoke, which "
    "calls `.execute()` on the SDK method's return value. Flat-class SDKs (e.g. "
    "stripe.Charge.create(...)) usually have no `.execute()` step \u2014 pass an `invoke=` "
    "override that returns the result directly.";

constexpr const char* kNavigateDeprecated =
    "navigate_resource is deprecated and unused by the execute path; use default_resolve_method "
    "(or a Callshape.resolve_method override) instead.";

constexpr const char* kCoroutineOnSyncPath =
    "spec.invoke returned a coroutine on a synchronous execution path; use execute_spec_async "
    "(not execute_spec_sync / execute_spec_in_thread) for natively-async SDK methods.";

// ---------------------------------------------------------------------------
// Python operations

// A global of the module, found as Python code finds one.
nb::object global(PyObject* name) { return tv::module_global(name); }

// fn(*args), through vectorcall; the spare slot in front lets a bound
// method prepend its self without copying.
nb::object call(nb::handle fn, std::initializer_list<nb::handle> args,
                PyObject* kwnames = nullptr) {
  // Room for the spare slot and eight values. The longest list passed in this module is the seven
  // values of build_method_kwargs; enlarge the array before passing more than eight.
  PyObject* argv[9];
  std::size_t n = 0;
  argv[0] = nullptr;
  for (nb::handle a : args) argv[++n] = a.ptr();
  // Keyword values sit last in the list and vectorcall counts only the positional ones. warn()
  // passes three values with one keyword name, so n goes from 3 to 2; build_method_kwargs passes
  // seven values with seven names, so n becomes 0.
  if (kwnames != nullptr) n -= static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
  return tv::steal_or_throw(
      PyObject_Vectorcall(fn.ptr(), argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object call_method0(nb::handle o, PyObject* name) {
  return tv::steal_or_throw(PyObject_CallMethodNoArgs(o.ptr(), name));
}

// getattr(o, name, None): only an AttributeError means "absent".
nb::object getattr_or_none(nb::handle o, nb::handle name) {
  PyObject* value = nullptr;
  // The lookup gives a negative result for an error, and a null value without an error for a
  // missing attribute. A property that itself raises AttributeError therefore also reads as None,
  // while its other errors propagate.
  if (_PyObject_LookupAttr(o.ptr(), name.ptr(), &value) < 0) tv::throw_error_already_set();
  return value != nullptr ? nb::steal(value) : nb::none();
}

void set_item(nb::handle dict, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) < 0) tv::throw_error_already_set();
}

// `for key, value in mapping.items(): f(key, value)`, with the errors of a
// dict changed under the loop. A plain dict is walked in place, each entry
// held while `f` runs, since `f` may run code that changes the dict.
template <typename F>
void for_each_item(nb::handle mapping, F&& f) {
  // Exact dicts only: a subclass may override items(), so it takes the generic path below, where
  // its own method is called.
  if (PyDict_CheckExact(mapping.ptr())) {
    nb::object dict = nb::borrow(mapping);
    // The size at the start is the reference for both checks below. The reference held in `dict`
    // keeps the map alive even if `f` drops the last outside one.
    const Py_ssize_t size = PyDict_GET_SIZE(dict.ptr());
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) {
      // Catches a change that leaves the size alone. If `f` deletes one key and adds another in a
      // dict of two, the size stays 2 but the walk may meet a third entry; seen = 3 > 2 stops it,
      // where it could otherwise go on without end.
      if (++seen > size) tv::raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
      nb::object key = nb::borrow(k), value = nb::borrow(v);
      f(key, value);
      // Tested after each call of `f`, the last one included, so a key added while the final entry
      // is handled is reported too, as a Python for loop would report it.
      if (PyDict_GET_SIZE(dict.ptr()) != size) {
        tv::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
      }
    }
    return;
  }
  nb::object it = tv::steal_or_throw(PyObject_GetIter(call_method0(mapping, s.items).ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    nb::object pair = nb::steal(raw);
    // The usual shape of an item, read without building a vector. Anything else goes through the
    // general unpacking, which asks for two values.
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
      f(nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1)));
    } else {
      std::vector<nb::object> kv = tv::unpack(pair, 2);
      f(kv[0], kv[1]);
    }
  }
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart. Without this test a failing iterator would look like a short mapping.
  if (PyErr_Occurred()) tv::throw_error_already_set();
}

// `for item in iterable: f(item)`; a tuple is read in place.
template <typename F>
void for_each(nb::handle iterable, F&& f) {
  // A tuple cannot change size, so an index loop needs no check for changes. The extra reference
  // keeps it alive while `f` runs arbitrary code.
  if (PyTuple_CheckExact(iterable.ptr())) {
    nb::object tuple = nb::borrow(iterable);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.ptr()); ++i) {
      f(nb::borrow(PyTuple_GET_ITEM(tuple.ptr(), i)));
    }
    return;
  }
  // Any other iterable is accepted, a string included, which yields its characters: segments given
  // as ("files",) are one name, but "files" would be walked as 'f', 'i', 'l', 'e', 's'.
  nb::object it = tv::steal_or_throw(PyObject_GetIter(iterable.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) f(nb::steal(raw));
  if (PyErr_Occurred()) tv::throw_error_already_set();
}

// warnings.warn(message, category, stacklevel=level), through the module's
// `warnings`. From C++ the innermost Python frame is level 1.
void warn(const char* message, PyObject* category, int level) {
  // `warn` is looked up at each call, so a patched warnings module is honoured. If the host's
  // filters turn the warning into an error, it is thrown from here and ends the operation that
  // warned.
  nb::object warn_fn = tv::get_attr(global(s.warnings), s.warn);
  call(warn_fn, {nb::str(message), category, nb::int_(level)}, s.stacklevel_kwnames);
}

// What asyncio.iscoroutine reads at each call, as it was at start-up.
struct CoroutineTest {
  // The function is compared by identity with what the module's `asyncio` offers at the moment of
  // the call; a replaced iscoroutine turns the shortcut off altogether.
  PyObject* function = nullptr;   // asyncio.iscoroutine
  PyObject* globals = nullptr;    // its module's dict
  // Held as a strong reference, so that its address cannot be reused by a different tuple and pass
  // the identity comparison by accident.
  PyObject* types = nullptr;      // _COROUTINE_TYPES
  PyObject* cache_token = nullptr;  // abc.get_cache_token
};
CoroutineTest g_coro;

// Exact built-in data types, and the abc cache token at which
// asyncio.iscoroutine last said "no" for each (null: not asked yet).
PyTypeObject* const kPlainTypes[] = {&PyDict_Type,  &PyList_Type,  &PyTuple_Type,
                                     &PyUnicode_Type, &PyBytes_Type, &PyLong_Type,
                                     &PyFloat_Type, &PyBool_Type,  Py_TYPE(Py_None)};
constexpr std::size_t kPlainCount = sizeof(kPlainTypes) / sizeof(kPlainTypes[0]);
// Parallel to kPlainTypes: slot i holds the token for type i. Each token stored is an owned
// reference, which is_coroutine swaps when it stores a newer one.
PyObject* g_not_coroutine_at[kPlainCount] = {};

// `asyncio.iscoroutine(value)`, found through the module's `asyncio`.
//
// The test is an isinstance check against collections.abc.Coroutine, whose
// answer for a built-in data type (which cannot gain methods) changes only
// when an ABC registry changes, that is, when abc's cache token moves: the
// same key ABCMeta's own negative cache lives by. A "no" for such a type is
// remembered until then, while the function and the globals it reads are
// the ones it started with; everything else asks the function.
bool is_coroutine(nb::handle value) {
  nb::object fn = tv::get_attr(global(s.asyncio), s.iscoroutine);
  if (fn.ptr() != g_coro.function) return truthy(call(fn, {value}));
  PyTypeObject* type = Py_TYPE(value.ptr());
  // The match is on the exact type. A bool has its own slot apart from int, and an instance of a
  // dict subclass finds no slot, since a subclass can define the methods that make it a coroutine.
  std::size_t slot = 0;
  while (slot < kPlainCount && kPlainTypes[slot] != type) ++slot;
  if (slot == kPlainCount) return truthy(call(fn, {value}));
  // Both globals are read afresh on each call, because code outside may rebind them or add to the
  // set of types already accepted as coroutines. If either no longer supports a remembered "no",
  // the real function decides.
  PyObject* types = tv::dict_get(g_coro.globals, s.coroutine_types);
  PyObject* positive = tv::dict_get(g_coro.globals, s.typecache);
  if (types != g_coro.types || positive == nullptr || !PyAnySet_Check(positive) ||
      tv::contains(positive, reinterpret_cast<PyObject*>(type))) {
    return truthy(call(fn, {value}));
  }
  // Taken before the function is asked. If a registration happens during that call, the stored
  // token is already out of date and the next call asks again, instead of trusting an answer from
  // before the change.
  nb::object token = tv::steal_or_throw(PyObject_CallNoArgs(g_coro.cache_token));
  PyObject*& known = g_not_coroutine_at[slot];
  // For a dict result, the first call finds null and asks the function. If the token was 41, later
  // calls return false here while it is still 41; once an ABC registration moves it to 42, the
  // function is asked once more.
  if (known != nullptr) {
    const int same = PyObject_RichCompareBool(known, token.ptr(), Py_EQ);
    if (same < 0) tv::throw_error_already_set();
    if (same) return false;
  }
  // A "yes" is not remembered here, so the slot keeps its old token or stays null and the next
  // value of this type is asked about again.
  if (truthy(call(fn, {value}))) return true;
  // The slot takes over the new token's reference and drops the one it held before.
  Py_XSETREF(known, token.release().ptr());
  return false;
}

// ---------------------------------------------------------------------------
// The record's fields

struct FieldSpec {
  // Field name as it appears in the record. The code above reads fields through the interned names
  // in Names, so a rename has to be made in both places and in init_names().
  const char* name;
  // Python source, evaluated by make_callshape. It may use only builtins and the typing names that
  // function puts in its namespace.
  const char* annotation;
  // kRequired gives the field no default. kFreshMap gives each record a new dict, so that two
  // records built without the argument do not share one mutable map; the others are plain
  // immutable defaults.
  enum { kRequired, kNone, kFalse, kTrue, kFreshMap } fallback;
};

// Declared types, not enforced at construction.
constexpr FieldSpec kFields[] = {
    {"resource_segments", "Tuple[str, ...]", FieldSpec::kRequired},
    {"method_name", "str", FieldSpec::kRequired},
    {"kwargs_from_model", "Mapping[str, str]", FieldSpec::kFreshMap},
    {"body_from_model", "Optional[Mapping[str, str]]", FieldSpec::kNone},
    {"body_constant", "Optional[Mapping[str, Any]]", FieldSpec::kNone},
    {"constant_kwargs", "Mapping[str, Any]", FieldSpec::kFreshMap},
    {"computed_kwargs", "Mapping[str, Callable[[Any], Any]]", FieldSpec::kFreshMap},
    {"include_empty_body", "bool", FieldSpec::kFalse},
    {"build_kwargs", "Optional[Callable[[Any, Any], Mapping[str, Any]]]", FieldSpec::kNone},
    {"post_process", "Optional[Callable[[Any, Any], Any]]", FieldSpec::kNone},
    {"call_segments", "bool", FieldSpec::kTrue},
    {"resolve_method", "Optional[Callable[['Callshape', Any], Callable[..., Any]]]",
     FieldSpec::kNone},
    {"invoke", "Optional[Callable[[Callable[..., Any], Mapping[str, Any]], Any]]",
     FieldSpec::kNone},
    {"input_model", "Any", FieldSpec::kNone},
    {"output_model", "Any", FieldSpec::kNone},
    {"alias_tolerant", "bool", FieldSpec::kFalse},
    {"mcp_normalize", "Optional[Callable[[Dict[str, Any]], None]]", FieldSpec::kNone},
    {"requires_auth", "bool", FieldSpec::kTrue},
    {"scopes", "Optional[List[str]]", FieldSpec::kNone},
    {"rate_limit", "Optional[Dict[str, Any]]", FieldSpec::kNone},
    {"deprecated", "bool", FieldSpec::kFalse},
};

// ---------------------------------------------------------------------------
// The record's construction check

void post_init(nb::handle self) {
  // The two tests leave a single case that warns: call_segments false and invoke None. A
  // resolve_method override does not silence it, because default_invoke would still call execute()
  // on the result.
  if (truthy(tv::get_attr(self, s.call_segments))) return;
  if (!tv::get_attr(self, s.invoke).is_none()) return;
  // Above this check sits the generated __init__, then the constructing code.
  warn(kFlatClassWarning, PyExc_UserWarning, 2);
}

// ---------------------------------------------------------------------------
// Default strategies

nb::object default_resolve_method(nb::handle spec, nb::handle client) {
  // The walk starts at the client itself, so with no segments the method is read straight from it.
  // With segments ("users", "messages") and method "list" the result is
  // client.users().messages().list, or client.users.messages.list when call_segments is false.
  nb::object current = nb::borrow(client);
  nb::object segments = tv::get_attr(spec, s.resource_segments);
  // Read once before the walk, so a single mode applies to all segments even if their calls run
  // code of the host.
  const bool call_each = truthy(tv::get_attr(spec, s.call_segments));
  for_each(segments, [&](nb::handle name) {
    // The name is one attribute, dots and all. A call goes through the
    // method-call protocol: `current.name()` without a bound method object.
    PyObject* self = current.ptr();
    // `self` is a borrowed pointer kept alive by `current`. The right-hand side is finished before
    // the assignment releases the old object, so the call never runs on a freed receiver.
    current = tv::steal_or_throw(
        call_each ? PyObject_VectorcallMethod(name.ptr(), &self, 1, nullptr)
                  : PyObject_GetAttr(self, name.ptr()));
  });
  // Only read, not called: the invoker does the calling. The method name gets no call here even
  // when call_segments is true.
  nb::object name = tv::get_attr(spec, s.method_name);
  return tv::steal_or_throw(PyObject_GetAttr(current.ptr(), name.ptr()));
}

// method(**kwargs): the callee gets a dict of its own, as the interpreter
// gives it one, and a non-mapping fails with the interpreter's message.
nb::object call_with_keywords(nb::handle method, nb::handle kwargs) {
  nb::object dict;
  if (PyDict_CheckExact(kwargs.ptr())) {
    // Vectorcall unpacks the dict; anything else might keep or change it.
    dict = PyVectorcall_Function(method.ptr()) != nullptr
               ? nb::borrow(kwargs)
               : tv::steal_or_throw(PyDict_Copy(kwargs.ptr()));
  } else {
    // A mapping that is not an exact dict is copied into a new one, which belongs to this call
    // alone and needs no second copy.
    dict = tv::steal_or_throw(PyDict_New());
    // The merge needs a keys() method, and its absence shows up as an AttributeError, which is
    // translated below into the TypeError that Python gives for method(**kwargs). Errors of other
    // kinds leave unchanged.
    if (PyDict_Merge(dict.ptr(), kwargs.ptr(), 1) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) tv::throw_error_already_set();
      PyObject* exc = PyErr_GetRaisedException();
      nb::object args = nb::steal(PyObject_GetAttrString(exc, "args"));
      // The translation is made only for an exception carrying exactly one argument. Otherwise the
      // original error is put back and thrown.
      if (!args.is_valid() || !PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) != 1) {
        PyErr_Clear();
        // Restoring the exception hands over the reference taken by PyErr_GetRaisedException, so
        // this path must not also decrement it; the path below, which drops the exception, does.
        PyErr_SetRaisedException(exc);
        tv::throw_error_already_set();
      }
      Py_DECREF(exc);
      nb::object what = tv::steal_or_throw(_PyObject_FunctionStr(method.ptr()));
      PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                   what.ptr(), Py_TYPE(kwargs.ptr())->tp_name);
      tv::throw_error_already_set();
    }
  }
  // PyObject_Call wants a tuple of positional arguments even when there are none; null is not
  // accepted.
  nb::object empty = tv::steal_or_throw(PyTuple_New(0));
  return tv::steal_or_throw(PyObject_Call(method.ptr(), empty.ptr(), dict.ptr()));
}

nb::object default_invoke(nb::handle method, nb::handle kwargs) {
  // The request object is held until execute() returns. A coroutine has no execute(), so a
  // natively asynchronous SDK method needs an `invoke` override: with this default, the call ends
  // in an AttributeError.
  nb::object request = call_with_keywords(method, kwargs);
  return call_method0(request, s.execute);
}

nb::object default_build_kwargs(nb::handle kwargs_from_model, nb::handle body_from_model,
                                nb::handle body_constant, nb::handle constant_kwargs,
                                nb::handle computed_kwargs, nb::handle include_empty_body,
                                nb::handle model) {
  // A copy: the record's maps are never written to.
  nb::object kwargs =
      PyDict_CheckExact(constant_kwargs.ptr())
          ? tv::steal_or_throw(PyDict_Copy(constant_kwargs.ptr()))
          : tv::steal_or_throw(
                PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), constant_kwargs.ptr()));

  // A None from the model leaves an earlier constant in place, so constants serve as defaults.
  // With {"pageSize": 50} and page_size mapped to "pageSize", a model value of None sends 50 and a
  // value of 10 sends 10. Falsy values such as 0 or "" are stored.
  for_each_item(kwargs_from_model, [&](nb::handle attr, nb::handle keyword) {
    nb::object value = getattr_or_none(model, attr);
    if (!value.is_none()) set_item(kwargs, keyword, value);
  });

  // Runs after the model attributes, so a computed value wins when both name the same keyword. A
  // function returning None keeps what is already there; it cannot remove a keyword.
  for_each_item(computed_kwargs, [&](nb::handle keyword, nb::handle compute) {
    nb::object value = call(compute, {model});
    if (!value.is_none()) set_item(kwargs, keyword, value);
  });

  // Built as a separate dict, so adding keys never alters body_constant. The copy is shallow:
  // nested objects inside the constant are still shared with the record.
  nb::object body = tv::steal_or_throw(PyDict_New());
  // Both None and an empty map skip this step, but they differ further down, where an empty map
  // still counts as a declared body. A None held inside the constant is kept, as it is in
  // constant_kwargs, since only computed and model values are filtered.
  if (truthy(body_constant)) {
    if (PyDict_CheckExact(body_constant.ptr())) {
      if (PyDict_Update(body.ptr(), body_constant.ptr()) < 0) tv::throw_error_already_set();
    } else {
      tv::steal_or_throw(PyObject_CallMethodOneArg(body.ptr(), s.update, body_constant.ptr()));
    }
  }
  // Applied after the constant, so a model value that is not None replaces a constant under the
  // same key.
  if (truthy(body_from_model)) {
    for_each_item(body_from_model, [&](nb::handle attr, nb::handle key) {
      nb::object value = getattr_or_none(model, attr);
      if (!value.is_none()) set_item(body, key, value);
    });
  }

  // Needs a declared body as well as content or the flag. With body_from_model {"note": "note"}
  // and a model whose note is None, the body is {}: it is left out by default and sent as {} when
  // include_empty_body is true. If both maps are None, the flag has no effect.
  if ((!body_from_model.is_none() || !body_constant.is_none()) &&
      (PyDict_GET_SIZE(body.ptr()) != 0 || truthy(include_empty_body))) {
    // Stored last, so it replaces a value that an earlier step put under the keyword 'body'.
    set_item(kwargs, s.body, body);
  }
  return kwargs;
}

nb::object navigate_resource(nb::handle client, nb::handle segments) {
  // The caller's frame is the innermost Python frame.
  warn(kNavigateDeprecated, PyExc_DeprecationWarning, 1);
  // Unlike default_resolve_method, this takes no record: each segment is called without exception,
  // and the last object is returned with no method read from it.
  nb::object current = nb::borrow(client);
  for_each(segments, [&](nb::handle name) {
    PyObject* self = current.ptr();
    current = tv::steal_or_throw(PyObject_VectorcallMethod(name.ptr(), &self, 1, nullptr));
  });
  return current;
}

// ---------------------------------------------------------------------------
// The pipeline

nb::object build_method_kwargs(nb::handle spec, nb::handle client, nb::handle model) {
  // The override replaces the whole building step and receives the client and the model, not the
  // record. It is chosen by a test for None, so a callable object that happens to be false is
  // still used.
  nb::object override_ = tv::get_attr(spec, s.build_kwargs);
  if (!override_.is_none()) return call(override_, {client, model});
  // Looked up only when there is no override, so a patched default_build_kwargs does not affect
  // records that build their own keywords.
  nb::object builder = global(s.default_build_kwargs);
  nb::object from_model = tv::get_attr(spec, s.kwargs_from_model);
  nb::object body_from_model = tv::get_attr(spec, s.body_from_model);
  nb::object body_constant = tv::get_attr(spec, s.body_constant);
  nb::object constant = tv::get_attr(spec, s.constant_kwargs);
  nb::object computed = tv::get_attr(spec, s.computed_kwargs);
  nb::object include_empty = tv::get_attr(spec, s.include_empty_body);
  // Identity shows that the name has not been patched. The C++ body takes the values by position,
  // in the order in which build_kwnames lists the keywords.
  if (builder.ptr() == g_own.default_build_kwargs) {
    return default_build_kwargs(from_model, body_from_model, body_constant, constant, computed,
                                include_empty, model);
  }
  // A replacement gets all seven values as keywords, because the Python function declares them
  // keyword-only. The list must stay in the order of s.build_kwnames, or values would arrive under
  // the wrong names.
  return call(builder,
              {from_model, body_from_model, body_constant, constant, computed, include_empty, model},
              s.build_kwnames);
}

nb::object resolve_and_invoke(nb::handle client, nb::handle spec, nb::handle model) {
  // The keywords come first: a failure there leaves the client untouched.
  nb::object builder = global(s.build_method_kwargs);
  nb::object kwargs = builder.ptr() == g_own.build_method_kwargs
                          ? build_method_kwargs(spec, client, model)
                          : call(builder, {spec, client, model});

  // Chosen by truth, not by a test for None as build_kwargs is: a false value falls back to the
  // default. The default's name is looked up only then.
  nb::object resolver = tv::get_attr(spec, s.resolve_method);
  if (!truthy(resolver)) resolver = global(s.default_resolve_method);
  nb::object method = resolver.ptr() == g_own.default_resolve_method
                          ? default_resolve_method(spec, client)
                          : call(resolver, {spec, client});

  // Read after the method has been resolved. The invoker receives the method and the keywords
  // uncalled, so an override decides by itself how to call and whether an execute() step exists.
  nb::object invoker = tv::get_attr(spec, s.invoke);
  if (!truthy(invoker)) invoker = global(s.default_invoke);
  return invoker.ptr() == g_own.default_invoke ? default_invoke(method, kwargs)
                                               : call(invoker, {method, kwargs});
}

// The part shared by execute_spec_sync and execute_spec_async. They differ only in what they do
// with a coroutine that comes back.
nb::object run_core(nb::handle client, nb::handle spec, nb::handle model) {
  nb::object core = global(s.resolve_and_invoke);
  return core.ptr() == g_own.resolve_and_invoke ? resolve_and_invoke(client, spec, model)
                                                : call(core, {client, spec, model});
}

// The last step of both execution paths, reached only when the earlier ones succeeded. Without
// post_process the raw result passes through as the same object; otherwise the hook's return value
// replaces it, even if that is None.
nb::object finish(nb::handle spec, nb::object result, nb::handle model) {
  nb::object post = tv::get_attr(spec, s.post_process);
  if (post.is_none()) return result;
  return call(post, {result, model});
}

nb::object execute_spec_sync(nb::handle client, nb::handle spec, nb::handle model) {
  nb::object result = run_core(client, spec, model);
  // Tested before finish(), so post_process never receives a coroutine on this path. Only
  // coroutines are refused: a future or another awaitable goes on as an ordinary result.
  if (is_coroutine(result)) {
    // Closed unstarted: it neither runs nor reports that it was never awaited.
    call_method0(result, s.close);
    tv::raise(PyExc_RuntimeError, kCoroutineOnSyncPath);
  }
  return finish(spec, std::move(result), model);
}

// What the worker thread runs: sync(client, spec, model), with a
// StopIteration turned into the RuntimeError that a coroutine makes of one
// (chained to it). asyncio cannot set a StopIteration into a future: it
// would report the failure from a loop callback and leave the awaiting
// coroutine suspended for ever.
nb::object run_in_worker(nb::handle sync, nb::handle client, nb::handle spec, nb::handle model) {
  try {
    return call(sync, {client, spec, model});
  } catch (nb::python_error& e) {
    // Errors of any other kind leave the worker as they were raised, with their own type and
    // traceback.
    if (!tv::error_matches(e, PyExc_StopIteration)) throw;
    nb::object error = tv::new_error(PyExc_RuntimeError, nb::str("coroutine raised StopIteration"));
    tv::raise_from(error, e.value(), e.value());
  }
}

// Kept in a C++ global and not in the module's dict, so patching the module cannot replace it. Set
// once during module set-up, before the thread path can be called.
PyObject* g_run_in_worker = nullptr;

tv::Async<> execute_spec_in_thread(nb::object client, nb::object spec, nb::object model) {
  nb::object to_thread = tv::get_attr(global(s.asyncio), s.to_thread);
  // The sync function is looked up here, on the caller's side, and passed along as an argument. A
  // patch applied while the job waits for a free thread therefore does not change which function
  // that job runs.
  nb::object awaitable = call(
      to_thread, {g_run_in_worker, global(s.execute_spec_sync), client, spec, model});
  co_return co_await std::move(awaitable);
}

tv::Async<> execute_spec_async(nb::object client, nb::object spec, nb::object model) {
  nb::object result = run_core(client, spec, model);
  // A plain value skips the await, so an ordinary synchronous SDK call also works here, though it
  // blocks the loop while it runs.
  if (is_coroutine(result)) {
    // The awaited value takes the coroutine's place, so post_process sees what the SDK call
    // produced and not the coroutine object.
    nb::object awaited = co_await std::move(result);
    result = std::move(awaited);
  }
  co_return finish(spec, std::move(result), model);
}

// ---------------------------------------------------------------------------
// Module set-up

void init_names() {
  s.asyncio = tv::intern("asyncio");
  s.warnings = tv::intern("warnings");
  s.default_build_kwargs = tv::intern("default_build_kwargs");
  s.default_resolve_method = tv::intern("default_resolve_method");
  s.default_invoke = tv::intern("default_invoke");
  s.build_method_kwargs = tv::intern("build_method_kwargs");
  // The Python name has a leading underscore, unlike the C++ one. It must match the name
  // registered in NB_MODULE, or run_core would not find the function.
  s.resolve_and_invoke = tv::intern("_resolve_and_invoke");
  s.execute_spec_sync = tv::intern("execute_spec_sync");
  s.resource_segments = tv::intern("resource_segments");
  s.method_name = tv::intern("method_name");
  s.kwargs_from_model = tv::intern("kwargs_from_model");
  s.body_from_model = tv::intern("body_from_model");
  s.body_constant = tv::intern("body_constant");
  s.constant_kwargs = tv::intern("constant_kwargs");
  s.computed_kwargs = tv::intern("computed_kwargs");
  s.include_empty_body = tv::intern("include_empty_body");
  s.build_kwargs = tv::intern("build_kwargs");
  s.post_process = tv::intern("post_process");
  s.call_segments = tv::intern("call_segments");
  s.resolve_method = tv::intern("resolve_method");
  s.invoke = tv::intern("invoke");
  s.body = tv::intern("body");
  s.execute = tv::intern("execute");
  s.items = tv::intern("items");
  s.update = tv::intern("update");
  s.close = tv::intern("close");
  s.iscoroutine = tv::intern("iscoroutine");
  s.coroutine_types = tv::intern("_COROUTINE_TYPES");
  s.typecache = tv::intern("_iscoroutine_typecache");
  s.to_thread = tv::intern("to_thread");
  s.warn = tv::intern("warn");
  s.stacklevel = tv::intern("stacklevel");
  // The order matches the values listed in build_method_kwargs; change both together. The tuple is
  // released, not freed, so the keyword names live as long as the process.
  s.build_kwnames =
      nb::make_tuple(nb::handle(s.kwargs_from_model), nb::handle(s.body_from_model),
                     nb::handle(s.body_constant), nb::handle(s.constant_kwargs),
                     nb::handle(s.computed_kwargs), nb::handle(s.include_empty_body),
                     nb::str("model"))
          .release()
          .ptr();
  s.stacklevel_kwnames = nb::make_tuple(nb::handle(s.stacklevel)).release().ptr();
}

nb::object make_callshape(nb::module_& m) {
  // Namespace for evaluating the annotations. The typing names come from the loop, while str, bool
  // and the like are found through "__builtins__".
  nb::dict ns;
  nb::module_ typing = nb::module_::import_("typing");
  for (const char* name : {"Any", "Callable", "Dict", "List", "Mapping", "Optional", "Tuple"}) {
    ns[name] = typing.attr(name);
  }
  ns["__builtins__"] = nb::module_::import_("builtins");
  // Taken from the module, so `field` must be set on it before this function is called.
  nb::object field = m.attr("field");
  nb::list fields;
  // The table's order becomes the order of the dataclass fields. Required fields have to come
  // first, because dataclasses reject a field without a default after one that has a default.
  for (const FieldSpec& f : kFields) {
    // Evaluation yields real typing objects, not strings. The quoted 'Callshape' inside the
    // resolve_method annotation stays a forward reference, since the class does not exist yet.
    nb::object type = tv::steal_or_throw(
        PyRun_String(f.annotation, Py_eval_input, ns.ptr(), ns.ptr()));
    switch (f.fallback) {
      case FieldSpec::kRequired:
        fields.append(nb::make_tuple(f.name, type));
        break;
      case FieldSpec::kFreshMap:
        // dataclasses refuses a dict as a plain default, so the map comes from a factory that
        // calls dict() for each new record.
        fields.append(nb::make_tuple(
            f.name, type, field(tv::arg("default_factory") = nb::handle(&PyDict_Type))));
        break;
      case FieldSpec::kNone:
        fields.append(nb::make_tuple(f.name, type, nb::none()));
        break;
      case FieldSpec::kFalse:
        fields.append(nb::make_tuple(f.name, type, false));
        break;
      case FieldSpec::kTrue:
        fields.append(nb::make_tuple(f.name, type, true));
        break;
    }
  }
  nb::dict body;
  body["__doc__"] =
      "One vendor SDK call described as data (immutable).\n\n"
      "How to walk from the SDK client to the method (resource_segments, call_segments, "
      "method_name), how to build the method's keyword arguments from the action's input "
      "model (kwargs_from_model, body_from_model, body_constant, constant_kwargs, "
      "computed_kwargs, include_empty_body), and four optional overrides: build_kwargs(client, "
      "model), resolve_method(spec, client), invoke(method, kwargs) and post_process(result, "
      "model). input_model, output_model, alias_tolerant, mcp_normalize, requires_auth, "
      "scopes, rate_limit and deprecated are carried for the host.\n\n"
      "A record with call_segments=False and no invoke override warns (UserWarning) at "
      "construction: default_invoke calls .execute() on the method's result. Assigning to a "
      "field raises dataclasses.FrozenInstanceError; maps held in fields stay mutable.";
  body["__post_init__"] = tv::method(
      "__post_init__", &post_init, "(self) -> None",
      "Warn (UserWarning, attributed to the constructing code) when call_segments is false and "
      "no invoke override is given.");
  nb::dict options;
  options["frozen"] = true;
  // Puts the docstring and __post_init__ into the class body. The generated __init__ calls
  // __post_init__ once all fields are set, which is what lets post_init read them.
  options["namespace"] = body;
  return tv::make_dataclass("Callshape", fields, options);
}

}  // namespace

NB_MODULE(callshape, m) {
  tv::init_module(m);
  m.doc() =
      "Vendor SDK actions described as data: the Callshape record, its default strategies, and "
      "its synchronous, worker-thread and event-loop execution.";
  // Must precede the rest of the set-up: the lookup of the coroutine types below already uses an
  // interned name, as do the functions once they are called.
  init_names();

  nb::module_ dataclasses = nb::module_::import_("dataclasses");
  // `asyncio` and `warnings` are stored as module attributes because global() looks for them
  // there. Removing one would break the lookups in is_coroutine, execute_spec_in_thread or warn.
  m.attr("asyncio") = nb::module_::import_("asyncio");
  m.attr("warnings") = nb::module_::import_("warnings");
  m.attr("dataclass") = dataclasses.attr("dataclass");
  m.attr("field") = dataclasses.attr("field");
  m.attr("BaseModel") = nb::module_::import_("pydantic").attr("BaseModel");

  m.attr("Callshape") = make_callshape(m);

  // Captures the function as it is at import. Reading __globals__ needs a function written in
  // Python; for any other callable, the import of this module fails with an AttributeError.
  nb::object iscoroutine = m.attr("asyncio").attr("iscoroutine");
  nb::object coroutine_globals = iscoroutine.attr("__globals__");
  g_coro.function = iscoroutine.release().ptr();
  // The raw pointer is copied here and the owning reference given up two lines later, so the dict
  // is never released. The lookup in between still needs the wrapper.
  g_coro.globals = coroutine_globals.ptr();
  g_coro.types = Py_XNewRef(tv::dict_get(coroutine_globals, s.coroutine_types));
  coroutine_globals.release();
  // The function itself is kept, not its current answer: is_coroutine calls it each time to learn
  // whether an ABC registration has happened since.
  g_coro.cache_token = nb::object(nb::module_::import_("abc").attr("get_cache_token")).release().ptr();

  tv::def(m, "default_resolve_method", &default_resolve_method,
          "(spec: Callshape, client: Any) -> Callable[..., Any]",
          "Walk from `client` to the SDK method that `spec` names and return it.\n\n"
          "Each name of spec.resource_segments is read as one attribute (dots are part of the "
          "name) and, when spec.call_segments is true, called with no arguments; the attribute "
          "spec.method_name of the last object is returned. A missing attribute raises the "
          "interpreter's AttributeError; errors of the segment calls pass unchanged.");
  tv::def(m, "default_invoke", &default_invoke,
          "(method: Callable[..., Any], kwargs: Mapping[str, Any]) -> Any",
          "Return method(**kwargs).execute().\n\n"
          "Errors of the method and of execute() pass unchanged.");
  tv::def(m, "default_build_kwargs", &default_build_kwargs,
          "(*, kwargs_from_model: Mapping[str, str], body_from_model: Mapping[str, str] | None, "
          "body_constant: Mapping[str, Any] | None, constant_kwargs: Mapping[str, Any], "
          "computed_kwargs: Mapping[str, Callable[[Any], Any]], include_empty_body: bool, "
          "model: BaseModel) -> dict[str, Any]",
          "Build an SDK method's keyword arguments from the input model, as a new dict.\n\n"
          "A copy of constant_kwargs, then each model attribute named in kwargs_from_model "
          "stored under its SDK keyword, then each computed_kwargs function's result under its "
          "keyword (later steps replace earlier values). The body starts from body_constant "
          "and takes the model attributes named in body_from_model; it is stored under 'body' "
          "when body_from_model or body_constant is not None and the body is non-empty or "
          "include_empty_body is true. Only None is dropped: values pass as the model holds "
          "them, unconverted. An attribute the model lacks is skipped; errors of the "
          "functions and of model properties pass unchanged. The given maps are not changed.");
  tv::def(m, "navigate_resource", &navigate_resource,
          "(client: Any, segments: Tuple[str, ...]) -> Any",
          "Deprecated: call each named attribute in turn, starting at `client`, and return the "
          "last object reached.\n\n"
          "Issues a DeprecationWarning attributed to the caller on every call. The execution "
          "pipeline does not use it; use default_resolve_method or a resolve_method override.");
  tv::def(m, "build_method_kwargs", &build_method_kwargs,
          "(spec: Callshape, client: Any, model: BaseModel) -> Mapping[str, Any]",
          "The SDK method's keyword arguments for `model`.\n\n"
          "spec.build_kwargs(client, model) when set; otherwise default_build_kwargs with the "
          "record's six mapping fields. Errors pass unchanged.");
  tv::def(m, "_resolve_and_invoke", &resolve_and_invoke,
          "(client: Any, spec: Callshape, model: BaseModel) -> Any",
          "Build the keywords, resolve the method and invoke it; return the invoker's raw "
          "result (possibly a coroutine), awaiting nothing.\n\n"
          "The keywords are built before the client is touched. The resolver is "
          "spec.resolve_method or default_resolve_method, the invoker spec.invoke or "
          "default_invoke, both found when called.");
  tv::def(m, "execute_spec_sync", &execute_spec_sync,
          "(client: Any, spec: Callshape, model: BaseModel) -> Any",
          "Run the SDK call on the caller's thread and return the action's result.\n\n"
          "The raw result goes through spec.post_process(result, model) when set. Raises "
          "RuntimeError when the invoker returns a coroutine (closed first, never run): "
          "natively asynchronous SDKs belong to execute_spec_async. Every other error passes "
          "unchanged.");
  // Wrapped as a Python callable because asyncio.to_thread can only run one. Its reference is
  // released into the global and kept for the process.
  g_run_in_worker = tv::function("_run_in_worker", &run_in_worker,
                                 "(sync: Callable[..., Any], client: Any, spec: Callshape,"
                                 " model: BaseModel) -> Any",
                                 "sync(client, spec, model) on the worker thread, a "
                                 "StopIteration raised as RuntimeError from it.")
                        .release()
                        .ptr();
  m.attr("execute_spec_in_thread") = tv::async_function(
      "execute_spec_in_thread", &execute_spec_in_thread,
      "(client: Any, spec: Callshape, model: BaseModel) -> Any",
      "Run execute_spec_sync through asyncio.to_thread and return its result.\n\n"
      "The whole synchronous pipeline, post_process and the coroutine refusal included, runs "
      "on one thread of the running loop's default pool with a copy of the caller's context "
      "variables. Errors are raised in the awaiting coroutine unchanged, but for a "
      "StopIteration, which arrives as RuntimeError('coroutine raised StopIteration') with "
      "it as the cause, as a coroutine raises it; cancelling the coroutine does not stop a "
      "worker that has started.");
  m.attr("execute_spec_async") = tv::async_function(
      "execute_spec_async", &execute_spec_async,
      "(client: Any, spec: Callshape, model: BaseModel) -> Any",
      "Run the SDK call on the event loop and return the action's result.\n\n"
      "Building, resolving, invoking and post_process run synchronously on the loop; a "
      "coroutine returned by the invoker is awaited, any other result (a future included) is "
      "taken as it is. post_process's return value is not awaited. Errors pass unchanged, "
      "but for a StopIteration, which arrives as RuntimeError('coroutine raised "
      "StopIteration') with it as the cause, as a coroutine raises it.");

  // Read back from the module, not from the C++ functions, because the pipeline compares Python
  // objects found in the module's dict. This has to follow the definitions above; an entry left
  // null would send that step through the slower Python call.
  g_own.default_build_kwargs = m.attr("default_build_kwargs").ptr();
  g_own.default_resolve_method = m.attr("default_resolve_method").ptr();
  g_own.default_invoke = m.attr("default_invoke").ptr();
  g_own.build_method_kwargs = m.attr("build_method_kwargs").ptr();
  g_own.resolve_and_invoke = m.attr("_resolve_and_invoke").ptr();
  for (PyObject* own : {g_own.default_build_kwargs, g_own.default_resolve_method,
                        g_own.default_invoke, g_own.build_method_kwargs, g_own.resolve_and_invoke}) {
    Py_INCREF(own);  // kept for the process, so the pointers stay unique
  }
}
