// Coroutines that exercise the core's asynchronous half from the test suite.
// Built only for the tests; never installed.
#include <tv/async.hpp>

#include <nanobind/stl/string.h>

#include <stdexcept>
#include <string>

namespace {

namespace nb = nanobind;

nb::object asyncio() { return nb::module_::import_("asyncio"); }

void note(nb::handle log, nb::handle entry) { log.attr("append")(entry); }

// Writes "released" to the log when the frame lets go of it, whichever way.
class Released {
 public:
  explicit Released(nb::object log) : log_(std::move(log)) {}
  // This can run while an exception is pending, and calling into Python needs a clear error
  // indicator. The pending one is therefore set aside and put back at the end. A failed append is
  // reported as unraisable because a destructor must not throw.
  ~Released() {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethod(log_.ptr(), "append", "s", "released");
    if (r == nullptr) PyErr_WriteUnraisable(log_.ptr());
    Py_XDECREF(r);
    PyErr_SetRaisedException(pending);
  }

 private:
  nb::object log_;
};

// The parameter is taken by value, so the coroutine frame owns a reference to the awaitable for as
// long as it is suspended.
tv::Async<> echo(nb::object awaitable) { co_return co_await awaitable; }

// The awaitable is a temporary: the frame holds only the factory.
tv::Async<> await_call(nb::object factory) { co_return co_await factory(); }

// Stacks depth + 1 frames: a depth of 2 runs through 2, 1 and 0, and only the innermost awaits the
// object. Results and errors travel back through each level.
tv::Async<> nested(int depth, nb::object awaitable) {
  if (depth == 0) co_return co_await awaitable;
  co_return co_await nested(depth - 1, awaitable);
}

tv::Async<long> as_int(nb::object awaitable) {
  nb::object value = co_await awaitable;
  // The conversion happens after the await, so a result that is not an integer fails here, inside
  // the coroutine.
  co_return nb::cast<long>(value);
}

// Awaits strictly one after another: the next item is not started until the previous one has given
// its number. The list is held by value across the suspensions, and an empty one sums to 0.
tv::Async<long> sum_ints(nb::list awaitables) {
  long total = 0;
  for (nb::handle awaitable : awaitables) total += co_await as_int(nb::borrow(awaitable));
  co_return total;
}

tv::Async<void> discard(nb::object awaitable) { co_await awaitable; }

tv::Async<> guarded(nb::object awaitable, nb::object log) {
  // Declared before the try block so that its entry comes last. Success logs started, finished,
  // released; an error logs started, the raised pair, released. Destroying the suspended frame
  // outright logs released without entering the handler.
  Released released(log);
  note(log, nb::str("started"));
  try {
    nb::object result = co_await awaitable;
    note(log, nb::str("finished"));
    co_return result;
  } catch (nb::python_error& e) {
    note(log, nb::make_tuple(nb::str("raised"), e.type()));
    throw;
  }
}

// Handles `exc_type` in C++ and answers `replacement` instead.
tv::Async<> swallow(nb::object awaitable, nb::object exc_type, nb::object replacement) {
  try {
    co_return co_await awaitable;
  } catch (nb::python_error& e) {
    // A bare throw passes on the original exception when the type does not match. A match falls
    // out of the handler to the replacement below.
    if (!tv::error_matches(e, exc_type)) throw;
  }
  co_return replacement;
}

// Turns the outcome around: a Python error becomes the return value, as the exception instance
// itself, and a normal result is dropped in favour of None.
tv::Async<> catch_exception(nb::object awaitable) {
  try {
    co_await awaitable;
  } catch (nb::python_error& e) {
    co_return nb::borrow(e.value());
  }
  co_return nb::none();
}

// The ways C++ code raises a Python error while another one is handled.
tv::Async<> raise_chained(std::string mode, nb::object awaitable) {
  nb::handle value_error = PyExc_ValueError;
  nb::object failure;
  try {
    co_await awaitable;
  } catch (nb::python_error& e) {
    // The first three modes differ in the cause they pass: the caught error, None, or no cause at
    // all. Each still passes the caught error as the last argument.
    if (mode == "cause") tv::raise_from(tv::new_error(value_error, nb::str("wrapped")), e.value(), e.value());
    if (mode == "from_none") tv::raise_from(tv::new_error(value_error, nb::str("replaced")), nb::none(), e.value());
    if (mode == "context") tv::raise_in_handler(tv::new_error(value_error, nb::str("during")), e.value());
    if (mode == "reraise") throw;
    // C++ forbids co_await inside a catch handler, so the error is kept in a local that outlives
    // the handler and can be used across the suspension below.
    failure = nb::borrow(e.value());
  }
  // failure is empty when the awaitable succeeded, so "handling" then ends in the plain error, as
  // does a mode that matches none of the names.
  if (mode == "handling" && failure.is_valid()) {
    // The handled error stays the coroutine's across the suspension.
    tv::Handling handling(failure);
    co_await asyncio().attr("sleep")(0);
    tv::raise(value_error, "after a suspension");
  }
  tv::raise(value_error, "plain");
}

// suspend_first decides whether the exception leaves on the coroutine's first step or after it has
// been resumed once. An unmatched kind returns None.
tv::Async<> cpp_error(std::string kind, bool suspend_first) {
  if (suspend_first) co_await asyncio().attr("sleep")(0);
  if (kind == "runtime") throw std::runtime_error("runtime failure");
  if (kind == "invalid") throw std::invalid_argument("invalid argument");
  if (kind == "nanobind") throw nb::key_error("missing key");
  if (kind == "stop") throw nb::stop_iteration("stopped");
  // An int does not derive from std::exception, so only a catch-all handler can receive it.
  if (kind == "other") throw 42;
  co_return nb::none();
}

tv::Async<> raise_stop_iteration(nb::object awaitable) {
  co_await awaitable;
  // The error must be set first, because python_error takes over whatever the interpreter has
  // pending. StopIteration is also how a coroutine hands back its return value, so this one,
  // carrying 7, resembles a normal result of 7.
  PyErr_SetObject(PyExc_StopIteration, nb::int_(7).ptr());
  throw nb::python_error();
}

// Goes on awaiting after GeneratorExit.
tv::Async<> ignore_exit(nb::object first, nb::object second) {
  try {
    co_await first;
  } catch (nb::python_error& e) {
    // Errors other than GeneratorExit leave here. After GeneratorExit, or after a normal finish
    // whose result is dropped, control goes on to the second await.
    if (!tv::error_matches(e, PyExc_GeneratorExit)) throw;
  }
  co_return co_await second;
}

tv::Async<> within(nb::object manager, nb::object awaitable) {
  // Capturing by reference works because this frame stays suspended, with its parameters alive,
  // until the inner await completes. The result pairs the value given to the body with the awaited
  // result.
  co_return co_await tv::async_with(manager, [&](nb::object value) -> tv::Async<> {
    nb::object result = co_await awaitable;
    co_return nb::make_tuple(value, result);
  });
}

tv::Async<void> within_cpp_error(nb::object manager) {
  // The body suspends once before throwing, so the manager has to be exited for a C++ exception
  // that arrives on a later step, not while the body is being started.
  co_await tv::async_with(manager, [](nb::object) -> tv::Async<void> {
    co_await asyncio().attr("sleep")(0);
    throw std::runtime_error("body failed in C++");
  });
}

tv::Async<> read_var(nb::object var, nb::object awaitable) {
  // The variable is read only after resumption, so the result shows the context in force at that
  // point, not at the call.
  co_await awaitable;
  co_return var.attr("get")();
}

}  // namespace

// Coroutines that take only Python objects are registered directly. Those with C++ parameters go
// through a lambda that converts the arguments first, so a bad argument throws before the
// coroutine frame is created.
NB_MODULE(async_probe, m) {
  tv::init_module(m);
  const char* doc = "A probe of the async core.";
  m.attr("echo") = tv::async_function("echo", &echo, "(awaitable)", doc);
  m.attr("await_call") = tv::async_function("await_call", &await_call, "(factory)", doc);
  m.attr("nested") = tv::async_function(
      "nested",
      [](nb::object depth, nb::object awaitable) {
        return nested(nb::cast<int>(depth), std::move(awaitable));
      },
      "(depth, awaitable)", doc);
  m.attr("sum_ints") = tv::async_function(
      "sum_ints",
      [](nb::object awaitables) { return sum_ints(nb::borrow<nb::list>(awaitables)); },
      "(awaitables)", doc);
  m.attr("discard") = tv::async_function("discard", &discard, "(awaitable)", doc);
  m.attr("guarded") = tv::async_function("guarded", &guarded, "(awaitable, log)", doc);
  m.attr("swallow") =
      tv::async_function("swallow", &swallow, "(awaitable, exc_type, replacement)", doc);
  m.attr("catch_exception") =
      tv::async_function("catch_exception", &catch_exception, "(awaitable)", doc);
  m.attr("raise_chained") = tv::async_function(
      "raise_chained",
      [](nb::object mode, nb::object awaitable) {
        return raise_chained(nb::cast<std::string>(mode), std::move(awaitable));
      },
      "(mode, awaitable)", doc);
  m.attr("cpp_error") = tv::async_function(
      "cpp_error",
      [](nb::object kind, nb::object suspend_first) {
        // The flag is judged by Python truth, so 0, an empty string or None also mean no
        // suspension.
        return cpp_error(nb::cast<std::string>(kind), tv::truthy(suspend_first));
      },
      "(kind, suspend_first)", doc);
  m.attr("raise_stop_iteration") =
      tv::async_function("raise_stop_iteration", &raise_stop_iteration, "(awaitable)", doc);
  m.attr("ignore_exit") = tv::async_function("ignore_exit", &ignore_exit, "(first, second)", doc);
  m.attr("within") = tv::async_function("within", &within, "(manager, awaitable)", doc);
  m.attr("within_cpp_error") =
      tv::async_function("within_cpp_error", &within_cpp_error, "(manager)", doc);
  m.attr("read_var") = tv::async_function("read_var", &read_var, "(var, awaitable)", doc);

  // A decorator whose results are async callables: state lives in the
  // lambda's captures.
  tv::def(
      m, "awaiting",
      [](nb::object fn) {
        // A lambda coroutine reaches its captures through the closure object, not through its own
        // frame. The closure holding fn must therefore outlive each coroutine it starts.
        return tv::async_function(
            "wrapper",
            [fn](nb::object args, nb::object kwargs) -> tv::Async<> {
              // The call's arguments arrive as one tuple and one dict, and are spread out again so
              // that fn sees them as the caller wrote them.
              co_return co_await fn(*nb::borrow<nb::tuple>(args), **nb::borrow<nb::dict>(kwargs));
            },
            "(*args, **kwargs)", "Await fn(*args, **kwargs).");
      },
      "(fn)", doc);

  nb::dict ns;
  ns["__init__"] = tv::method(
      "__init__", [](nb::handle self, nb::object label) { self.attr("label") = label; },
      "(self, label)", doc);
  ns["fetch"] = tv::async_method(
      "fetch",
      [](nb::object self, nb::object awaitable) -> tv::Async<> {
        // self is held by value, so the instance survives the suspension. Its label is read
        // afterwards, so a change made while waiting shows in the result.
        nb::object result = co_await awaitable;
        co_return nb::make_tuple(self.attr("label"), result);
      },
      "(self, awaitable)", doc);
  nb::handle object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
  m.attr("Probe") = tv::make_class("Probe", nb::make_tuple(object_type), ns);

  // Signatures with every kind of parameter, for the binding tests: each
  // returns what it was bound to.
  tv::def(
      m, "bind_all",
      [](nb::handle a, nb::handle b, nb::handle c, nb::handle args, nb::handle d, nb::handle e,
         nb::handle kw) { return nb::make_tuple(a, b, c, args, d, e, kw); },
      "(a, b=1, /, c=2, *args, d, e=5, **kw)", doc);
  tv::def(
      m, "bind_plain",
      [](nb::handle a, nb::handle b, nb::handle c) { return nb::make_tuple(a, b, c); },
      "(a, /, b, *, c)", doc);
  tv::def(
      m, "bind_defaults",
      [](nb::handle a, nb::handle b, nb::handle c) { return nb::make_tuple(a, b, c); },
      "(a, b='x', c=-1.5)", doc);
  // Any signature text in front of a Python callable, which receives the
  // bound slots positionally: for differential tests of binding and parsing.
  tv::def(
      m, "declare",
      [](nb::object callable, nb::object name, nb::object signature) {
        // The converted strings are temporaries, so both character pointers are valid only until
        // this statement ends.
        return tv::wrap_callable(callable, nb::cast<std::string>(name).c_str(),
                                 nb::cast<std::string>(signature).c_str(), "Declared for a test.");
      },
      "(callable, name, signature)", doc);
  // Reads the core's count on each call, so a test can compare it before and after running
  // coroutines.
  tv::def(m, "live_frames", [] { return tv::detail::live_frames(); }, "()", doc);
  tv::def(
      m, "unnamed",
      [](nb::object awaitable) { return tv::to_coroutine(echo(std::move(awaitable))); },
      "(awaitable)", doc);
}
