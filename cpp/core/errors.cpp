#include <tv/core.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace tv {

void throw_error_already_set() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw nb::python_error();
}

nb::object steal_or_throw(PyObject* o) {
  if (o == nullptr) throw_error_already_set();
  return nb::steal(o);
}

void raise(nb::handle exc_type, nb::handle message) {
  // The instance is built first, so that a message of any type (a tuple
  // included) is the error's one argument. PyErr_SetObject then chains
  // __context__ to the exception that the Python code around us is
  // handling, as a `raise` statement in Python would.
  nb::object exc = new_error(exc_type, message);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw nb::python_error();
}

void raise(nb::handle exc_type, const char* message) {
  raise(exc_type, nb::str(message));
}

nb::object new_error(nb::handle exc_type, nb::handle message) {
  return steal_or_throw(PyObject_CallOneArg(exc_type.ptr(), message.ptr()));
}

namespace {

[[noreturn]] void raise_prepared(nb::handle exc) {
  PyErr_SetRaisedException(nb::borrow(exc).release().ptr());
  throw nb::python_error();
}

void set_context(nb::handle exc, nb::handle handled) {
  if (handled.is_valid() && !handled.is_none() && !exc.is(handled)) {
    PyException_SetContext(exc.ptr(), nb::borrow(handled).release().ptr());
  }
}

}  // namespace

void raise_in_handler(nb::handle exc, nb::handle handled) {
  set_context(exc, handled);
  raise_prepared(exc);
}

void raise_from(nb::handle exc, nb::handle cause, nb::handle handled) {
  set_context(exc, handled);
  // Setting __cause__ (None included) also sets __suppress_context__.
  PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
  raise_prepared(exc);
}

namespace {

nb::object blanked_unicode_error(nb::handle error) {
  PyObject* e = error.ptr();
  const bool decoding = PyErr_GivenExceptionMatches(e, PyExc_UnicodeDecodeError) != 0;
  struct Fields {
    int (*start)(PyObject*, Py_ssize_t*);
    int (*end)(PyObject*, Py_ssize_t*);
    PyObject* (*encoding)(PyObject*);
    PyObject* (*reason)(PyObject*);
    PyObject* (*object)(PyObject*);
  };
  const Fields f = decoding ? Fields{PyUnicodeDecodeError_GetStart, PyUnicodeDecodeError_GetEnd,
                                     PyUnicodeDecodeError_GetEncoding,
                                     PyUnicodeDecodeError_GetReason, PyUnicodeDecodeError_GetObject}
                            : Fields{PyUnicodeEncodeError_GetStart, PyUnicodeEncodeError_GetEnd,
                                     PyUnicodeEncodeError_GetEncoding,
                                     PyUnicodeEncodeError_GetReason, PyUnicodeEncodeError_GetObject};
  Py_ssize_t start = 0, end = 0;
  if (f.start(e, &start) < 0 || f.end(e, &end) < 0) throw_error_already_set();
  nb::object encoding = steal_or_throw(f.encoding(e));
  nb::object reason = steal_or_throw(f.reason(e));
  nb::object whole = steal_or_throw(f.object(e));
  // The getters clamp the positions, but not always into order.
  const Py_ssize_t size = decoding ? PyBytes_GET_SIZE(whole.ptr()) : PyUnicode_GET_LENGTH(whole.ptr());
  end = std::clamp<Py_ssize_t>(end, 0, size);
  start = std::clamp<Py_ssize_t>(start, 0, end);
  nb::object kept;
  if (decoding) {
    std::string bytes(static_cast<std::size_t>(end), '\0');
    std::copy(PyBytes_AS_STRING(whole.ptr()) + start, PyBytes_AS_STRING(whole.ptr()) + end,
              bytes.begin() + start);
    kept = steal_or_throw(PyBytes_FromStringAndSize(bytes.data(), end));
  } else {
    nb::object zeros = steal_or_throw(PyUnicode_New(start, 0x7f));
    if (start > 0) std::fill_n(static_cast<char*>(PyUnicode_DATA(zeros.ptr())), start, '\0');
    nb::object offending = steal_or_throw(PyUnicode_Substring(whole.ptr(), start, end));
    kept = steal_or_throw(PyUnicode_Concat(zeros.ptr(), offending.ptr()));
  }
  PyObject* type = decoding ? PyExc_UnicodeDecodeError : PyExc_UnicodeEncodeError;
  return steal_or_throw(PyObject_CallFunction(type, "OOnnO", encoding.ptr(), kept.ptr(), start,
                                              end, reason.ptr()));
}

Py_ssize_t ssize_attr(nb::handle o, const char* name) {
  nb::object value = steal_or_throw(PyObject_GetAttrString(o.ptr(), name));
  const Py_ssize_t n = PyLong_AsSsize_t(value.ptr());
  if (n == -1 && PyErr_Occurred()) throw_error_already_set();
  return n;
}

nb::object blanked_json_error(nb::handle error) {
  nb::object msg = steal_or_throw(PyObject_GetAttrString(error.ptr(), "msg"));
  const Py_ssize_t pos = ssize_attr(error, "pos");
  const Py_ssize_t lineno = ssize_attr(error, "lineno");
  const Py_ssize_t colno = ssize_attr(error, "colno");
  // The error's class works its line and column out of the text before
  // `pos`, when it is made and again when it is copied or unpickled. Up to
  // the last line break before `pos` the text is replaced by blanks with as
  // many line breaks, all at the end, so that the class finds the same line
  // and column every time; an error on the first line keeps no text at all.
  const Py_ssize_t through_break = pos - colno + 1;
  std::string skeleton;
  if (lineno > 1 && through_break > 0) {
    const Py_ssize_t breaks = std::min(lineno - 1, through_break);
    skeleton.assign(static_cast<std::size_t>(through_break - breaks), ' ');
    skeleton.append(static_cast<std::size_t>(breaks), '\n');
  }
  nb::object doc = steal_or_throw(
      PyUnicode_FromStringAndSize(skeleton.data(), static_cast<Py_ssize_t>(skeleton.size())));
  nb::object position = steal_or_throw(PyLong_FromSsize_t(pos));
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  return steal_or_throw(
      PyObject_CallFunctionObjArgs(type.ptr(), msg.ptr(), doc.ptr(), position.ptr(), nullptr));
}

// A mark of PyYAML's pure-Python reader holds the whole text it read, and
// its str() shows the line at the mark. The bare mark keeps where it is.
nb::object bare_mark(nb::handle mark, nb::handle mark_type) {
  if (!PyObject_TypeCheck(mark.ptr(), reinterpret_cast<PyTypeObject*>(mark_type.ptr()))) {
    return nb::borrow(mark);
  }
  return mark_type(mark.attr("name"), mark.attr("index"), mark.attr("line"), mark.attr("column"),
                   nb::none(), nb::none());
}

// The texts of PyYAML's errors that quote what was read: a tag, an anchor,
// an alias, a tag handle, or a character met where an indicator or escape
// went. Where the text is `prefix`, a quoted form (repr) and `suffix`, the
// quoted form and the words that lead to it are left out, so that it reads
// `kept` and `suffix`; libyaml words most of them so itself.
struct QuotedText {
  const char* prefix;
  const char* suffix;
  const char* kept;
};

constexpr QuotedText kQuotedTexts[] = {
    {"could not determine a constructor for the tag ", "",
     "could not determine a constructor for the tag"},
    {"found undefined tag handle ", "", "found undefined tag handle"},
    {"duplicate tag handle ", "", "duplicate tag handle"},
    {"found undefined alias ", "", "found undefined alias"},
    {"found duplicate anchor ", "; first occurrence", "found duplicate anchor"},
    {"found character ", " that cannot start any token", "found character"},
    {"found unknown escape character ", "", "found unknown escape character"},
    {"expected alphabetic or numeric character, but found ", "",
     "expected alphabetic or numeric character"},
    {"expected a digit or '.', but found ", "", "expected a digit or '.'"},
    {"expected a digit or ' ', but found ", "", "expected a digit or ' '"},
    {"expected a digit, but found ", "", "expected a digit"},
    {"expected ' ', but found ", "", "expected ' '"},
    {"expected a comment or a line break, but found ", "", "expected a comment or a line break"},
    {"expected '>', but found ", "", "expected '>'"},
    {"expected '!', but found ", "", "expected '!'"},
    {"expected URI, but found ", "", "expected URI"},
    {"expected URI escape sequence of 2 hexadecimal numbers, but found ", "",
     "expected URI escape sequence of 2 hexadecimal numbers"},
    {"expected chomping or indentation indicators, but found ", "",
     "expected chomping or indentation indicators"},
    {"expected escape sequence of 2 hexadecimal numbers, but found ", "",
     "expected escape sequence of 2 hexadecimal numbers"},
    {"expected escape sequence of 4 hexadecimal numbers, but found ", "",
     "expected escape sequence of 4 hexadecimal numbers"},
    {"expected escape sequence of 8 hexadecimal numbers, but found ", "",
     "expected escape sequence of 8 hexadecimal numbers"},
};

bool has_affix(PyObject* text, const nb::str& affix, int direction) {
  const Py_ssize_t hit = PyUnicode_Tailmatch(text, affix.ptr(), 0, PY_SSIZE_T_MAX, direction);
  if (hit < 0) throw_error_already_set();
  return hit == 1;
}

// `text` without what it quotes of the text read; anything else as it is.
nb::object without_quoted_text(nb::handle text) {
  PyObject* t = text.ptr();
  if (!PyUnicode_Check(t)) return nb::borrow(text);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
  for (const QuotedText& q : kQuotedTexts) {
    const nb::str prefix(q.prefix), suffix(q.suffix);
    const Py_ssize_t np = PyUnicode_GET_LENGTH(prefix.ptr());
    const Py_ssize_t ns = PyUnicode_GET_LENGTH(suffix.ptr());
    if (n < np + ns + 2 || !has_affix(t, prefix, -1) || !has_affix(t, suffix, 1)) continue;
    const Py_UCS4 open = PyUnicode_ReadChar(t, np);
    const Py_UCS4 close = PyUnicode_ReadChar(t, n - ns - 1);
    if ((open != '\'' && open != '"') || close != open) continue;
    return format("%s%s", q.kept, q.suffix);
  }
  return nb::borrow(text);
}

nb::object blanked_yaml_error(nb::handle error, nb::handle yaml_error) {
  nb::object mark_type = yaml_error.attr("Mark");
  auto blank = [&](nb::handle value) {
    return without_quoted_text(bare_mark(value, mark_type));
  };
  nb::object args = steal_or_throw(PyObject_GetAttrString(error.ptr(), "args"));
  nb::list bare_args;
  for (nb::handle item : args) bare_args.append(blank(item));
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())));
  nb::object blanked = steal_or_throw(PyObject_CallObject(type.ptr(), nb::tuple(bare_args).ptr()));
  for (const char* field : {"context", "context_mark", "problem", "problem_mark", "note"}) {
    nb::object value = nb::getattr(error, field, nb::none());
    if (PyObject_SetAttrString(blanked.ptr(), field, blank(value).ptr()) < 0) {
      throw_error_already_set();
    }
  }
  return blanked;
}

}  // namespace

void raise_blanked_unicode_error(nb::handle error) {
  raise_in_handler(blanked_unicode_error(error), nb::none());
}

nb::object blanked_parse_error(nb::handle error) {
  PyObject* e = error.ptr();
  if (PyErr_GivenExceptionMatches(e, PyExc_UnicodeDecodeError) ||
      PyErr_GivenExceptionMatches(e, PyExc_UnicodeEncodeError)) {
    return blanked_unicode_error(error);
  }
  nb::object json = steal_or_throw(PyImport_ImportModule("json"));
  nb::object decode_error = steal_or_throw(PyObject_GetAttrString(json.ptr(), "JSONDecodeError"));
  if (PyErr_GivenExceptionMatches(e, decode_error.ptr())) return blanked_json_error(error);
  // Only a loaded PyYAML can have raised a YAML error.
  nb::object yaml_error = nb::steal(PyImport_GetModule(nb::str("yaml.error").ptr()));
  if (PyErr_Occurred()) throw_error_already_set();
  if (yaml_error.is_valid()) {
    nb::object marked = yaml_error.attr("MarkedYAMLError");
    if (PyErr_GivenExceptionMatches(e, marked.ptr())) return blanked_yaml_error(error, yaml_error);
  }
  return nb::borrow(error);
}

void raise_blanked_parse_error(nb::handle error) {
  raise_in_handler(blanked_parse_error(error), nb::none());
}

nb::object json_of_answer(nb::handle response) {
  try {
    return steal_or_throw(PyObject_CallMethod(response.ptr(), "json", nullptr));
  } catch (nb::python_error& e) {
    // The parser's errors (the JSON decoder's and the codec's) are both
    // ValueErrors; any other passes as it is.
    if (!error_matches(e, PyExc_ValueError)) throw;
    nb::object blanked = blanked_parse_error(e.value());
    if (blanked.is(e.value())) throw;
    raise_in_handler(blanked, nb::none());
  }
}

void call_quietly(nb::handle obj, const char* method, std::initializer_list<nb::handle> args) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* name = PyUnicode_FromString(method);
  if (name != nullptr) {
    std::vector<PyObject*> argv{obj.ptr()};
    for (nb::handle a : args) argv.push_back(a.ptr());
    PyObject* r = PyObject_VectorcallMethod(name, argv.data(), argv.size(), nullptr);
    Py_XDECREF(r);
    Py_DECREF(name);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

bool error_matches(const nb::python_error& e, nb::handle exc_type) {
  return PyErr_GivenExceptionMatches(e.value().ptr(), exc_type.ptr()) != 0;
}

}  // namespace tv
