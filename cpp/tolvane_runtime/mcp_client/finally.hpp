// `try: ... finally: await owner.close()` for the C++ coroutines of the MCP
// client modules. Header-only: each module compiles its own copy.
#pragma once

#include <tv/async.hpp>

#include <utility>

namespace tv::mcp_client {

// Runs `body` to its end and then awaits `owner.<method>()`, whether the body
// returned or raised. As in a `finally` clause, the body's error is the
// exception being handled while the closing call runs, and an error of the
// closing call itself replaces it (the body's error becomes its context).
// C++ forbids co_await in a handler, so the error is kept and the handler
// left before the closing call is awaited.
inline tv::Async<> finally_await(tv::Async<> body, nb::object owner, nb::object method) {
  nb::object result;
  nb::object failure;
  try {
    result = co_await std::move(body);
  } catch (nb::python_error& e) {
    failure = nb::borrow(e.value());
  } catch (...) {
    failure = tv::detail::python_exception_from_current();
  }
  if (failure.is_valid()) {
    {
      tv::Handling handling(failure);
      nb::object closing = tv::steal_or_throw(PyObject_CallMethodNoArgs(owner.ptr(), method.ptr()));
      co_await std::move(closing);
    }
    PyErr_SetRaisedException(failure.release().ptr());
    throw nb::python_error();
  }
  nb::object closing = tv::steal_or_throw(PyObject_CallMethodNoArgs(owner.ptr(), method.ptr()));
  co_await std::move(closing);
  co_return result;
}

}  // namespace tv::mcp_client
