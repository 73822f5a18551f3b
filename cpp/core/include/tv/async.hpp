// Asynchronous half of the core: C++20 coroutines that Python awaits.
//
// A function returning tv::Async<T> is a C++ coroutine. Handed to Python
// (through tv::async_function, tv::async_method or tv::to_coroutine) it is a
// coroutine object that asyncio takes wherever an `async def` coroutine goes.
// Inside it, `co_await` behaves like `yield from`:
//
//   co_await <Python awaitable>   drives the awaitable's __await__ iterator:
//                                 whatever it yields goes to the event loop
//                                 untouched, sent values come back, its result
//                                 is the value (an nb::object), and its
//                                 exception arrives as nb::python_error.
//   co_await <tv::Async<U>>       runs the C++ coroutine directly (no Python
//                                 object in between) and yields its U.
//
// Nothing runs before the first send. throw() (cancellation) goes to the
// innermost Python awaitable first and reaches C++ only if that awaitable
// lets it through; close() throws GeneratorExit the same way. An exception
// that leaves the outermost frame becomes the Python exception: a
// nb::python_error as the very exception object (cause and context kept),
// other C++ exceptions through nanobind's translators (RuntimeError for
// unknown ones).
//
// Rules for coroutine code:
// - Parameters must own their values: nb::object (never nb::handle),
//   values (never references, pointers or string views). The frame outlives
//   the call that created it. The helpers below check this at compile time.
// - C++ forbids co_await inside a catch block. Keep the error, leave the
//   handler, then await; open a tv::Handling scope over that code so that
//   Python sees the error as the one being handled (see below).
// - GCC 12 destroys twice the captures of a lambda (the members of any
//   aggregate) created inside a co_await expression that ends in an
//   exception. Never write a lambda that captures by value inside a
//   co_await expression: name it first, or capture by reference.
// - The cycle collector sees what a coroutine awaits (and temporaries
//   awaited directly), not the frame's locals: a reference cycle through a
//   local lives until the coroutine ends (returns, is closed or cancelled).
// - Errors raised with tv::raise / PyErr_SetObject chain __context__ to the
//   exception being handled in Python terms: the caller's, or the one of an
//   open tv::Handling scope. Inside a C++ handler use tv::raise_in_handler /
//   tv::raise_from, or open a tv::Handling scope first.
//
// Example:
//
//   tv::Async<> fetch(nb::object client_factory, nb::object url) {
//     co_return co_await tv::async_with(
//         client_factory(), [&](nb::object client) -> tv::Async<> {
//           co_return co_await client.attr("get")(url);
//         });
//   }
//   m.attr("fetch") = tv::async_function("fetch", &fetch,
//                                        "(client_factory: Callable[[], Any], url: str) -> Any",
//                                        "Fetch `url` with a client from `client_factory`.");
#pragma once

#include <tv/core.hpp>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tv {

template <typename T = nb::object>
class Async;

// Hands a C++ coroutine to Python as a coroutine object (for asyncio's
// create_task, gather, wait_for ... or to return it). `names` is a str that
// names it, or nothing.
template <typename T>
nb::object to_coroutine(Async<T>&& coroutine, nb::handle names = nb::handle());

namespace detail {

struct Driver;
struct PromiseBase;

template <typename T>
struct Promise;

// Awaits one Python awaitable for a C++ frame, as `yield from` would.
class PyAwait {
 public:
  // Steals the reference to `awaitable`.
  PyAwait(Driver* driver, PyObject* awaitable) noexcept;
  ~PyAwait();
  PyAwait(const PyAwait&) = delete;
  PyAwait& operator=(const PyAwait&) = delete;

  // Takes the first step at once: an awaitable that finishes without
  // yielding costs no suspension.
  bool await_ready();
  void await_suspend(std::coroutine_handle<> frame) noexcept;
  nb::object await_resume();

 private:
  friend struct Driver;
  friend struct DriverAccess;
  Driver* driver_;
  PyObject* awaitable_;
  PyObject* iter_ = nullptr;
  PyObject* result_ = nullptr;
  PyObject* error_ = nullptr;
};

// Runs another C++ coroutine inside the awaiting one and owns its frame.
template <typename U>
class AsyncAwait {
 public:
  AsyncAwait(Driver* driver, std::coroutine_handle<Promise<U>> inner) noexcept
      : driver_(driver), inner_(inner) {}
  ~AsyncAwait() {
    if (inner_) inner_.destroy();
  }
  AsyncAwait(const AsyncAwait&) = delete;
  AsyncAwait& operator=(const AsyncAwait&) = delete;

  // A moved-from tv::Async has no frame: awaiting it is an error, not a crash.
  bool await_ready() const noexcept { return !inner_; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> outer) noexcept {
    inner_.promise().driver = driver_;
    inner_.promise().continuation = outer;
    return inner_;
  }
  U await_resume() {
    if (!inner_) {
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      throw nb::python_error();
    }
    return inner_.promise().take();
  }

 private:
  Driver* driver_;
  std::coroutine_handle<Promise<U>> inner_;
};

template <typename T>
struct is_async : std::false_type {};
template <typename T>
struct is_async<Async<T>> : std::true_type {
  using value_type = T;
};

// State that every frame of the core carries.
struct PromiseBase {
  // The Python coroutine object that drives the chain this frame is part of.
  Driver* driver = nullptr;
  // The C++ frame that awaits this one; resumed when this one ends.
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  // Converts the finished frame's result for Python: a new reference, or
  // nullptr with the Python error set.
  PyObject* (*result_to_python)(PromiseBase*) = nullptr;

  PromiseBase() noexcept;
  ~PromiseBase();

  // Frames come from a small free list: every await of a C++ coroutine from
  // Python allocates one. Frames live and die with the GIL held.
  static void* operator new(std::size_t size);
  static void operator delete(void* frame, std::size_t size) noexcept;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;

  std::suspend_always initial_suspend() const noexcept { return {}; }

  struct FinalAwait {
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> frame) const noexcept {
      std::coroutine_handle<> next = frame.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwait final_suspend() const noexcept { return {}; }

  void unhandled_exception() noexcept { error = std::current_exception(); }

  // co_await on Python objects (and on accessors such as obj.attr("x")).
  //
  // A temporary is taken over, so that the frame keeps no reference of its
  // own to it while suspended: the cycle collector sees the awaited object
  // through the coroutine object, never one held out of its sight.
  PyAwait await_transform(nb::handle awaitable) const noexcept {
    return PyAwait(driver, Py_XNewRef(awaitable.ptr()));
  }
  PyAwait await_transform(nb::object&& awaitable) const noexcept {
    return PyAwait(driver, awaitable.release().ptr());
  }
  template <typename A>
    requires(!std::is_base_of_v<nb::handle, std::decay_t<A>> &&
             !is_async<std::decay_t<A>>::value && std::is_convertible_v<A &&, nb::object>)
  PyAwait await_transform(A&& awaitable) const {
    return PyAwait(driver, nb::object(std::forward<A>(awaitable)).release().ptr());
  }
  // co_await on C++ coroutines; they run in this chain, driven by the same
  // Python coroutine object.
  template <typename U>
  AsyncAwait<U> await_transform(Async<U>&& inner) const noexcept;
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Promise() noexcept { result_to_python = &convert; }
  Async<T> get_return_object() noexcept;

  template <typename V>
    requires std::is_constructible_v<T, V &&>
  void return_value(V&& v) {
    value.emplace(std::forward<V>(v));
  }

  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  static PyObject* convert(PromiseBase* base) {
    auto* self = static_cast<Promise*>(base);
    try {
      return nb::cast(std::move(*self->value)).release().ptr();
    } catch (nb::python_error& e) {
      e.restore();
    } catch (...) {
      PyErr_SetString(PyExc_TypeError, "unable to convert the coroutine's result to Python");
    }
    return nullptr;
  }
};

template <>
struct Promise<nb::object> : PromiseBase {
  nb::object value;

  Promise() noexcept { result_to_python = &convert; }
  Async<nb::object> get_return_object() noexcept;

  // Any Python object, accessor or C++ value that nanobind converts.
  template <typename V>
  void return_value(V&& v) {
    if constexpr (std::is_base_of_v<nb::object, std::decay_t<V>> &&
                  std::is_rvalue_reference_v<V&&>) {
      value = std::move(v);
    } else if constexpr (std::is_base_of_v<nb::handle, std::decay_t<V>>) {
      value = nb::borrow(v);
    } else if constexpr (std::is_convertible_v<V &&, nb::object>) {
      value = nb::object(std::forward<V>(v));
    } else {
      value = nb::cast(std::forward<V>(v));
    }
  }

  nb::object take() {
    if (error) std::rethrow_exception(error);
    return value.is_valid() ? std::move(value) : nb::none();
  }

  static PyObject* convert(PromiseBase* base) {
    auto& value = static_cast<Promise*>(base)->value;
    return value.is_valid() ? value.release().ptr() : Py_NewRef(Py_None);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Promise() noexcept { result_to_python = &convert; }
  Async<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
  static PyObject* convert(PromiseBase*) { return Py_NewRef(Py_None); }
};

// Wraps a frame that has not started in a new Python coroutine object, which
// owns it from then on. `names` is a str or a function's __dict__ (its
// __name__ and __qualname__ name the coroutine), or null.
nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise, nb::handle names);

// Live C++ coroutine frames of this module (for the test suite's leak checks).
std::size_t live_frames() noexcept;

// `__aenter__` and `__aexit__` bound to `manager`, looked up on its type as
// `async with` does.
std::pair<nb::object, nb::object> async_context_methods(nb::handle manager);

// inspect.markcoroutinefunction(fn), and the wrapper's __dict__ for names.
nb::object mark_coroutine_function(nb::handle fn);

}  // namespace detail

// The result of a C++ coroutine of the core: owns the frame until it is
// awaited by another such coroutine or handed to Python.
template <typename T>
class [[nodiscard]] Async {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Async(Async&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
  Async& operator=(Async&& other) noexcept {
    if (this != &other) {
      if (frame_) frame_.destroy();
      frame_ = std::exchange(other.frame_, {});
    }
    return *this;
  }
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;
  ~Async() {
    if (frame_) frame_.destroy();
  }

 private:
  friend struct detail::Promise<T>;
  friend struct detail::PromiseBase;
  template <typename U>
  friend nb::object to_coroutine(Async<U>&& coroutine, nb::handle names);

  explicit Async(std::coroutine_handle<promise_type> frame) noexcept : frame_(frame) {}
  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(frame_, {}); }

  std::coroutine_handle<promise_type> frame_;
};

namespace detail {

template <typename T>
Async<T> Promise<T>::get_return_object() noexcept {
  return Async<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Async<nb::object> Promise<nb::object>::get_return_object() noexcept {
  return Async<nb::object>(std::coroutine_handle<Promise<nb::object>>::from_promise(*this));
}
inline Async<void> Promise<void>::get_return_object() noexcept {
  return Async<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <typename U>
AsyncAwait<U> PromiseBase::await_transform(Async<U>&& inner) const noexcept {
  return AsyncAwait<U>(driver, inner.release());
}

}  // namespace detail

template <typename T>
nb::object to_coroutine(Async<T>&& coroutine, nb::handle names) {
  auto frame = coroutine.release();
  return detail::make_coroutine(frame, &frame.promise(), names);
}

// While in scope, Python sees `exc` as the exception being handled (what
// sys.exception() returns, what a raised error gets as __context__, what
// logging.exception() reports), exactly like the body of an `except` clause.
// In a coroutine the scope may span co_await: the state belongs to the
// coroutine and comes back with it after every suspension.
class Handling {
 public:
  explicit Handling(nb::handle exc);
  ~Handling();
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  _PyErr_StackItem* item_;
  PyObject* saved_;
};

namespace detail {

// A parameter that keeps its value alive for as long as the frame lives.
template <typename A>
inline constexpr bool owning_parameter_v =
    !std::is_reference_v<A> && !std::is_pointer_v<A> && !std::is_same_v<A, nb::handle> &&
    !std::is_same_v<A, std::string_view>;

// Keeps a stateful callable (a lambda with captures) in the frame: the
// captures must outlive the call that created the coroutine.
template <typename R, typename F, typename... A>
R invoke_owned(F f, A... args) {
  if constexpr (std::is_void_v<typename is_async<R>::value_type>) {
    co_await f(std::move(args)...);
  } else {
    co_return co_await f(std::move(args)...);
  }
}

template <typename Func, typename... A>
nb::object async_callable(const char* name, Func&& f, type_list<A...>, const char* signature,
                          const char* doc) {
  using F = std::decay_t<Func>;
  using R = typename callable_traits<F>::result;
  static_assert(is_async<R>::value, "an async callable must return tv::Async<T>");
  static_assert((owning_parameter_v<A> && ...),
                "coroutine parameters must own their values: take nb::object, not nb::handle, "
                "and values, not references, pointers or string views");
  nb::object names = nb::dict();
  nb::object wrapper;
  if constexpr (std::is_empty_v<F> || std::is_pointer_v<F>) {
    wrapper = function(
        name,
        [fn = F(std::forward<Func>(f)), names](A... a) -> nb::object {
          return to_coroutine(fn(std::move(a)...), names);
        },
        signature, doc);
  } else {
    wrapper = function(
        name,
        [fn = F(std::forward<Func>(f)), names](A... a) -> nb::object {
          return to_coroutine(invoke_owned<R, F, A...>(fn, std::move(a)...), names);
        },
        signature, doc);
  }
  // The coroutines read their names from the wrapper's own __dict__, so a
  // class or functools.wraps that renames the wrapper renames them too.
  nb::object own = mark_coroutine_function(wrapper);
  if (PyDict_Update(names.ptr(), own.ptr()) != 0 ||
      PyObject_GenericSetDict(wrapper.ptr(), names.ptr(), nullptr) != 0) {
    throw_error_already_set();
  }
  return wrapper;
}

}  // namespace detail

// An `async def` function with a C++ body: `f` returns tv::Async<T>; the
// result is a declared function (see tv::function: signature, docstring,
// Python's binding) for which inspect.iscoroutinefunction() is true. Its
// parameters are nb::object, one per parameter of the signature.
template <typename Func>
nb::object async_function(const char* name, Func&& f, const char* signature, const char* doc) {
  using F = std::decay_t<Func>;
  return detail::async_callable(name, std::forward<Func>(f),
                                typename detail::callable_traits<F>::args{}, signature, doc);
}

// The same for a method: `self` is the signature's first parameter.
template <typename Func>
nb::object async_method(const char* name, Func&& f, const char* signature, const char* doc) {
  return async_function(name, std::forward<Func>(f), signature, doc);
}

namespace detail {

template <typename T, typename Body>
Async<T> async_with_impl(nb::object manager, Body body) {
  auto [aenter, aexit] = async_context_methods(manager);
  nb::object value = co_await aenter();
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  nb::object failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await body(std::move(value));
      result.emplace(true);
    } else {
      result.emplace(co_await body(std::move(value)));
    }
  } catch (nb::python_error& e) {
    failure = nb::borrow(e.value());
  } catch (...) {
    failure = python_exception_from_current();
  }
  if (failure.is_valid()) {
    bool suppress;
    {
      // __aexit__ runs as in the `except` clause of the statement.
      Handling handling(failure);
      nb::object traceback = nb::steal(PyException_GetTraceback(failure.ptr()));
      if (!traceback.is_valid()) traceback = nb::none();
      nb::object answer = co_await aexit(failure.type(), failure, traceback);
      int truth = PyObject_IsTrue(answer.ptr());
      if (truth < 0) throw_error_already_set();
      suppress = truth != 0;
    }
    if (!suppress) {
      PyErr_SetRaisedException(failure.release().ptr());
      throw nb::python_error();
    }
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else if constexpr (std::is_same_v<T, nb::object>) {
      co_return nb::none();
    } else {
      co_return T{};
    }
  }
  co_await aexit(nb::none(), nb::none(), nb::none());
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*result);
  }
}

}  // namespace detail

// `async with manager as value: <body>` — `body(value)` returns the
// tv::Async<T> to run inside; the statement's result is its T. __aexit__ sees
// every exception of the body (cancellation and GeneratorExit included, and
// C++ exceptions as their Python translation); a true answer suppresses it
// (T is then None, or T{}). Write the body as a lambda that captures by
// reference: it runs in place, within the awaiting frame.
//
//   nb::object response = co_await tv::async_with(
//       client_factory(), [&](nb::object client) -> tv::Async<> {
//         co_return co_await client.attr("get")(url);
//       });
template <typename Body>
auto async_with(nb::object manager, Body body) {
  using R = std::invoke_result_t<Body&, nb::object>;
  static_assert(detail::is_async<R>::value, "the body of async_with must return tv::Async<T>");
  static_assert(std::is_trivially_destructible_v<Body>,
                "capture by reference in the body of async_with ([&]): GCC 12 destroys by-value "
                "captures twice when the co_await around it ends in an exception");
  return detail::async_with_impl<typename detail::is_async<R>::value_type>(std::move(manager),
                                                                           std::move(body));
}

// `try: <body> finally: await owner.<method>()` for a C++ coroutine: runs
// `body` to its end and then awaits the closing call, whether the body
// returned or raised. As in a `finally` clause, the body's error is the
// exception being handled while the closing call runs, and an error of the
// closing call itself replaces it (the body's error becomes its context).
// C++ forbids co_await in a handler, so the error is kept and the handler
// left before the closing call is awaited.
inline Async<> finally_await(Async<> body, nb::object owner, nb::object method) {
  nb::object result;
  nb::object failure;
  try {
    result = co_await std::move(body);
  } catch (nb::python_error& e) {
    failure = nb::borrow(e.value());
  } catch (...) {
    failure = detail::python_exception_from_current();
  }
  if (failure.is_valid()) {
    {
      Handling handling(failure);
      nb::object closing = steal_or_throw(PyObject_CallMethodNoArgs(owner.ptr(), method.ptr()));
      co_await std::move(closing);
    }
    PyErr_SetRaisedException(failure.release().ptr());
    throw nb::python_error();
  }
  nb::object closing = steal_or_throw(PyObject_CallMethodNoArgs(owner.ptr(), method.ptr()));
  co_await std::move(closing);
  co_return result;
}

}  // namespace tv
