// Scalars of the tenants file: the ones its YAML writer writes and its reader
// reads back equal.
#include <tv/core.hpp>

#include <datetime.h>

#include <cstring>

namespace tv {

namespace {

// Past 4,300 digits the interpreter refuses to turn an int into text or back;
// the host may lower that limit, to 640 digits at the least. 2^2100 has 633
// digits, and 2^14284 < 10^4300 < 2^14285, so only ints of 2,101 to 14,285
// bits need converting to be sure.
constexpr std::size_t kBitsUnderAnyLimit = 2100;
constexpr std::size_t kBitsUnderDefaultLimit = 14285;
constexpr Py_ssize_t kDefaultDigits = 4300;

// The writer's limit on a simple key's text, in UTF-8 bytes. An int has at
// most 127 digits below 2^420, and at least 130 from 2^429 on.
constexpr Py_ssize_t kSimpleKeyBytes = 128;
constexpr std::size_t kBitsOfShortInt = 420;
constexpr std::size_t kBitsOfLongInt = 429;

void import_datetime() {
  if (PyDateTimeAPI != nullptr) return;
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) throw_error_already_set();
}

std::size_t bits_of(PyObject* v) {
  const std::size_t bits = _PyLong_NumBits(v);
  if (bits == static_cast<std::size_t>(-1) && PyErr_Occurred()) throw_error_already_set();
  return bits;
}

// The int's own decimal text, also for a subclass (whose __repr__ is not
// run), or null with the interpreter's error set.
PyObject* decimal_text(PyObject* v) { return PyLong_Type.tp_repr(v); }

bool int_reads_back(PyObject* v) {
  const std::size_t bits = bits_of(v);
  if (bits <= kBitsUnderAnyLimit) return true;
  if (bits > kBitsUnderDefaultLimit) return false;
  PyObject* text = decimal_text(v);
  if (text == nullptr) {
    // Over the limit the host set: the writer's own conversion fails alike.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error_already_set();
    PyErr_Clear();
    return false;
  }
  nb::object owned = nb::steal(text);
  const Py_ssize_t sign = PyUnicode_READ_CHAR(text, 0) == '-' ? 1 : 0;
  return PyUnicode_GET_LENGTH(text) - sign <= kDefaultDigits;
}

bool is_line_break(Py_UCS4 c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

FileScalars::FileScalars() { import_datetime(); }

FileScalar FileScalars::classify(PyObject* v, bool exact) const {
  if (v == Py_None || PyBool_Check(v)) return FileScalar::Held;
  if (exact ? PyUnicode_CheckExact(v) : PyUnicode_Check(v)) {
    return has_lone_surrogate(v) ? FileScalar::Surrogate : FileScalar::Held;
  }
  if (exact ? PyLong_CheckExact(v) : PyLong_Check(v)) {
    return int_reads_back(v) ? FileScalar::Held : FileScalar::LongInt;
  }
  if (exact ? PyFloat_CheckExact(v) : PyFloat_Check(v)) return FileScalar::Held;
  // The library writes these three types, and no subclass of them.
  if (PyBytes_CheckExact(v) || PyDate_CheckExact(v)) return FileScalar::Held;
  if (PyDateTime_CheckExact(v)) {
    return PyDateTime_DATE_GET_TZINFO(v) == Py_None ? FileScalar::Held : FileScalar::Aware;
  }
  return FileScalar::Unheld;
}

bool FileScalars::explicit_key(PyObject* key) {
  if (PyUnicode_Check(key)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    if (n > kSimpleKeyBytes) return true;
    if (PyUnicode_IS_ASCII(key)) {
      // One byte a character, and only two of the line breaks.
      const void* ascii = PyUnicode_DATA(key);
      const auto size = static_cast<std::size_t>(n);
      return std::memchr(ascii, '\n', size) != nullptr || std::memchr(ascii, '\r', size) != nullptr;
    }
    const int kind = PyUnicode_KIND(key);
    const void* data = PyUnicode_DATA(key);
    Py_ssize_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 c = PyUnicode_READ(kind, data, i);
      if (is_line_break(c)) return true;
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes > kSimpleKeyBytes;
  }
  if (PyLong_Check(key) && !PyBool_Check(key)) {
    const std::size_t bits = bits_of(key);
    if (bits <= kBitsOfShortInt) return false;
    if (bits >= kBitsOfLongInt) return true;
    nb::object text = steal_or_throw(decimal_text(key));
    return PyUnicode_GET_LENGTH(text.ptr()) > kSimpleKeyBytes;
  }
  // Bytes are written as base64 text, which ends in a line break unless empty.
  if (PyBytes_CheckExact(key)) return PyBytes_GET_SIZE(key) > 0;
  return false;
}

bool whole_minute_offset(nb::handle datetime) {
  import_datetime();
  // datetime.utcoffset() checks that the tzinfo answers None or a timedelta.
  nb::object offset = steal_or_throw(PyObject_CallMethod(datetime.ptr(), "utcoffset", nullptr));
  if (offset.is_none()) return true;
  return PyDateTime_DELTA_GET_SECONDS(offset.ptr()) % 60 == 0 &&
         PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr()) == 0;
}

PyTypeObject* date_type() {
  import_datetime();
  return PyDateTimeAPI->DateType;
}

PyTypeObject* datetime_type() {
  import_datetime();
  return PyDateTimeAPI->DateTimeType;
}

void require_file_key(nb::handle error, const char* what, nb::handle id) {
  switch (FileScalars().classify(id.ptr())) {
    case FileScalar::Held:
      return;
    case FileScalar::Aware:
      if (!whole_minute_offset(id)) {
        raise(error, format("%s of type %R has a UTC offset that is not a whole number of "
                            "minutes, which the tenants file cannot hold",
                            what, type_qualname(id).ptr()));
      }
      return;
    case FileScalar::Surrogate:
      raise(error, format("%s %R holds a lone surrogate, which the tenants file cannot hold",
                          what, id.ptr()));
    case FileScalar::LongInt:
      raise(error, format("%s of type %R has more digits than the tenants file can read back",
                          what, type_qualname(id).ptr()));
    case FileScalar::Unheld:
      raise(error, format("%s of type %R cannot be a key of the tenants file", what,
                          type_qualname(id).ptr()));
  }
}

}  // namespace tv
