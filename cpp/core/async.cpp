#include <tv/async.hpp>

#include <new>

namespace tv {

namespace detail {

void init_async(nb::module_& m);

// The per-object state of a Python coroutine that drives a chain of C++
// frames. The chain is suspended at most at one place: the innermost frame,
// waiting on a Python awaitable.
struct Driver {
  // The innermost frame, to resume once its awaitable has finished.
  std::coroutine_handle<> resume_point;
  // Where that frame waits; its iterator is the delegate of `yield from`.
  PyAwait* waiting = nullptr;
  // What the awaitable yielded during the current step, handed to the caller.
  PyObject* yielded = nullptr;
  // The coroutine's own "exception being handled", stacked on the thread's
  // while the coroutine runs, as for a Python coroutine.
  _PyErr_StackItem exc_state{nullptr, nullptr};
};

// The parts of PyAwait that only the driver touches.
struct DriverAccess {
  static PyObject* iter(PyAwait* w) { return w->iter_; }
  static void finish(PyAwait* w, PyObject* result, PyObject* error) {
    w->result_ = result;
    w->error_ = error;
    Py_CLEAR(w->iter_);
  }
};

namespace {

std::size_t g_live_frames = 0;
PyTypeObject* g_coroutine_type = nullptr;
// A bound function that rethrows g_translating: calling it is the way into
// nanobind's exception translators (those other code registered included).
PyObject* g_rethrow = nullptr;
std::exception_ptr g_translating;

enum class State : unsigned char { created, suspended, running, done };

struct CoroObject {
  PyObject_HEAD
  Driver driver;
  std::coroutine_handle<> frame;  // the outermost frame, owned
  PromiseBase* promise;
  PyObject* names;  // a str, or the async function's __dict__, or null
  PyObject* weakrefs;
  State state;
};

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

PyObject* str_throw() {
  static PyObject* s = intern("throw");
  return s;
}
PyObject* str_close() {
  static PyObject* s = intern("close");
  return s;
}
PyObject* str_name() {
  static PyObject* s = intern("__name__");
  return s;
}
PyObject* str_qualname() {
  static PyObject* s = intern("__qualname__");
  return s;
}

// ---------------------------------------------------------------------------
// Exceptions

// The Python exception object for a C++ exception (a new reference).
PyObject* exception_object(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (nb::python_error& e) {
    return Py_NewRef(e.value().ptr());
  } catch (const std::exception&) {
    g_translating = p;
    PyObject* r = PyObject_CallNoArgs(g_rethrow);
    g_translating = nullptr;
    if (r != nullptr) {
      Py_DECREF(r);
      PyErr_SetString(PyExc_SystemError, "C++ exception lost in translation");
    }
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return PyErr_GetRaisedException();
}

// What leaves the coroutine for an exception of its outermost frame.
PyObject* escaping_exception(const std::exception_ptr& p) {
  PyObject* exc = exception_object(p);
  if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) return exc;
  // A coroutine cannot raise StopIteration: its caller would take it for
  // the coroutine's return.
  PyObject* wrapped = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
  if (wrapped == nullptr) {
    Py_DECREF(exc);
    return PyErr_GetRaisedException();
  }
  PyException_SetCause(wrapped, Py_NewRef(exc));
  PyException_SetContext(wrapped, exc);
  return wrapped;
}

// ---------------------------------------------------------------------------
// Awaitables

bool is_iterable_coroutine(PyObject* o) {
  if (!PyGen_CheckExact(o)) return false;
  PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
  bool flagged = (code->co_flags & CO_ITERABLE_COROUTINE) != 0;
  Py_DECREF(code);
  return flagged;
}

PyObject* coro_await(PyObject* self) {
  if (as_coro(self)->state == State::suspended) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return Py_NewRef(self);
}

// The iterator that `await o` drives (a new reference), with the
// interpreter's errors for what cannot be awaited.
PyObject* awaitable_iter(PyObject* o) {
  if (Py_TYPE(o) == g_coroutine_type) return coro_await(o);
  if (PyCoro_CheckExact(o) || is_iterable_coroutine(o)) return Py_NewRef(o);
  PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
  if (am == nullptr || am->am_await == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(o)->tp_name);
    return nullptr;
  }
  PyObject* it = am->am_await(o);
  if (it == nullptr) return nullptr;
  if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
  } else if (!PyIter_Check(it)) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(it)->tp_name);
  } else {
    return it;
  }
  Py_DECREF(it);
  return nullptr;
}

// Closes the delegate on GeneratorExit, as `yield from` does.
int close_iter(PyObject* it) {
  PyObject* meth = nullptr;
  if (_PyObject_LookupAttr(it, str_close(), &meth) < 0) PyErr_WriteUnraisable(it);
  if (meth == nullptr) return 0;
  PyObject* r = PyObject_CallNoArgs(meth);
  Py_DECREF(meth);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

// ---------------------------------------------------------------------------
// Driving the frames

// The coroutine's exception state sits on top of the thread's while it runs.
class Entered {
 public:
  explicit Entered(CoroObject* c) : ts_(PyThreadState_Get()), item_(&c->driver.exc_state) {
    item_->previous_item = ts_->exc_info;
    ts_->exc_info = item_;
    c->state = State::running;
  }
  ~Entered() {
    ts_->exc_info = item_->previous_item;
    item_->previous_item = nullptr;
  }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;

 private:
  PyThreadState* ts_;
  _PyErr_StackItem* item_;
};

// `error_may_be_set`: the caller may hold a pending Python error, which the
// destructors of the frame's locals (Python code may run there) must not see.
void destroy_frame(CoroObject* c, bool error_may_be_set = true) noexcept {
  std::coroutine_handle<> frame = std::exchange(c->frame, {});
  c->promise = nullptr;
  c->driver.waiting = nullptr;
  c->driver.resume_point = {};
  Py_CLEAR(c->driver.yielded);
  if (!frame) return;
  if (!error_may_be_set) {
    frame.destroy();
    return;
  }
  PyObject* pending = PyErr_GetRaisedException();
  frame.destroy();
  PyErr_SetRaisedException(pending);
}

// Hands the awaitable's outcome to the waiting frame and runs the chain
// until it waits again or ends. `result` is a new reference, or null with
// the error to throw into the frame set.
void resume_with(CoroObject* c, PyObject* result) {
  PyObject* error = result == nullptr ? PyErr_GetRaisedException() : nullptr;
  PyAwait* w = std::exchange(c->driver.waiting, nullptr);
  DriverAccess::finish(w, result, error);
  std::exchange(c->driver.resume_point, {}).resume();
}

// Reports where the chain stands after it ran: suspended with a value for
// the caller, or ended with the outermost frame's result or exception.
PySendResult settle(CoroObject* c, PyObject** out) {
  if (c->driver.yielded != nullptr) {
    *out = std::exchange(c->driver.yielded, nullptr);
    c->state = State::suspended;
    return PYGEN_NEXT;
  }
  c->state = State::done;
  PyObject* result = nullptr;
  PyObject* exc = nullptr;
  if (!c->frame.done()) {
    PyErr_SetString(PyExc_SystemError, "C++ coroutine suspended outside an await");
    exc = PyErr_GetRaisedException();
  } else if (c->promise->error) {
    exc = escaping_exception(std::exchange(c->promise->error, nullptr));
  } else {
    result = c->promise->result_to_python(c->promise);
    if (result == nullptr) exc = PyErr_GetRaisedException();
  }
  destroy_frame(c, false);
  if (exc != nullptr) {
    PyErr_SetRaisedException(exc);
    return PYGEN_ERROR;
  }
  *out = result;
  return PYGEN_RETURN;
}

PySendResult coro_send(CoroObject* c, PyObject* arg, PyObject** out) {
  switch (c->state) {
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::done:
      PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
      return PYGEN_ERROR;
    case State::created:
      if (arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
      }
      {
        Entered entered(c);
        std::exchange(c->driver.resume_point, {}).resume();
      }
      return settle(c, out);
    case State::suspended:
      break;
  }
  {
    Entered entered(c);
    PyObject* value = nullptr;
    PySendResult r = PyIter_Send(DriverAccess::iter(c->driver.waiting), arg, &value);
    if (r == PYGEN_NEXT) {
      c->state = State::suspended;
      *out = value;
      return PYGEN_NEXT;
    }
    resume_with(c, r == PYGEN_RETURN ? value : nullptr);
  }
  return settle(c, out);
}

// `exc` is a borrowed exception instance.
PySendResult coro_throw(CoroObject* c, PyObject* exc, PyObject** out) {
  switch (c->state) {
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return PYGEN_ERROR;
    case State::created:
      // Raised where the body would begin: none of it runs.
      destroy_frame(c);
      c->state = State::done;
      PyErr_SetRaisedException(Py_NewRef(exc));
      return PYGEN_ERROR;
    case State::done:
      PyErr_SetRaisedException(Py_NewRef(exc));
      return PYGEN_ERROR;
    case State::suspended:
      break;
  }
  {
    Entered entered(c);
    PyObject* it = DriverAccess::iter(c->driver.waiting);
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
      // The delegate is closed first; an error of its close() replaces
      // GeneratorExit.
      if (close_iter(it) == 0) PyErr_SetRaisedException(Py_NewRef(exc));
      resume_with(c, nullptr);
    } else {
      PyObject* meth = nullptr;
      if (_PyObject_LookupAttr(it, str_throw(), &meth) < 0) {
        c->state = State::suspended;
        return PYGEN_ERROR;
      }
      if (meth == nullptr) {
        PyErr_SetRaisedException(Py_NewRef(exc));
        resume_with(c, nullptr);
      } else {
        PyObject* yielded = PyObject_CallOneArg(meth, exc);
        Py_DECREF(meth);
        if (yielded != nullptr) {
          // The delegate handled it and goes on.
          c->state = State::suspended;
          *out = yielded;
          return PYGEN_NEXT;
        }
        PyObject* value = nullptr;
        if (_PyGen_FetchStopIterationValue(&value) == 0) {
          resume_with(c, value);
        } else {
          resume_with(c, nullptr);
        }
      }
    }
  }
  return settle(c, out);
}

PyObject* coro_close(CoroObject* c) {
  switch (c->state) {
    case State::created:
      destroy_frame(c);
      c->state = State::done;
      Py_RETURN_NONE;
    case State::done:
      Py_RETURN_NONE;
    case State::running:
      PyErr_SetString(PyExc_ValueError, "coroutine already executing");
      return nullptr;
    case State::suspended:
      break;
  }
  PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (exc == nullptr) return nullptr;
  PyObject* out = nullptr;
  PySendResult r = coro_throw(c, exc, &out);
  Py_DECREF(exc);
  if (r == PYGEN_NEXT) {
    Py_DECREF(out);
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (r == PYGEN_RETURN) {
    Py_DECREF(out);
    Py_RETURN_NONE;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The Python type

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
  return coro_send(as_coro(self), arg, out);
}

// The StopIteration that hands a result to an awaiting frame. The frame
// takes the value out and drops the exception at once, so instances of a
// subclass of our own go back to a short free list when dropped instead of
// being freed: every result of an await would otherwise cost an allocation
// and a release of a garbage-collected object. Only `next()` on one of our
// coroutines can see the subclass; it passes every `except StopIteration`.
PyTypeObject* g_stop_type = nullptr;
constexpr std::size_t kStopsKept = 16;
PyObject* g_free_stops[kStopsKept];
std::size_t g_free_stop_count = 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycleStops = false;
#else
constexpr bool kRecycleStops = true;
#endif

void stop_dealloc(PyObject* self) {
  auto* s = reinterpret_cast<PyStopIterationObject*>(self);
  PyObject_GC_UnTrack(self);
  Py_CLEAR(s->value);
  Py_CLEAR(s->dict);
  Py_CLEAR(s->args);
  Py_CLEAR(s->notes);
  Py_CLEAR(s->traceback);
  Py_CLEAR(s->cause);
  Py_CLEAR(s->context);
  s->suppress_context = 0;
  if (kRecycleStops && g_free_stop_count < kStopsKept) {
    g_free_stops[g_free_stop_count++] = self;
    return;
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyType_Slot stop_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stop_dealloc)},
    {Py_tp_traverse, nullptr},  // StopIteration's, filled in at start-up
    {Py_tp_clear, nullptr},
    {0, nullptr},
};

PyType_Spec stop_spec = {
    "builtins.StopIteration",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    stop_slots,
};

// StopIteration(value) as calling the class builds it (args and value),
// minus the generic call machinery.
PyObject* new_stop_iteration(PyObject* value) {
  PyObject* args = PyTuple_Pack(1, value);
  if (args == nullptr) return nullptr;
  PyObject* stop;
  if (g_free_stop_count > 0) {
    stop = g_free_stops[--g_free_stop_count];
    Py_SET_REFCNT(stop, 1);
    reinterpret_cast<PyBaseExceptionObject*>(stop)->args = args;
    PyObject_GC_Track(stop);
  } else {
    stop = g_stop_type->tp_new(g_stop_type, args, nullptr);
    Py_DECREF(args);
    if (stop == nullptr) return nullptr;
  }
  reinterpret_cast<PyStopIterationObject*>(stop)->value = Py_NewRef(value);
  return stop;
}

PyObject* coro_iternext(PyObject* self) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(as_coro(self), Py_None, &out);
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    // A bare NULL already means "returned None" to the interpreter. Any
    // other result travels in a StopIteration, which the awaiting frame
    // takes apart at once: it is set directly, without the context
    // chaining of PyErr_SetObject.
    if (out != Py_None) {
      PyObject* stop = new_stop_iteration(out);
      if (stop != nullptr) PyErr_SetRaisedException(stop);
    }
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* method_result(PySendResult r, PyObject* out) {
  if (r == PYGEN_NEXT) return out;
  if (r == PYGEN_RETURN) {
    _PyGen_SetStopIterationValue(out);
    Py_DECREF(out);
  }
  return nullptr;
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) {
  PyObject* out = nullptr;
  PySendResult r = coro_send(as_coro(self), arg, &out);
  return method_result(r, out);
}

// The exception instance that throw(typ[, val[, tb]]) means.
PyObject* thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb != nullptr && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    if (val != nullptr && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
      exc = Py_NewRef(val);
    } else if (val == nullptr || val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (exc == nullptr) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s", typ,
                   Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != nullptr && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != nullptr) PyException_SetTraceback(exc, tb);
  return exc;
}

PyObject* coro_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected %s 1 argument%s, got %zd",
                 nargs < 1 ? "at least" : "at most", nargs < 1 ? "" : "s", nargs);
    return nullptr;
  }
  if (nargs > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, "
                   "use the single-arg signature instead.",
                   1) < 0) {
    return nullptr;
  }
  PyObject* exc =
      thrown_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (exc == nullptr) return nullptr;
  PyObject* out = nullptr;
  PySendResult r = coro_throw(as_coro(self), exc, &out);
  Py_DECREF(exc);
  return method_result(r, out);
}

PyObject* coro_close_method(PyObject* self, PyObject*) { return coro_close(as_coro(self)); }

// Names: from a str, or from the async function's __dict__.
PyObject* coro_name_of(PyObject* self, PyObject* key) {
  PyObject* names = as_coro(self)->names;
  if (names != nullptr && PyUnicode_Check(names)) return Py_NewRef(names);
  if (names != nullptr && PyDict_Check(names)) {
    PyObject* v = PyDict_GetItemWithError(names, key);
    if (v != nullptr) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  return PyUnicode_FromString("<C++ coroutine>");
}

PyObject* coro_get_name(PyObject* self, void*) { return coro_name_of(self, str_name()); }
PyObject* coro_get_qualname(PyObject* self, void*) { return coro_name_of(self, str_qualname()); }
PyObject* coro_get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::running);
}
PyObject* coro_get_suspended(PyObject* self, void*) {
  return PyBool_FromLong(as_coro(self)->state == State::suspended);
}
PyObject* coro_get_await(PyObject* self, void*) {
  CoroObject* c = as_coro(self);
  if (c->state == State::suspended && c->driver.waiting != nullptr) {
    return Py_NewRef(DriverAccess::iter(c->driver.waiting));
  }
  Py_RETURN_NONE;
}

PyObject* coro_repr(PyObject* self) {
  PyObject* qualname = coro_get_qualname(self, nullptr);
  if (qualname == nullptr) return nullptr;
  PyObject* r = PyUnicode_FromFormat("<coroutine object %S at %p>", qualname, self);
  Py_DECREF(qualname);
  return r;
}

void coro_finalize(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (c->state != State::created && c->state != State::suspended) return;
  PyObject* pending = PyErr_GetRaisedException();
  if (c->state == State::created) {
    PyObject* qualname = coro_get_qualname(self, nullptr);
    if (qualname == nullptr ||
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname) <
            0) {
      PyErr_WriteUnraisable(self);
    }
    Py_XDECREF(qualname);
  } else {
    PyObject* r = coro_close(c);
    if (r == nullptr) {
      PyErr_WriteUnraisable(self);
    } else {
      Py_DECREF(r);
    }
  }
  PyErr_SetRaisedException(pending);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroObject* c = as_coro(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->names);
  Py_VISIT(c->driver.exc_state.exc_value);
  if (c->driver.waiting != nullptr) Py_VISIT(DriverAccess::iter(c->driver.waiting));
  return 0;
}

int coro_clear(PyObject* self) {
  CoroObject* c = as_coro(self);
  if (c->state != State::running) {
    destroy_frame(c);
    c->state = State::done;
  }
  Py_CLEAR(c->names);
  Py_CLEAR(c->driver.exc_state.exc_value);
  return 0;
}

void coro_dealloc(PyObject* self) {
  CoroObject* c = as_coro(self);
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  if (c->state != State::done) {
    // Closing (or the never-awaited warning) may resurrect the object.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    destroy_frame(c);
  }
  Py_CLEAR(c->names);
  Py_CLEAR(c->driver.exc_state.exc_value);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw_method)),
     METH_FASTCALL, nullptr},
    {"close", coro_close_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    "tolvane_runtime.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coro_slots,
};

}  // namespace

// ---------------------------------------------------------------------------
// Frames and awaiters

PromiseBase::PromiseBase() noexcept { ++g_live_frames; }
PromiseBase::~PromiseBase() { --g_live_frames; }

namespace {

// Frames are recycled by size class (64-byte steps up to 1 KiB), a few
// dozen per class. The sanitizer build allocates every frame anew so that
// it sees every use after free.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameClasses = 16;
constexpr std::size_t kFramesKept = 64;

struct FreeFrame {
  FreeFrame* next;
};
FreeFrame* g_free_frames[kFrameClasses] = {};
std::size_t g_free_counts[kFrameClasses] = {};

std::size_t frame_class(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep - 1; }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycleFrames = false;
#else
constexpr bool kRecycleFrames = true;
#endif

}  // namespace

void* PromiseBase::operator new(std::size_t size) {
  std::size_t cls = frame_class(size);
  if (!kRecycleFrames || cls >= kFrameClasses) return ::operator new(size);
  if (FreeFrame* f = g_free_frames[cls]) {
    g_free_frames[cls] = f->next;
    --g_free_counts[cls];
    return f;
  }
  return ::operator new((cls + 1) * kFrameStep);
}

void PromiseBase::operator delete(void* frame, std::size_t size) noexcept {
  std::size_t cls = frame_class(size);
  if (!kRecycleFrames || cls >= kFrameClasses) {
    ::operator delete(frame);
    return;
  }
  if (g_free_counts[cls] >= kFramesKept) {
    ::operator delete(frame);
    return;
  }
  auto* f = static_cast<FreeFrame*>(frame);
  f->next = g_free_frames[cls];
  g_free_frames[cls] = f;
  ++g_free_counts[cls];
}

std::size_t live_frames() noexcept { return g_live_frames; }

PyAwait::PyAwait(Driver* driver, PyObject* awaitable) noexcept
    : driver_(driver), awaitable_(awaitable) {}

PyAwait::~PyAwait() {
  Py_XDECREF(awaitable_);
  Py_XDECREF(iter_);
  Py_XDECREF(result_);
  Py_XDECREF(error_);
}

bool PyAwait::await_ready() {
  PyObject* awaitable = std::exchange(awaitable_, nullptr);
  if (awaitable == nullptr) {
    PyErr_SetString(PyExc_SystemError, "co_await on a null object");
    throw nb::python_error();
  }
  iter_ = awaitable_iter(awaitable);
  Py_DECREF(awaitable);
  if (iter_ == nullptr) throw nb::python_error();
  PyObject* out = nullptr;
  PySendResult r = PyIter_Send(iter_, Py_None, &out);
  if (r == PYGEN_NEXT) {
    driver_->yielded = out;
    return false;
  }
  if (r == PYGEN_RETURN) {
    Py_CLEAR(iter_);
    result_ = out;
    return true;
  }
  PyObject* error = PyErr_GetRaisedException();
  Py_CLEAR(iter_);
  PyErr_SetRaisedException(error);
  throw nb::python_error();
}

void PyAwait::await_suspend(std::coroutine_handle<> frame) noexcept {
  driver_->resume_point = frame;
  driver_->waiting = this;
}

nb::object PyAwait::await_resume() {
  if (error_ != nullptr) {
    PyErr_SetRaisedException(std::exchange(error_, nullptr));
    throw nb::python_error();
  }
  return nb::steal(std::exchange(result_, nullptr));
}

nb::object make_coroutine(std::coroutine_handle<> frame, PromiseBase* promise, nb::handle names) {
  CoroObject* c = PyObject_GC_New(CoroObject, g_coroutine_type);
  if (c == nullptr) {
    frame.destroy();
    throw_error_already_set();
  }
  new (&c->driver) Driver();
  c->driver.resume_point = frame;
  c->frame = frame;
  c->promise = promise;
  c->names = Py_XNewRef(names.ptr());
  c->weakrefs = nullptr;
  c->state = State::created;
  promise->driver = &c->driver;
  PyObject_GC_Track(c);
  return nb::steal(reinterpret_cast<PyObject*>(c));
}

nb::object python_exception_from_current() {
  return nb::steal(exception_object(std::current_exception()));
}

std::pair<nb::object, nb::object> async_context_methods(nb::handle manager) {
  static PyObject* aenter = intern("__aenter__");
  static PyObject* aexit = intern("__aexit__");
  // Looked up on the type and bound, as the statement does.
  auto lookup = [&](PyObject* name) -> nb::object {
    PyTypeObject* tp = Py_TYPE(manager.ptr());
    PyObject* found = _PyType_Lookup(tp, name);
    if (found == nullptr) return nb::object();
    nb::object attr = nb::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) return attr;
    return steal_or_throw(get(found, manager.ptr(), reinterpret_cast<PyObject*>(tp)));
  };
  nb::object enter = lookup(aenter);
  if (!enter.is_valid()) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol",
                 Py_TYPE(manager.ptr())->tp_name);
    throw nb::python_error();
  }
  nb::object exit = lookup(aexit);
  if (!exit.is_valid()) {
    PyErr_Format(PyExc_TypeError,
                 "'%.200s' object does not support the asynchronous context manager protocol "
                 "(missed __aexit__ method)",
                 Py_TYPE(manager.ptr())->tp_name);
    throw nb::python_error();
  }
  return {std::move(enter), std::move(exit)};
}

nb::object mark_coroutine_function(nb::handle fn) {
  nb::module_::import_("inspect").attr("markcoroutinefunction")(fn);
  return steal_or_throw(PyObject_GenericGetDict(fn.ptr(), nullptr));
}

void init_async(nb::module_& m) {
  g_coroutine_type = reinterpret_cast<PyTypeObject*>(
      steal_or_throw(PyType_FromModuleAndSpec(m.ptr(), &coro_spec, nullptr)).release().ptr());
  // asyncio recognises coroutines as collections.abc.Coroutine instances.
  nb::module_::import_("collections.abc")
      .attr("Coroutine")
      .attr("register")(nb::handle(reinterpret_cast<PyObject*>(g_coroutine_type)));
  nb::object stop_base = nb::borrow(PyExc_StopIteration);
  stop_slots[1].pfunc = reinterpret_cast<void*>(
      reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)->tp_traverse);
  stop_slots[2].pfunc = reinterpret_cast<void*>(
      reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)->tp_clear);
  g_stop_type = reinterpret_cast<PyTypeObject*>(
      steal_or_throw(PyType_FromModuleAndSpec(m.ptr(), &stop_spec, stop_base.ptr())).release().ptr());
  g_rethrow = nb::cpp_function([]() {
                if (g_translating) std::rethrow_exception(g_translating);
              }).release().ptr();
}

}  // namespace detail

Handling::Handling(nb::handle exc) {
  item_ = PyThreadState_Get()->exc_info;
  saved_ = item_->exc_value;
  item_->exc_value = Py_XNewRef(exc.ptr());
}

Handling::~Handling() {
  PyObject* current = item_->exc_value;
  item_->exc_value = saved_;
  Py_XDECREF(current);
}

}  // namespace tv
