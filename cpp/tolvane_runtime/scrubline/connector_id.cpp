// The run-scoped connector id, the filter that copies it onto records, the
// installer of both filters and the logging helpers of connector code.
//
// The id lives in a real ContextVar, so that tasks inherit it, threads do
// not, and tokens behave exactly as the interpreter's own.
#include "scrubline.hpp"

#include <array>
#include <string>

namespace tv::scrubline {

namespace {

namespace nb = nanobind;
using namespace nb::literals;

// The known connector ids; the module's tuple is these, longest first.
constexpr std::array<const char*, 8> kConnectorIds = {
    "google_drive", "http_generic", "fhir_cerner", "salesforce",
    "fhir_epic",    "stripe",       "slack",       "smtp"};

// These globals are null until define_connector_id has run, and the functions below use them
// without a check. Each then owns a reference that is never released, so it outlives a rebinding
// of the matching module attribute.
PyObject* g_var = nullptr;               // the ContextVar
PyObject* g_connector_filter = nullptr;  // the ConnectorIdLogFilter class
PyObject* g_connector_id = nullptr;      // "connector_id"
// The ids in the order of _KNOWN_CONNECTOR_IDS, and each followed by "_".
std::array<PyObject*, kConnectorIds.size()> g_ids{};
// Index i means the same id in both arrays: where g_ids holds "slack", this one holds "slack_".
std::array<PyObject*, kConnectorIds.size()> g_id_prefixes{};

// The type test must come first, because PyUnicode_GET_LENGTH is valid only on a str. None and
// other types simply give false.
bool is_nonempty_text(PyObject* o) { return PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > 0; }

// The comparison can run Python code and fail; -1 becomes a C++ exception here, so that an error
// is not taken for a match.
bool equal(PyObject* a, PyObject* b) {
  const int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

// The last argument, -1, asks for a match at the start of the text; a positive one would test its
// end. Both arguments must be str.
bool starts_with(PyObject* text, PyObject* prefix) {
  const Py_ssize_t r = PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw_error_already_set();
  return r != 0;
}

// None counts as the empty text; anything else goes through its strip().
nb::object stripped(nb::handle value) {
  if (value.is_none()) return nb::str("");
  return strip(value);
}

// The null default makes the lookup fall back on the variable's own default, None, so the result
// is a real object even when nothing was bound. The call hands over a new reference, hence the
// steal.
nb::object get_log_connector_id() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(g_var, nullptr, &value) < 0) throw_error_already_set();
  return nb::steal(value);
}

// " slack " binds "slack", and "  " binds None, which hides an outer id until the token is reset.
// The id is not compared with the known ones.
nb::object set_log_connector_id(nb::handle connector_id) {
  nb::object text = stripped(connector_id);
  // Only borrows from `text`, which therefore has to stay alive until the variable has taken its
  // own reference.
  nb::handle bound = truthy(text) ? nb::handle(text) : nb::none();
  return steal_or_throw(PyContextVar_Set(g_var, bound.ptr()));
}

// Nested bindings need their tokens reset in reverse order. After binding "slack" (first token)
// and "smtp" (second), resetting the first gives None, and resetting the second afterwards brings
// "slack" back.
void reset_log_connector_id(nb::handle token) {
  if (PyContextVar_Reset(g_var, token.ptr()) < 0) throw_error_already_set();
}

// Tests run from the narrowest to the widest: platform names, the exact part before a dot, then
// equality or an id prefix. "slack.post" matches by its head; "smtp_send.v2" has the unknown head
// "smtp_send" and matches later through "smtp_"; "slackbot" matches nothing, since the underscore
// is part of the prefix.
nb::object connector_id_from_tool_name(nb::handle tool_name) {
  nb::object name = stripped(tool_name);
  if (!truthy(name)) return nb::none();
  // The PyUnicode calls below need a real str. A value of another type that is empty once stripped
  // has already returned None above and does not raise.
  if (!PyUnicode_Check(name.ptr())) {
    raise(PyExc_TypeError, format("tool name must be str, not %s", Py_TYPE(name.ptr())->tp_name));
  }
  // Lower-casing serves the platform test alone: "TV_search" is rejected as a platform tool, while
  // "Slack_post" is later compared as written and finds no id.
  nb::object lowered = lower(name);
  static PyObject* platform_underscore = intern("tv_");
  static PyObject* platform_dot = intern("tv.");
  if (starts_with(lowered.ptr(), platform_underscore) || starts_with(lowered.ptr(), platform_dot)) {
    return nb::none();
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
  // FindChar gives -1 when there is no dot and -2 on an error, so the two need separate handling.
  // A leading dot gives an empty head, which equals no id.
  const Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, 1);
  if (dot == -2) throw_error_already_set();
  if (dot >= 0) {
    nb::object head = steal_or_throw(PyUnicode_Substring(name.ptr(), 0, dot));
    for (PyObject* id : g_ids) {
      if (equal(head.ptr(), id)) return nb::borrow(id);
    }
  }
  // The first hit wins, so the longest-first order matters as soon as one id followed by "_"
  // begins another. No two of the present ids overlap in that way.
  for (size_t i = 0; i < g_ids.size(); ++i) {
    if (equal(name.ptr(), g_ids[i]) || starts_with(name.ptr(), g_id_prefixes[i])) {
      return nb::borrow(g_ids[i]);
    }
  }
  return nb::none();
}

// Tags the record and never drops it. An id given through `extra` is on the record already when a
// logger runs its filters, so it takes precedence over the bound one.
nb::object connector_filter(nb::handle, nb::handle record) {
  PyObject* current = nullptr;
  // A missing attribute leaves `current` null without an exception, while other lookup errors
  // still propagate. The null test has to precede truthy, as there may be no object to ask.
  if (_PyObject_LookupAttr(record.ptr(), g_connector_id, &current) < 0) throw_error_already_set();
  nb::object held = nb::steal(current);
  if (current != nullptr && truthy(held)) return nb::borrow(Py_True);
  nb::object bound = get_log_connector_id();
  // The variable is also reachable from Python as _log_connector_id_ctx, so its value may be
  // something other than what the setter stores; only non-empty text is copied.
  if (is_nonempty_text(bound.ptr())) set_attr(record, g_connector_id, bound);
  return nb::borrow(Py_True);
}

// Takes the class as a pointer so that one check serves both filters. Entries of any type may be
// in the list, since isinstance accepts them all.
bool has_filter_of(nb::handle logger, PyObject* cls) {
  nb::object filters = logger.attr("filters");
  for (nb::handle f : filters) {
    const int r = PyObject_IsInstance(f.ptr(), cls);
    if (r < 0) throw_error_already_set();
    if (r) return true;
  }
  return false;
}

// A logger runs its filters in the order they were added. When both are added here, the id is on
// the record before the sanitizing filter sees it.
void install_sanitizing_log_filter() {
  nb::object root = module_global("logging").attr("getLogger")();
  if (!has_filter_of(root, g_connector_filter)) {
    root.attr("addFilter")(nb::handle(g_connector_filter)());
  }
  if (!has_filter_of(root, state.sanitizing_filter)) {
    root.attr("addFilter")(nb::handle(state.sanitizing_filter)());
  }
}

// The explicit id when it is non-empty text, else the bound one when it is,
// else the empty text; then stripped.
nb::object resolve_connector_id(nb::handle explicit_id) {
  // The length is tested before stripping: "" falls through to the bound id, but "  " is taken as
  // explicit and ends as the empty text, without a look at the bound id.
  if (is_nonempty_text(explicit_id.ptr())) return strip(explicit_id);
  nb::object bound = get_log_connector_id();
  // Stripped again because a value set directly on the context variable has not passed through
  // set_log_connector_id.
  if (is_nonempty_text(bound.ptr())) return strip(bound);
  return nb::str("");
}

// The key is left out, not set to an empty text, when no id is found. The values of trace_id and
// mode go in as given, unchecked.
nb::dict fhir_log_extra(nb::handle trace_id, nb::handle mode, nb::handle connector_id) {
  nb::object cid = resolve_connector_id(connector_id);
  nb::dict extra;
  extra["trace_id"] = trace_id;
  extra["mode"] = mode;
  if (truthy(cid)) extra["connector_id"] = cid;
  return extra;
}

// Everything is read from the response before or while the arguments of the log call are built, so
// a failing read leaves no partial record.
void log_http_status_error(nb::handle log, nb::handle msg, nb::handle exc, nb::handle trace_id,
                           nb::handle connector_id) {
  nb::object response = exc.attr("response");
  nb::object body = response.attr("text");
  Py_ssize_t body_length = 0;
  if (!body.is_none()) {
    // Counts the characters of the decoded text, not the bytes received: "é" sent as two UTF-8
    // bytes counts as 1. A body of None is logged as 0.
    body_length = PyObject_Length(body.ptr());
    if (body_length < 0) throw_error_already_set();
  }
  nb::object cid = resolve_connector_id(connector_id);
  nb::dict extra;
  extra["trace_id"] = trace_id;
  if (truthy(cid)) extra["connector_id"] = cid;
  // Only the caller's message, the status and the length: the body, the URL
  // (its query may hold a key) and the headers stay out of the record.
  log.attr("error")("%s | status=%s | body_length=%s", msg, response.attr("status_code"),
                    body_length, "extra"_a = extra);
}

}  // namespace

// Runs at module set-up and fills the globals that the functions above rely on. The module's
// `logging` name must be bound before this call, as the filter class derives from its Filter.
void define_connector_id(nb::module_& m) {
  g_connector_id = intern("connector_id");

  nb::object source = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(kConnectorIds.size())));
  for (size_t i = 0; i < kConnectorIds.size(); ++i) {
    // SET_ITEM takes over the reference, hence the release; it is allowed only because the tuple
    // is new and nobody else has seen it.
    PyTuple_SET_ITEM(source.ptr(), static_cast<Py_ssize_t>(i), nb::str(kConnectorIds[i]).release().ptr());
  }
  // Longest first; the sort is stable, so ids of one length keep their order.
  nb::object builtins = nb::module_::import_("builtins");
  // The array is already in this order, with google_drive and http_generic both 12 long and smtp
  // last with 4; sorting keeps the rule when an id is added anywhere in it.
  nb::object sorted = builtins.attr("sorted")(source, "key"_a = builtins.attr("len"),
                                              "reverse"_a = true);
  nb::object known = steal_or_throw(PySequence_Tuple(sorted.ptr()));
  for (size_t i = 0; i < g_ids.size(); ++i) {
    // A borrowed item, so the array takes its own reference on the next line.
    PyObject* id = PyTuple_GET_ITEM(known.ptr(), static_cast<Py_ssize_t>(i));
    g_ids[i] = Py_NewRef(id);
    g_id_prefixes[i] = format("%U_", id).release().ptr();
  }
  // Matching reads the arrays filled above, so rebinding this attribute from Python does not
  // change which ids are recognised.
  m.attr("_KNOWN_CONNECTOR_IDS") = known;

  // The None given here is the default that get_log_connector_id returns in a context where
  // nothing was bound, such as a new thread.
  nb::object var = steal_or_throw(PyContextVar_New("tv_log_connector_id", Py_None));
  m.attr("_log_connector_id_ctx") = var;
  g_var = var.release().ptr();

  def(m, "set_log_connector_id", &set_log_connector_id,
      "(connector_id: str | None) -> contextvars.Token[str | None]",
      "Bind the running connector's id for the current context (task) and return the "
      "token that undoes it. The id is stripped of surrounding white space; None, the empty "
      "text and white space alone bind None. Tasks created afterwards in this context "
      "inherit the id; other threads do not (asyncio.to_thread copies the context).");
  def(m, "reset_log_connector_id", &reset_log_connector_id,
      "(token: contextvars.Token[str | None]) -> None",
      "Restore the id that was bound before the set_log_connector_id that returned `token`. "
      "The context variable refuses a token used already, made in another context or made "
      "by another variable, with the interpreter's own error.");
  def(m, "get_log_connector_id", &get_log_connector_id, "() -> str | None",
      "The connector id bound in the current context, or None.");
  def(m, "connector_id_from_tool_name", &connector_id_from_tool_name,
      "(tool_name: str | None) -> str | None",
      "The known connector id that an MCP tool name belongs to, or None.\n\n"
      "The name is stripped (None counts as empty); platform tools (lower-cased name "
      "beginning with 'tv_' or 'tv.') belong to none. A dotted name whose part before the "
      "first '.' is a known id belongs to it; otherwise the first id of _KNOWN_CONNECTOR_IDS "
      "(longest first) that equals the name, or that followed by '_' begins it, wins. Ids "
      "are matched case-sensitively.");

  nb::dict ns;
  ns["__doc__"] =
      "A logging filter that gives a record without a (true) connector_id attribute the "
      "connector id bound in the emitting context, when one is bound, and lets every record "
      "through.\n\n"
      "A filter on a logger sees only the records created on that logger: installed on the "
      "root logger, it does not see the records that named loggers propagate to the root's "
      "handlers.";
  ns["filter"] = method("filter", &connector_filter, "(self, record: logging.LogRecord) -> Literal[True]",
                        "Set record.connector_id from get_log_connector_id() unless the record "
                        "already has a true one; return True.");
  nb::object base = module_global("logging").attr("Filter");
  nb::object cls = make_class("ConnectorIdLogFilter", nb::make_tuple(base), ns);
  m.attr("ConnectorIdLogFilter") = cls;
  // The module attribute keeps its own reference. The installer compares against this pointer, so
  // it goes on using this class even if the attribute is replaced.
  g_connector_filter = cls.release().ptr();

  def(m, "install_sanitizing_log_filter", &install_sanitizing_log_filter, "() -> None",
      "Attach a ConnectorIdLogFilter and then a SanitizingLogFilter to the root logger object "
      "(logging.getLogger()), each only when no filter of its class (or a subclass) is there "
      "already, so a repeated call adds nothing.\n\n"
      "Reach: the logging facility consults a logger's own filters only for records created "
      "on that logger. Records logged on the root logger are tagged and redacted; records of "
      "named loggers, the library's own 'runtime.' loggers included, reach the root logger's "
      "handlers unfiltered: their values are not redacted and they get no connector id. To "
      "cover those, attach the filters to the handlers as well.");
  def(m, "fhir_log_extra", &fhir_log_extra,
      "(trace_id: str, *, mode: str, connector_id: str | None = None) -> dict[str, str]",
      "The `extra` of a FHIR connector's log record: 'trace_id', 'mode' and, when one is "
      "found, 'connector_id'. The connector id is `connector_id` when it is non-empty text, "
      "else the bound id (get_log_connector_id()) when there is one, stripped; an explicit "
      "id of white space alone yields no 'connector_id' at all.");
  def(m, "log_http_status_error", &log_http_status_error,
      "(log: logging.Logger | logging.LoggerAdapter[Any], msg: str, exc: httpx.HTTPStatusError, "
      "*, trace_id: str, connector_id: str | None = None) -> None",
      "Log an HTTP status failure at ERROR on `log` as '%s | status=%s | body_length=%s' "
      "with `msg`, the response's status code and the length of its body text, and the "
      "extra 'trace_id' (and 'connector_id', resolved as fhir_log_extra does). The body, "
      "the request URL, the headers and the error's own text are never logged. An error "
      "raised while reading the response (such as an unread streamed body) propagates and "
      "nothing is logged.");
}

}  // namespace tv::scrubline
