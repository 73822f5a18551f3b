#include <tv/core.hpp>

namespace tv {

namespace {

// Key of the pause count in the interpreter's dict, shared by every module
// of the package: (depth << 1) | (collection was enabled when the first
// pause began).
PyObject* pause_key() {
  static PyObject* key = intern("tolvane_runtime.collector_pause");
  return key;
}

// The interpreter's dict, or nullptr when it has none to offer.
PyObject* shared_dict() { return PyInterpreterState_GetDict(PyInterpreterState_Get()); }

long long read_count(PyObject* shared) {
  PyObject* value = PyDict_GetItemWithError(shared, pause_key());
  if (value == nullptr || !PyLong_CheckExact(value)) return 0;
  return PyLong_AsLongLong(value);
}

bool write_count(PyObject* shared, long long count) {
  if (count == 0) return PyDict_DelItem(shared, pause_key()) == 0;
  PyObject* value = PyLong_FromLongLong(count);
  if (value == nullptr) return false;
  const int rc = PyDict_SetItem(shared, pause_key(), value);
  Py_DECREF(value);
  return rc == 0;
}

}  // namespace

// The pause only saves time: if its bookkeeping fails, the build goes on
// with the collector as it was, and no error of its own reaches the caller.
CollectorPause::CollectorPause() {
  PyObject* pending = PyErr_GetRaisedException();
  if (PyObject* shared = shared_dict(); shared != nullptr) {
    const long long count = read_count(shared);
    if (!PyErr_Occurred()) {
      const long long depth = count >> 1;
      const bool was_enabled = depth == 0 ? PyGC_Disable() != 0 : (count & 1) != 0;
      if (write_count(shared, ((depth + 1) << 1) | (was_enabled ? 1 : 0))) {
        counted_ = true;
      } else if (depth == 0 && was_enabled) {
        PyGC_Enable();
      }
    }
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

CollectorPause::~CollectorPause() {
  if (!counted_) return;
  PyObject* pending = PyErr_GetRaisedException();
  if (PyObject* shared = shared_dict(); shared != nullptr) {
    const long long count = read_count(shared);
    const long long depth = count >> 1;
    const bool was_enabled = (count & 1) != 0;
    if (depth <= 1) {
      write_count(shared, 0);
      if (was_enabled) PyGC_Enable();
    } else {
      write_count(shared, ((depth - 1) << 1) | (was_enabled ? 1 : 0));
    }
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

}  // namespace tv
