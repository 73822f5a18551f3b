// Retries of connector actions behind the host's per-tenant circuit breakers.
//
// The retry loop is tenacity's own AsyncRetrying, iterated exactly as
// `async for attempt in controller: with attempt: ...` would iterate it, and
// the breaker is driven through pybreaker's state objects, so that failure
// counting, listeners and state changes stay pybreaker's. Every name bound
// from elsewhere (tenacity, pybreaker, the host's error mapper, the counters,
// the clock) lives in the module's dict and is looked up there at call time.
#include <tv/async.hpp>

#include <memory>

namespace {

namespace nb = nanobind;
using tv::truthy;

// The module's globals that calls look up, as interned keys.
struct Globals {
  PyObject* _circuit_breaker_rejections;
  PyObject* _retry_counter;
  PyObject* AsyncRetrying;
  PyObject* CircuitBreaker;
  PyObject* CircuitBreakerError;
  PyObject* ErrorCategory;
  PyObject* ErrorMapper;
  PyObject* _UTC;
  PyObject* _AbortRetry;
  PyObject* _URL_IN_TEXT;
  PyObject* _URL_KEPT;
  PyObject* _datetime;
  PyObject* logger;
  PyObject* retry_if_exception_type;
  PyObject* signature;
  PyObject* stop_after_attempt;
  PyObject* _timedelta;
  PyObject* wait_exponential;
  PyObject* wraps;
};
Globals G;

void init_globals() {
  G._circuit_breaker_rejections = tv::intern("_circuit_breaker_rejections");
  G._retry_counter = tv::intern("_retry_counter");
  G.AsyncRetrying = tv::intern("AsyncRetrying");
  G.CircuitBreaker = tv::intern("CircuitBreaker");
  G.CircuitBreakerError = tv::intern("CircuitBreakerError");
  G.ErrorCategory = tv::intern("ErrorCategory");
  G.ErrorMapper = tv::intern("ErrorMapper");
  G._UTC = tv::intern("_UTC");
  G._AbortRetry = tv::intern("_AbortRetry");
  G._URL_IN_TEXT = tv::intern("_URL_IN_TEXT");
  G._URL_KEPT = tv::intern("_URL_KEPT");
  G._datetime = tv::intern("_datetime");
  G.logger = tv::intern("logger");
  G.retry_if_exception_type = tv::intern("retry_if_exception_type");
  G.signature = tv::intern("signature");
  G.stop_after_attempt = tv::intern("stop_after_attempt");
  G._timedelta = tv::intern("_timedelta");
  G.wait_exponential = tv::intern("wait_exponential");
  G.wraps = tv::intern("wraps");
}

// A global of the module, looked up at call time as Python code would.

nb::object g(PyObject* key) { return tv::module_global(key); }

// Interned names and fixed texts used on every call.
struct Strings {
  PyObject* state;
  PyObject* listeners;
  PyObject* name;
  PyObject* open;
  PyObject* before_call;
  PyObject* handle_error;
  PyObject* handle_success;
  PyObject* half_open;
  PyObject* state_storage;
  PyObject* opened_at;
  PyObject* reset_timeout;
  PyObject* now;
  PyObject* trace_id;
  PyObject* unknown_trace;
  PyObject* cause;
  PyObject* code;
  PyObject* category;
  PyObject* value;
  PyObject* retry_state;
  PyObject* attempt_number;
  PyObject* add;
  PyObject* error;
  PyObject* warning;
  PyObject* resolve;
  PyObject* sub;
  PyObject* enter;
  PyObject* exit;
  PyObject* retryable;
  // Keyword-name tuples of the calls made with keywords.
  PyObject* kw_reraise;
  PyObject* kw_attributes;
  PyObject* kw_extra;
  PyObject* kw_connector_id;
  PyObject* kw_seconds;
  PyObject* kw_controller;
  PyObject* kw_wait;
  // Record texts and extras.
  PyObject* msg_open;
  PyObject* msg_fatal;
  PyObject* msg_retry;
  PyObject* k_component;
  PyObject* k_error;
  PyObject* k_error_code;
  PyObject* k_error_category;
  PyObject* k_attempt_number;
  PyObject* k_error_type;
  PyObject* k_error_message;
  PyObject* v_resilience;
  PyObject* v_circuit_open;
  PyObject* k_connector_id;
  PyObject* k_connector_action;
};
Strings S;

PyObject* names_tuple(std::initializer_list<const char*> names) {
  nb::object t = tv::steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* n : names) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(tv::intern(n)));
  return t.release().ptr();
}

void init_strings() {
  S.state = tv::intern("state");
  S.listeners = tv::intern("listeners");
  S.name = tv::intern("name");
  S.open = tv::intern("open");
  S.before_call = tv::intern("before_call");
  S.handle_error = tv::intern("_handle_error");
  S.handle_success = tv::intern("_handle_success");
  S.half_open = tv::intern("half_open");
  S.state_storage = tv::intern("_state_storage");
  S.opened_at = tv::intern("opened_at");
  S.reset_timeout = tv::intern("reset_timeout");
  S.now = tv::intern("now");
  S.trace_id = tv::intern("trace_id");
  S.unknown_trace = tv::intern("unknown-trace");
  S.cause = tv::intern("cause");
  S.code = tv::intern("code");
  S.category = tv::intern("category");
  S.value = tv::intern("value");
  S.retry_state = tv::intern("retry_state");
  S.attempt_number = tv::intern("attempt_number");
  S.add = tv::intern("add");
  S.error = tv::intern("error");
  S.warning = tv::intern("warning");
  S.resolve = tv::intern("resolve");
  S.sub = tv::intern("sub");
  S.enter = tv::intern("__enter__");
  S.exit = tv::intern("__exit__");
  S.retryable = tv::intern("RETRYABLE");
  S.kw_reraise = names_tuple({"reraise"});
  S.kw_attributes = names_tuple({"attributes"});
  S.kw_extra = names_tuple({"extra"});
  S.kw_connector_id = names_tuple({"connector_id"});
  S.kw_seconds = names_tuple({"seconds"});
  S.kw_controller = names_tuple({"retry", "stop", "wait", "reraise"});
  S.kw_wait = names_tuple({"multiplier", "max"});
  S.msg_open = tv::intern("Circuit breaker is OPEN; rejecting call");
  S.msg_fatal = tv::intern("Non-retryable error during execution");
  S.msg_retry = tv::intern("Retryable error during execution; will retry");
  S.k_component = tv::intern("component");
  S.k_error = S.error;
  S.k_error_code = tv::intern("error_code");
  S.k_error_category = tv::intern("error_category");
  S.k_attempt_number = S.attempt_number;
  S.k_error_type = tv::intern("error_type");
  S.k_error_message = tv::intern("error_message");
  S.v_resilience = tv::intern("resilience");
  S.v_circuit_open = tv::intern("circuit open");
  S.k_connector_id = tv::intern("connector.id");
  S.k_connector_action = tv::intern("connector.action");
}

// ---------------------------------------------------------------------------
// Calls

nb::object vcall(nb::handle callable, std::initializer_list<PyObject*> args,
                 PyObject* kwnames = nullptr) {
  // One scratch slot in front, so that bound methods need no copy.
  PyObject* argv[8];
  size_t n = 0;
  argv[n++] = nullptr;
  for (PyObject* a : args) argv[n++] = a;
  size_t nargs = n - 1 - (kwnames != nullptr ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return tv::steal_or_throw(PyObject_Vectorcall(
      callable.ptr(), argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

nb::object vcall_method(PyObject* name, std::initializer_list<PyObject*> self_and_args,
                        PyObject* kwnames = nullptr) {
  PyObject* argv[8];
  size_t n = 0;
  for (PyObject* a : self_and_args) argv[n++] = a;
  size_t nargs = n - (kwnames != nullptr ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
  return tv::steal_or_throw(PyObject_VectorcallMethod(name, argv, nargs, kwnames));
}

bool is_instance(nb::handle o, nb::handle cls) {
  const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
  if (r < 0) tv::throw_error_already_set();
  return r != 0;
}

bool is_exception(nb::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

// `raise exc` of an object already built, with its context and traceback as
// they are (a bare `raise` after the handler that caught it).
[[noreturn]] void reraise(nb::object exc) {
  PyErr_SetRaisedException(exc.release().ptr());
  throw nb::python_error();
}

// The positional arguments and keywords of one wrapped call, ready to be
// passed on, unchanged, to the action and to the breaker's `before_call`
// hooks at every attempt. The pack owns everything it points at, so that
// what those calls do to the caller's containers cannot reach it.
class CallPack {
 public:
  CallPack(nb::handle args, nb::handle kwargs) {
    args_ = tv::steal_or_throw(PySequence_Tuple(args.ptr()));
    nb::object kw;
    if (PyDict_CheckExact(kwargs.ptr())) {
      kw = nb::borrow(kwargs);
    } else {
      kw = tv::steal_or_throw(PyDict_New());
      if (PyDict_Merge(kw.ptr(), kwargs.ptr(), 1) < 0) tv::throw_error_already_set();
    }
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args_.ptr());
    const Py_ssize_t nkw = PyDict_GET_SIZE(kw.ptr());
    const auto size = static_cast<size_t>(kPrefix + nargs + nkw);
    if (size > kInline) {
      heap_.reset(new PyObject*[size]);
      argv_ = heap_.get();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) argv_[kPrefix + i] = PyTuple_GET_ITEM(args_.ptr(), i);
    nargs_ = static_cast<size_t>(nargs);
    if (nkw > 0) {
      kwnames_ = tv::steal_or_throw(PyTuple_New(nkw));
      Py_ssize_t pos = 0, i = 0;
      PyObject *key, *value;
      while (PyDict_Next(kw.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) tv::raise(PyExc_TypeError, "keywords must be strings");
        PyTuple_SET_ITEM(kwnames_.ptr(), i, Py_NewRef(key));
        argv_[kPrefix + nargs + i] = value;
        ++i;
      }
      // Held from here on, released by the destructor.
      for (Py_ssize_t k = 0; k < nkw; ++k) Py_INCREF(argv_[kPrefix + nargs + k]);
      nkw_ = static_cast<size_t>(nkw);
    }
  }
  ~CallPack() {
    for (size_t i = 0; i < nkw_; ++i) Py_DECREF(argv_[kPrefix + nargs_ + i]);
  }
  CallPack(const CallPack&) = delete;
  CallPack& operator=(const CallPack&) = delete;

  // fn(*args, **kwargs)
  nb::object call(nb::handle fn) {
    return tv::steal_or_throw(PyObject_Vectorcall(
        fn.ptr(), argv_ + kPrefix, nargs_ | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames()));
  }

  // obj.<name>(a, *args, **kwargs)
  nb::object call_method(nb::handle obj, PyObject* name, nb::handle a) {
    argv_[1] = obj.ptr();
    argv_[2] = a.ptr();
    return tv::steal_or_throw(PyObject_VectorcallMethod(
        name, argv_ + 1, (nargs_ + 2) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames()));
  }

  // obj.<name>(a, b, *args, **kwargs)
  nb::object call_method(nb::handle obj, PyObject* name, nb::handle a, nb::handle b) {
    argv_[0] = obj.ptr();
    argv_[1] = a.ptr();
    argv_[2] = b.ptr();
    return tv::steal_or_throw(PyObject_VectorcallMethod(name, argv_, nargs_ + 3, kwnames()));
  }

 private:
  static constexpr Py_ssize_t kPrefix = 3;
  static constexpr size_t kInline = 12;
  PyObject* kwnames() const { return kwnames_.is_valid() ? kwnames_.ptr() : nullptr; }

  nb::object args_;
  nb::object kwnames_;
  PyObject* inline_[kInline] = {};
  std::unique_ptr<PyObject*[]> heap_;
  PyObject** argv_ = inline_;
  size_t nargs_ = 0;
  size_t nkw_ = 0;  // keyword values held in argv_
};

// ---------------------------------------------------------------------------
// Records and counters

void log(PyObject* level, PyObject* message, nb::handle extra) {
  vcall_method(level, {g(G.logger).ptr(), message, extra.ptr()}, S.kw_extra);
}

void count(PyObject* counter, nb::handle attributes) {
  nb::object one = nb::int_(1);
  vcall_method(S.add, {g(counter).ptr(), one.ptr(), attributes.ptr()}, S.kw_attributes);
}

// The error's text with every http(s) URL cut back to scheme, host, port and
// path, so that credentials in user info, query or fragment stay out of logs.
nb::object error_message(nb::handle error) {
  nb::object text = tv::steal_or_throw(PyObject_Str(error.ptr()));
  return vcall_method(S.sub, {g(G._URL_IN_TEXT).ptr(), g(G._URL_KEPT).ptr(), text.ptr()});
}

nb::object error_type(nb::handle error) {
  return tv::steal_or_throw(PyType_GetName(Py_TYPE(error.ptr())));
}

void set_item(nb::handle dict, PyObject* key, nb::handle value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) tv::throw_error_already_set();
}

// ---------------------------------------------------------------------------
// The breaker

nb::object resolve_breaker(nb::handle breaker) {
  // A breaker object is callable itself: it is never called.
  if (is_instance(breaker, g(G.CircuitBreaker))) return nb::borrow(breaker);
  if (PyCallable_Check(breaker.ptr())) return tv::steal_or_throw(PyObject_CallNoArgs(breaker.ptr()));
  return nb::borrow(breaker);
}

// pybreaker's own rule for leaving the open state: the reset timeout has
// passed since the breaker opened (or it never recorded when).
bool reset_timeout_elapsed(nb::handle breaker) {
  nb::object storage = tv::get_attr(breaker, S.state_storage);
  nb::object opened_at = tv::get_attr(storage, S.opened_at);
  if (!truthy(opened_at)) return true;
  nb::object seconds = tv::get_attr(breaker, S.reset_timeout);
  nb::object timeout = vcall(g(G._timedelta), {seconds.ptr()}, S.kw_seconds);
  nb::object deadline = tv::steal_or_throw(PyNumber_Add(opened_at.ptr(), timeout.ptr()));
  nb::object now = vcall_method(S.now, {g(G._datetime).ptr(), g(G._UTC).ptr()});
  return !truthy(tv::steal_or_throw(PyObject_RichCompare(now.ptr(), deadline.ptr(), Py_LT)));
}

[[noreturn]] void refuse(nb::handle trace_id) {
  nb::dict extra;
  set_item(extra, S.trace_id, trace_id);
  set_item(extra, S.k_component, S.v_resilience);
  set_item(extra, S.k_error, S.v_circuit_open);
  log(S.error, S.msg_open, extra);
  tv::raise(g(G.CircuitBreakerError), "Circuit breaker is open");
}

// Steps of one attempt before the call: resolves the breaker, refuses while
// it is open, runs the `before_call` hooks. Returns the state object that
// serves the whole attempt.
nb::object enter_breaker(nb::handle breaker_arg, nb::handle fn, CallPack& pack,
                         nb::handle trace_id) {
  nb::object breaker = resolve_breaker(breaker_arg);
  nb::object state = tv::get_attr(breaker, S.state);
  nb::object name = tv::get_attr(state, S.name);
  if (truthy(tv::steal_or_throw(PyObject_RichCompare(name.ptr(), S.open, Py_EQ)))) {
    // An open pybreaker breaker whose reset timeout has passed lets this
    // attempt through as its half-open trial; otherwise it would refuse for
    // good, since only a call can move it on. Other breakers recover as
    // their owner decides.
    if (!is_instance(breaker, g(G.CircuitBreaker)) || !reset_timeout_elapsed(breaker)) {
      refuse(trace_id);
    }
    vcall_method(S.half_open, {breaker.ptr()});
    state = tv::get_attr(breaker, S.state);
  }
  pack.call_method(state, S.before_call, fn);
  nb::object listeners = tv::get_attr(breaker, S.listeners);
  for (nb::handle listener : listeners) pack.call_method(listener, S.before_call, breaker, fn);
  return state;
}

// Tells the breaker's state of a failed call; returns what the attempt
// raises: the failure itself, or the breaker's own error when it raised one.
nb::object report_failure(nb::handle state, nb::object failure) {
  // The breaker learns of the failure as from an `except` clause: its own
  // error, when this failure trips it, chains to the failure.
  tv::Handling handling(failure);
  PyObject* argv[] = {state.ptr(), failure.ptr(), Py_False};
  PyObject* done = PyObject_VectorcallMethod(S.handle_error, argv, 2, S.kw_reraise);
  if (done != nullptr) {
    Py_DECREF(done);
    return failure;
  }
  nb::object tripped = nb::steal(PyErr_GetRaisedException());
  // A cancellation or an exit must reach the caller as it is: the breaker
  // has recorded it, and its trip error would turn it into an ordinary
  // error that the loop maps, counts and retries.
  if (is_exception(failure) || !is_exception(tripped)) return tripped;
  return failure;
}

// Where an attempt failed: errors before the call and from the success
// report are not the breaker's to count.
enum class Stage { before_call, in_call, after_call };

// How one call through the breaker ended: its result, or what it raises.
struct Outcome {
  nb::object result;
  nb::object failure;
};

// One call through the breaker, with the breaker told of its end. Failures
// are handed back rather than raised, so that the retry loop can classify
// them before it leaves the attempt.
tv::Async<Outcome> call_through_breaker(nb::object breaker, nb::object fn, CallPack& pack,
                                        nb::object trace_id) {
  Outcome out;
  nb::object state;
  Stage stage = Stage::before_call;
  try {
    state = enter_breaker(breaker, fn, pack, trace_id);
    stage = Stage::in_call;
    out.result = co_await pack.call(fn);
    stage = Stage::after_call;
    vcall_method(S.handle_success, {state.ptr()});
  } catch (nb::python_error& e) {
    out.failure = nb::borrow(e.value());
  } catch (...) {
    out.failure = tv::detail::python_exception_from_current();
  }
  if (out.failure.is_valid() && stage == Stage::in_call) {
    out.failure = report_failure(state, std::move(out.failure));
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// The retry loop

struct Decoration {
  nb::object breaker;
  nb::object max_attempts;
  nb::object base_wait;
  nb::object max_wait;
  nb::object connector_id;
  nb::object metric_attrs;

  int traverse(visitproc visit, void* arg) const {
    for (const nb::object* o :
         {&breaker, &max_attempts, &base_wait, &max_wait, &connector_id, &metric_attrs}) {
      Py_VISIT(o->ptr());
    }
    return 0;
  }
};

// Classifies, counts and logs an Exception of an attempt, as the `except`
// clause around the attempt would, and returns what leaves the attempt's
// block: the error itself when it is worth another attempt, an _AbortRetry
// carrying it when it is not, or whatever the classification raised.
nb::object classify(const Decoration& d, nb::handle error, nb::handle trace_id,
                    nb::handle attempt) {
  tv::Handling handling(error);
  try {
    nb::object resolve = tv::get_attr(g(G.ErrorMapper), S.resolve);
    nb::object mapped = vcall(resolve, {error.ptr(), d.connector_id.ptr()}, S.kw_connector_id);
    if (is_instance(error, g(G.CircuitBreakerError))) {
      count(G._circuit_breaker_rejections, d.metric_attrs);
    }
    nb::object category = tv::get_attr(mapped, S.category);
    nb::object retryable = tv::get_attr(g(G.ErrorCategory), S.retryable);
    if (!category.is(retryable)) {
      nb::dict extra;
      set_item(extra, S.trace_id, trace_id);
      set_item(extra, S.k_error_code, tv::get_attr(mapped, S.code));
      set_item(extra, S.k_error_category, tv::get_attr(category, S.value));
      set_item(extra, S.k_error_type, error_type(error));
      set_item(extra, S.k_error_message, error_message(error));
      log(S.error, S.msg_fatal, extra);
      nb::object abort = tv::steal_or_throw(PyObject_CallOneArg(g(G._AbortRetry).ptr(), error.ptr()));
      PyException_SetContext(abort.ptr(), nb::borrow(error).release().ptr());
      return abort;
    }
    nb::object code = tv::get_attr(mapped, S.code);
    nb::object attrs = tv::steal_or_throw(PyDict_Copy(d.metric_attrs.ptr()));
    set_item(attrs, S.k_error_code, code);
    count(G._retry_counter, attrs);
    nb::dict extra;
    set_item(extra, S.trace_id, trace_id);
    set_item(extra, S.k_error_code, code);
    set_item(extra, S.k_error_category, tv::get_attr(category, S.value));
    nb::object retry_state = tv::get_attr(attempt, S.retry_state);
    set_item(extra, S.k_attempt_number, tv::get_attr(retry_state, S.attempt_number));
    set_item(extra, S.k_error_type, error_type(error));
    set_item(extra, S.k_error_message, error_message(error));
    log(S.warning, S.msg_retry, extra);
    return nb::borrow(error);
  } catch (nb::python_error& e) {
    return nb::borrow(e.value());
  } catch (...) {
    return tv::detail::python_exception_from_current();
  }
}

// type(o).<name>, as the `with` statement looks it up.
nb::object special(nb::handle o, PyObject* name) {
  PyObject* found = _PyType_Lookup(Py_TYPE(o.ptr()), name);
  if (found == nullptr) {
    tv::raise(PyExc_TypeError,
              tv::format("'%s' object does not support the context manager protocol",
                         Py_TYPE(o.ptr())->tp_name));
  }
  return nb::borrow(found);
}

nb::object new_controller(const Decoration& d) {
  nb::object retry = vcall(g(G.retry_if_exception_type), {PyExc_Exception});
  nb::object stop = vcall(g(G.stop_after_attempt), {d.max_attempts.ptr()});
  nb::object wait = vcall(g(G.wait_exponential), {d.base_wait.ptr(), d.max_wait.ptr()}, S.kw_wait);
  return vcall(g(G.AsyncRetrying), {retry.ptr(), stop.ptr(), wait.ptr(), Py_True}, S.kw_controller);
}

// `raise abort.cause` in the handler of the carrier: the non-retryable error
// itself, with no explicit cause and the carrier only as its context.
[[noreturn]] void raise_carried(nb::handle abort) {
  nb::object cause = tv::get_attr(abort, S.cause);
  {
    tv::Handling handling(abort);
    if (!PyExceptionInstance_Check(cause.ptr())) {
      tv::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
  }
  throw nb::python_error();
}

tv::Async<nb::object> run_wrapped(Decoration d, nb::object fn,
                                  nb::object args, nb::object kwargs) {
  PyObject* given = tv::dict_get(kwargs, S.trace_id);
  nb::object trace_id = nb::borrow(given != nullptr ? given : S.unknown_trace);
  CallPack pack(args, kwargs);

  // async for attempt in AsyncRetrying(...):
  nb::object controller = new_controller(d);
  PyAsyncMethods* am = Py_TYPE(controller.ptr())->tp_as_async;
  if (am == nullptr || am->am_aiter == nullptr) {
    tv::raise(PyExc_TypeError,
              tv::format("'async for' requires an object with __aiter__ method, got %s",
                         Py_TYPE(controller.ptr())->tp_name));
  }
  nb::object iterator = tv::steal_or_throw(am->am_aiter(controller.ptr()));
  am = Py_TYPE(iterator.ptr())->tp_as_async;
  if (am == nullptr || am->am_anext == nullptr) {
    tv::raise(PyExc_TypeError,
              tv::format("'async for' received an object from __aiter__ that does not "
                         "implement __anext__: %s",
                         Py_TYPE(iterator.ptr())->tp_name));
  }
  const unaryfunc anext = am->am_anext;

  for (;;) {
    nb::object attempt;
    nb::object abort;
    bool exhausted = false;
    try {
      attempt = co_await tv::steal_or_throw(anext(iterator.ptr()));
    } catch (nb::python_error& e) {
      if (tv::error_matches(e, PyExc_StopAsyncIteration)) {
        exhausted = true;
      } else if (tv::error_matches(e, g(G._AbortRetry))) {
        abort = nb::borrow(e.value());
      } else {
        throw;
      }
    }
    if (abort.is_valid()) raise_carried(abort);
    if (exhausted) break;

    // with attempt:
    nb::object enter = special(attempt, S.enter);
    nb::object exit = special(attempt, S.exit);
    vcall(enter, {attempt.ptr()});
    Outcome outcome = co_await call_through_breaker(d.breaker, fn, pack, trace_id);
    nb::object failure = std::move(outcome.failure);
    if (!failure.is_valid()) {
      vcall(exit, {attempt.ptr(), Py_None, Py_None, Py_None});
      co_return std::move(outcome.result);
    }
    // Cancellation and interpreter exit pass untouched.
    if (is_exception(failure)) failure = classify(d, failure, trace_id, attempt);
    bool suppressed;
    {
      tv::Handling handling(failure);
      nb::object traceback = nb::steal(PyException_GetTraceback(failure.ptr()));
      if (!traceback.is_valid()) traceback = nb::none();
      nb::object type = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())));
      suppressed = truthy(vcall(exit, {attempt.ptr(), type.ptr(), failure.ptr(), traceback.ptr()}));
    }
    if (!suppressed) {
      if (is_instance(failure, g(G._AbortRetry))) raise_carried(failure);
      reraise(std::move(failure));
    }
  }
  tv::raise(PyExc_RuntimeError, "Exhausted retries without success");
}

tv::Async<nb::object> run_through_breaker(nb::object breaker, nb::object fn, nb::object args,
                                          nb::object kwargs, nb::object trace_id) {
  CallPack pack(args, kwargs);
  Outcome outcome = co_await call_through_breaker(breaker, fn, pack, trace_id);
  if (!outcome.failure.is_valid()) co_return std::move(outcome.result);
  reraise(std::move(outcome.failure));
}

// ---------------------------------------------------------------------------
// The decorator

nb::object to_float(nb::handle value) { return tv::steal_or_throw(PyNumber_Float(value.ptr())); }

constexpr const char* kWrapperDoc = "Run the wrapped action with retries behind the circuit breaker.";

constexpr const char* kDecoratorDoc =
    "Wrap an asynchronous connector action in the retry loop and circuit breaker of "
    "with_resilience; returns an asynchronous function with the action's name and "
    "documentation.";

// The bodies below are closures over Python objects, written as classes
// whose traverse() shows the collector what each holds: a wrapper stored on
// the instance whose bound method it wraps makes a cycle that must be
// collectable. Each keeps its own copy of the settings, and each call takes
// another, so that no reference is shown by two owners.

struct Wrapper {
  Decoration d;
  nb::object fn;
  nb::object names;

  // The call's coroutine takes copies of its own: it may outlive this
  // function, and what it holds is not the function's to show.
  nb::object operator()(nb::object args, nb::object kwargs) const {
    return tv::to_coroutine(run_wrapped(d, fn, std::move(args), std::move(kwargs)), names);
  }
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(fn.ptr());
    Py_VISIT(names.ptr());
    return d.traverse(visit, arg);
  }
};

struct Decorator {
  Decoration d;

  nb::object operator()(nb::object fn) const {
    nb::object names = nb::dict();
    nb::object wrapper = tv::function("wrapper", Wrapper{d, fn, names},
                                      "(*args: Any, **kwargs: Any) -> Any", kWrapperDoc);
    nb::object own = tv::detail::mark_coroutine_function(wrapper);
    if (PyDict_Update(names.ptr(), own.ptr()) != 0 ||
        PyObject_GenericSetDict(wrapper.ptr(), names.ptr(), nullptr) != 0) {
      tv::throw_error_already_set();
    }
    wrapper.attr("__qualname__") = "with_resilience.<locals>.decorator.<locals>.wrapper";
    wrapper = g(G.wraps)(fn)(wrapper);
    // inspect reads the action's own parameters through the wrapper, as
    // it would through a Python wrapper made with functools.wraps; an
    // action without a readable signature keeps the wrapper's.
    try {
      wrapper.attr("__signature__") = g(G.signature)(fn);
    } catch (nb::python_error& e) {
      if (!tv::error_matches(e, PyExc_Exception)) throw;
    }
    return wrapper;
  }
  int traverse(visitproc visit, void* arg) const { return d.traverse(visit, arg); }
};

nb::object with_resilience(nb::object breaker, nb::object max_attempts, nb::object base_wait,
                           nb::object max_wait, nb::object connector_id, nb::object action) {
  Decoration d;
  d.breaker = breaker;
  d.max_attempts = max_attempts;
  d.base_wait = to_float(base_wait);
  d.max_wait = to_float(max_wait);
  d.connector_id = connector_id;
  nb::dict attrs;
  set_item(attrs, S.k_connector_id, connector_id);
  set_item(attrs, S.k_connector_action, action);
  d.metric_attrs = attrs;

  nb::object decorator = tv::function(
      "decorator", Decorator{std::move(d)},
      "(fn: Callable[..., Awaitable[T]]) -> Callable[..., Coroutine[Any, Any, T]]",
      kDecoratorDoc);
  decorator.attr("__qualname__") = "with_resilience.<locals>.decorator";
  return decorator;
}

// ---------------------------------------------------------------------------
// _AbortRetry

void abort_init(nb::object self, nb::object cause) {
  nb::object text = tv::steal_or_throw(PyObject_Str(cause.ptr()));
  nb::object args = nb::make_tuple(text);
  if (PyObject_SetAttrString(self.ptr(), "args", args.ptr()) < 0) tv::throw_error_already_set();
  tv::set_attr(self, S.cause, cause);
}

constexpr const char* kModuleDoc =
    "Retries of connector actions behind the host's per-tenant circuit breakers.\n\n"
    "with_resilience() wraps an asynchronous connector action in tenacity's retry loop; every "
    "attempt passes through a pybreaker circuit breaker, every error is classed by the host's "
    "ErrorMapper, and retryable errors and breaker refusals are counted on the OpenTelemetry "
    "counters \"connector.retries\" and \"connector.circuit_breaker_rejections\" of the meter "
    "\"runtime\". Records go to the logger \"runtime.resilience\".";

constexpr const char* kWithResilienceDoc =
    "Return a decorator that retries an asynchronous connector action behind a circuit breaker.\n"
    "\n"
    "Every call of the wrapped action runs a new tenacity AsyncRetrying loop of at most\n"
    "`max_attempts` attempts (the first always runs). After the n-th failed attempt it sleeps\n"
    "min(base_wait * 2**(n-1), max_wait) seconds on the calling task only; cancelling the task\n"
    "during a wait or an attempt raises CancelledError at once, without a further attempt. All\n"
    "arguments reach the action unchanged at every attempt; the keyword `trace_id` is logged\n"
    "(\"unknown-trace\" when absent) and passed on too.\n"
    "\n"
    "Breaker: `breaker` is a pybreaker CircuitBreaker (one per tenant), used as it is; a\n"
    "callable without arguments, called at every attempt for the breaker to use; or any other\n"
    "object with pybreaker's `state` and `listeners`. Each attempt reports its failure or\n"
    "success to the breaker's state. While the state is \"open\" attempts are refused with\n"
    "CircuitBreakerError(\"Circuit breaker is open\") and the action is not called. Once a\n"
    "CircuitBreaker's `reset_timeout` has passed since it opened, the next attempt moves it to\n"
    "half-open and runs as the trial: success closes it, failure opens it again with\n"
    "pybreaker's own CircuitBreakerError.\n"
    "\n"
    "Classification (host contract): each Exception of an attempt is passed to\n"
    "ErrorMapper.resolve(exc, connector_id=connector_id) of tolvane_runtime.errors, looked up\n"
    "at each error. The result's `category` is compared by identity with\n"
    "ErrorCategory.RETRYABLE of tolvane_runtime.models; its `code` is logged and counted, and\n"
    "the category's `value` is logged. Retryable errors add 1 to \"connector.retries\"\n"
    "(attributes \"connector.id\", \"connector.action\", \"error_code\") and are retried while\n"
    "attempts remain; the last attempt's retryable error is counted too, and logged as\n"
    "\"Retryable error during execution; will retry\" like the others. Any other category\n"
    "ends the call at once. Every CircuitBreakerError adds 1 to\n"
    "\"connector.circuit_breaker_rejections\" (\"connector.id\", \"connector.action\").\n"
    "BaseExceptions that are not Exceptions (cancellation, exit) pass through untouched.\n"
    "Records go to the logger \"runtime.resilience\" with the trace id, the mapped code and\n"
    "category, the error's class name and its text, in which every http(s) URL is cut to\n"
    "scheme, host, port and path (no user info, query or fragment).\n"
    "\n"
    "Raises (when the wrapped action is awaited): the non-retryable error itself, the last\n"
    "attempt's error itself once the attempts are used up, CircuitBreakerError for a refused\n"
    "attempt or one that trips the breaker, or RuntimeError(\"Exhausted retries without\n"
    "success\") should the loop end without an outcome. Decoration raises TypeError or\n"
    "ValueError when float() cannot convert `base_wait` or `max_wait`.\n"
    "\n"
    "Host guidance: the breaker counts every error of an attempt as a failure, client errors\n"
    "(4xx) included, and the error that trips it reaches the host as CircuitBreakerError, not\n"
    "as the 401 that would make the host refresh its credentials. List such errors in\n"
    "pybreaker's `exclude` (classes, or predicates on the error; pybreaker then counts them\n"
    "as successes):\n"
    "\n"
    "    def is_client_error(exc: BaseException) -> bool:\n"
    "        return (isinstance(exc, httpx.HTTPStatusError)\n"
    "                and 400 <= exc.response.status_code < 500\n"
    "                and exc.response.status_code != 429)\n"
    "\n"
    "    breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=60,\n"
    "                                       exclude=[is_client_error])\n"
    "\n"
    "    @with_resilience(breaker, connector_id=\"slack\", action=\"post_message\")\n"
    "    async def post_message(payload, *, trace_id): ...";

}  // namespace

NB_MODULE(resilience, m) {
  tv::init_module(m);
  init_strings();
  init_globals();
  m.doc() = kModuleDoc;

  nb::module_ typing = nb::module_::import_("typing");
  nb::module_ pybreaker = nb::module_::import_("pybreaker");
  nb::module_ tenacity = nb::module_::import_("tenacity");
  nb::module_ datetime = nb::module_::import_("datetime");

  nb::object logging = nb::module_::import_("logging");
  m.attr("logging") = logging;
  m.attr("wraps") = nb::module_::import_("functools").attr("wraps");
  m.attr("signature") = nb::module_::import_("inspect").attr("signature");
  nb::object metrics = nb::module_::import_("opentelemetry.metrics");
  m.attr("metrics") = metrics;
  m.attr("CircuitBreaker") = pybreaker.attr("CircuitBreaker");
  m.attr("CircuitBreakerError") = pybreaker.attr("CircuitBreakerError");
  for (const char* name : {"AsyncRetrying", "retry_if_exception_type", "stop_after_attempt",
                           "wait_exponential"}) {
    m.attr(name) = tenacity.attr(name);
  }
  m.attr("ErrorMapper") = nb::module_::import_("tolvane_runtime.errors").attr("ErrorMapper");
  m.attr("ErrorCategory") = nb::module_::import_("tolvane_runtime.models").attr("ErrorCategory");
  // pybreaker's clock, for its reset-timeout rule.
  m.attr("_datetime") = datetime.attr("datetime");
  m.attr("_timedelta") = datetime.attr("timedelta");
  m.attr("_UTC") = datetime.attr("UTC");

  m.attr("logger") = logging.attr("getLogger")("runtime.resilience");
  nb::object meter = metrics.attr("get_meter")("runtime");
  m.attr("_meter") = meter;
  m.attr("_retry_counter") = meter.attr("create_counter")(
      "connector.retries", nb::arg("unit") = "1",
      nb::arg("description") =
          "Retryable errors encountered during execution (triggers a retry unless attempts are "
          "exhausted)");
  m.attr("_circuit_breaker_rejections") = meter.attr("create_counter")(
      "connector.circuit_breaker_rejections", nb::arg("unit") = "1",
      nb::arg("description") = "Calls rejected because the tenant circuit breaker was open");
  nb::object type_var = typing.attr("TypeVar")("T");
  type_var.attr("__module__") = m.attr("__name__");
  m.attr("T") = type_var;

  // An absolute http(s) URL: the user info is dropped, host, port and path
  // are kept, and a query or fragment is dropped up to the next whitespace,
  // but for the punctuation that closes it (a quote around the URL, say).
  // The path runs to the query or fragment even across quotes and
  // backslashes: the HTTP client leaves an apostrophe in a path unencoded,
  // and a path cut short there would let the query after it through.
  // The closing punctuation is what follows the last other character before
  // the whitespace, found by one greedy run and one step back per closer:
  // a lazy run that tried every split would take time quadratic in the
  // text after the "?" whenever a long run of closers follows it.
  m.attr("_URL_IN_TEXT") = nb::module_::import_("re").attr("compile")(
      "(?i)(https?://)"
      "(?:[^\\s/?#]*@)?"
      "([^\\s/?#'\"<>`\\\\]*)"
      "((?:(?!https?://)[^\\s?#])*)"
      "(?:[?#](?:\\S*[^\\s)\\]}>'\"`.,;:!])?([)\\]}>'\"`.,;:!]*)(?=\\s|\\Z))?");
  m.attr("_URL_KEPT") = "\\1\\2\\3\\4";

  {
    nb::dict ns;
    ns["__doc__"] = "Wraps a non-retryable exception to escape tenacity's retry loop.";
    ns["__init__"] = tv::method("__init__", &abort_init, "(self, cause: Exception) -> None",
                                "Carry `cause`; its text is the exception's argument.");
    m.attr("_AbortRetry") = tv::make_class("_AbortRetry", nb::make_tuple(nb::handle(PyExc_BaseException)), ns);
  }

  tv::def(m, "with_resilience", &with_resilience,
          "(breaker: Any, max_attempts: int = 3, base_wait: float = 0.5, max_wait: float = 5.0,"
          " connector_id: str = '', action: str = '')"
          " -> Callable[[Callable[..., Awaitable[T]]], Callable[..., Coroutine[Any, Any, T]]]",
          kWithResilienceDoc);
  tv::def(m, "_resolve_breaker", &resolve_breaker, "(breaker: Any) -> Any",
          "The breaker for one attempt: a CircuitBreaker as it is, else the result of calling "
          "a callable without arguments, else the object itself.");
  m.attr("_run_through_breaker") = tv::async_function(
      "_run_through_breaker", &run_through_breaker,
      "(breaker: Any, fn: Callable[..., Awaitable[T]], args: tuple[Any, ...],"
      " kwargs: dict[str, Any], trace_id: str) -> T",
      "One attempt: await fn(*args, **kwargs) through the breaker and return its result.\n\n"
      "Raises CircuitBreakerError(\"Circuit breaker is open\") while the breaker is open "
      "(logged), the breaker's own error when this failure trips it, or the action's error.");
}
