// The base of REST connectors: one action end to end, from the typed input
// model to the response envelope or the validated output model.
//
// Every request URL may carry a credential in its query (an API key that the
// auth provider adds), so the URL leaves this module only through the
// outbound gate's sanitiser: in our own record, in the status error, and in
// the HTTP client's own log record of the request.
#include "rest.hpp"

namespace tv::rest {

namespace {

using namespace nb::literals;

// The class itself, for super() in its constructor.
PyObject* g_connector_class = nullptr;
// True while a request of ours is in flight in the current task.
PyObject* g_own_request = nullptr;

nb::object g(const char* name) { return module_global(name); }

nb::object type_of(nb::handle o) { return nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr()))); }

nb::object getattr_or(nb::handle o, PyObject* name, nb::handle fallback) {
  PyObject* value = PyObject_GetAttr(o.ptr(), name);
  if (value != nullptr) return nb::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
  PyErr_Clear();
  return nb::borrow(fallback);
}

bool is_subclass(nb::handle cls, nb::handle base) {
  const int r = PyObject_IsSubclass(cls.ptr(), base.ptr());
  if (r < 0) throw_error_already_set();
  return r != 0;
}

// ---------------------------------------------------------------------------
// Base URL and path

nb::object connector_init(nb::handle self, nb::handle secret_provider, nb::handle policy_hook,
                          nb::handle auth_provider, nb::handle auth_providers, nb::handle config,
                          nb::handle base_url, nb::handle tenant_id, nb::handle config_name) {
  nb::object parent = steal_or_throw(PyObject_CallFunctionObjArgs(
      reinterpret_cast<PyObject*>(&PySuper_Type), g_connector_class, self.ptr(), nullptr));
  parent.attr("__init__")("secret_provider"_a = secret_provider, "policy_hook"_a = policy_hook,
                          "auth_provider"_a = auth_provider, "auth_providers"_a = auth_providers,
                          "config"_a = config, "tenant_id"_a = tenant_id,
                          "config_name"_a = config_name);
  set_attr(self, TV_STR("_base_url_override"), base_url);
  return nb::none();
}

nb::object resolve_base_url(nb::handle self) {
  nb::object configured = get_attr(self, TV_STR("_base_url_override"));
  if (truthy(configured)) {
    nb::object text = str_of(configured);
    if (truthy(strip(text))) return text.attr("rstrip")("/");
  }
  nb::object cls = type_of(self);
  nb::object baked = getattr_or(cls, TV_STR("default_base_url"), TV_STR(""));
  if (truthy(baked)) return str_of(baked).attr("rstrip")("/");
  nb::object name = get_attr(cls, TV_STR("__name__"));
  raise(PyExc_RuntimeError,
        format("%S: no base_url configured (set connectors.yaml base_url or default_base_url)",
               name.ptr()));
}

Py_ssize_t dot_segments(nb::handle path) {
  Py_ssize_t count = 0;
  nb::object parts = path.attr("split")("/");
  for (nb::handle part : parts) {
    if (equals(part, TV_STR(".")) || equals(part, TV_STR(".."))) ++count;
  }
  return count;
}

// The HTTP client drops "." and ".." segments before sending, so a value
// that forms one would move the request to another endpoint. Segments that
// the template itself spells are the connector author's and stay.
void refuse_dot_segments(nb::handle tmpl, nb::handle path) {
  if (!PyUnicode_Check(tmpl.ptr()) || !PyUnicode_Check(path.ptr())) return;
  if (dot_segments(path) > dot_segments(tmpl)) {
    raise(PyExc_ValueError, "path parameter values must not form a '.' or '..' path segment");
  }
}

// The path is appended to the base URL as text, so a query or fragment there
// would take it in, and every action would reach the base path. The message
// shows neither the URL nor its query, which may hold a key.
void refuse_query_or_fragment(nb::handle self, nb::handle base_url) {
  nb::object parts;
  try {
    // urlsplit gives a bare "?" or "#" as no query or fragment at all; with
    // a path behind it, it shows that path taken in.
    parts = g("urlsplit")(steal_or_throw(PyNumber_Add(base_url.ptr(), TV_STR("/"))));
  } catch (nb::python_error& e) {
    // A URL that the parser refuses is the outbound gate's to refuse, as before.
    if (!error_matches(e, PyExc_ValueError)) throw;
    return;
  }
  if (truthy(parts.attr("query")) || truthy(parts.attr("fragment"))) {
    nb::object name = get_attr(type_of(self), TV_STR("__name__"));
    raise(PyExc_ValueError, format("%S: the base URL may carry no query or fragment", name.ptr()));
  }
}

// ---------------------------------------------------------------------------
// Transport

// One verified TLS context for as long as the trust it was built from holds:
// building one loads the whole CA bundle. httpx's own builder, so the trust
// is exactly what a default client would have (certifi's bundle, or with the
// trust-env flag the SSL_CERT_FILE / SSL_CERT_DIR of the moment).
nb::object tls_context(bool trust_env) {
  nb::object key = trust_env ? nb::make_tuple(true, getenv("SSL_CERT_FILE"), getenv("SSL_CERT_DIR"))
                             : nb::make_tuple(false, nb::none(), nb::none());
  nb::object cached = g("_tls_context_cache");
  if (!cached.is_none() && equals(cached[0], key)) return cached[1];
  nb::object context =
      g("httpx").attr("create_ssl_context")("verify"_a = true, "trust_env"_a = trust_env);
  this_module().attr("_tls_context_cache") = nb::make_tuple(key, context);
  return context;
}

// client.request(**kwargs) with the own-request flag set for its duration.
Async<nb::object> send(nb::object client, nb::object kwargs) {
  nb::object token = steal_or_throw(PyContextVar_Set(g_own_request, Py_True));
  nb::object response;
  try {
    nb::object request = get_attr(client, TV_STR("request"));
    response = co_await steal_or_throw(PyObject_Call(request.ptr(), nb::tuple().ptr(), kwargs.ptr()));
  } catch (...) {
    // Unwinding already: a reset that fails (a close() from outside the
    // task's context) must not leave its error set under the one in flight.
    if (PyContextVar_Reset(g_own_request, token.ptr()) < 0) PyErr_Clear();
    throw;
  }
  if (PyContextVar_Reset(g_own_request, token.ptr()) < 0) throw_error_already_set();
  co_return response;
}

// The client's status error, rebuilt with the sanitised URL in its text:
// the original text holds the full URL, query credentials included.
[[noreturn]] void raise_status_error(nb::handle original, nb::handle url) {
  nb::object response = original.attr("response");
  nb::object status = response.attr("status_code");
  nb::object status_class = steal_or_throw(PyNumber_FloorDivide(status.ptr(), nb::int_(100).ptr()));
  const char* kind = "Invalid status code";
  if (equals(status_class, nb::int_(4))) kind = "Client error";
  if (equals(status_class, nb::int_(5))) kind = "Server error";
  nb::object shown = g("sanitize_url_for_log")(url);
  nb::object message = format(
      "%s '%S %S' for url '%S'\nFor more information check: "
      "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/%S",
      kind, status.ptr(), response.attr("reason_phrase").ptr(), shown.ptr(), status.ptr());
  nb::object error = type_of(original)(message, "request"_a = original.attr("request"),
                                      "response"_a = response);
  // Raised outside the handler of the original, so that neither its cause
  // nor its context is the text being withheld.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Response

nb::object envelope(nb::handle response, nb::handle status, nb::handle headers) {
  nb::object content_type = response.attr("headers").attr("get")("content-type");
  if (!truthy(content_type)) content_type = nb::borrow(TV_STR(""));
  content_type = lower(content_type);
  const bool has_body = truthy(response.attr("content"));
  nb::object body = nb::none();
  if (contains(content_type, TV_STR("json")) && has_body) {
    try {
      body = response.attr("json")();
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_Exception)) throw;
      body = response.attr("text");
    }
  } else if (has_body) {
    body = response.attr("text");
  }
  return g("RestResponseOutput")("status_code"_a = status, "headers"_a = headers, "body"_a = body);
}

nb::object typed_result(nb::handle response, nb::handle output_model) {
  if (!truthy(response.attr("content"))) return output_model.attr("model_validate")(nb::dict());
  nb::object parsed;
  try {
    parsed = response.attr("json")();
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    nb::object name = get_attr(output_model, TV_STR("__name__"));
    nb::object error = new_error(
        PyExc_ValueError, format("Expected JSON response for %S, got non-JSON body", name.ptr()));
    raise_from(error, e.value(), e.value());
  }
  return output_model.attr("model_validate")(parsed);
}

// ---------------------------------------------------------------------------
// The action

Async<nb::object> execute_rest(nb::object self, nb::object method, nb::object path_template,
                               nb::object params, nb::object output_model, nb::object trace_id,
                               nb::object auth, nb::object auth_scheme) {
  nb::object base_url = self.attr("resolve_base_url")();
  refuse_query_or_fragment(self, base_url);

  nb::object split = split_params_by_location(params);
  nb::object path_params = split[0], query_params = split[1], header_params = split[2];
  nb::object body = split[3], media_type = split[4];

  nb::object path = request_path(path_template, path_params);
  if (!truthy(path.attr("startswith")("/"))) {
    path = steal_or_throw(PyNumber_Add(TV_STR("/"), path.ptr()));
  }
  refuse_dot_segments(path_template, path);
  nb::object url = steal_or_throw(PyNumber_Add(base_url.ptr(), path.ptr()));

  nb::object pairs = build_query_pairs(query_params);
  nb::object model_headers = build_headers(header_params);
  nb::object headers = steal_or_throw(PyDict_Copy(model_headers.ptr()));

  // Encoded before the auth provider is asked: a body that cannot be sent
  // must not cost a token request first.
  nb::object body_args = encode_request_body(body, media_type);

  // Content-Type names that only the auth provider supplied.
  nb::object provider_content_types = steal_or_throw(PyList_New(0));
  if (truthy(auth)) {
    nb::object provider = self.attr("resolve_auth_provider")(auth_scheme);
    nb::object supplied = co_await provider.attr("get_headers")();
    nb::dict provider_headers;
    if (PyDict_Update(provider_headers.ptr(), supplied.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_already_set();
      PyErr_Clear();
      provider_headers.attr("update")(supplied);
    }
    if (PyDict_Update(headers.ptr(), provider_headers.ptr()) < 0) throw_error_already_set();
    for (auto [name, ignored] : provider_headers) {
      if (PyUnicode_Check(name.ptr()) && equals(lower(name), TV_STR("content-type"))) {
        if (PyList_Append(provider_content_types.ptr(), name.ptr()) < 0) throw_error_already_set();
      }
    }

    nb::object extra_query = co_await provider.attr("get_query_params")();
    if (truthy(extra_query)) {
      nb::object kept = steal_or_throw(PyList_New(0));
      for (nb::handle pair : pairs) {
        if (contains(extra_query, pair[0])) continue;
        if (PyList_Append(kept.ptr(), pair.ptr()) < 0) throw_error_already_set();
      }
      for_each_item(extra_query, [&](nb::handle name, nb::handle value) {
        if (PyList_Append(kept.ptr(), nb::make_tuple(name, value).ptr()) < 0) {
          throw_error_already_set();
        }
      });
      pairs = kept;
    }
  }

  // A form or multipart body describes itself: a provider's blanket
  // Content-Type (a JSON type for every request) would mislabel the form and
  // strip the multipart boundary. The input model's own header still counts.
  if (contains(body_args, TV_STR("data")) || contains(body_args, TV_STR("files"))) {
    for (nb::handle name : provider_content_types) {
      PyObject* own = dict_get(model_headers, name);
      if (own != nullptr) {
        set_item(headers, name, own);
      } else if (PyDict_DelItem(headers.ptr(), name.ptr()) < 0) {
        throw_error_already_set();
      }
    }
  }

  if (!body.is_none() && truthy(media_type) && dict_get(headers, TV_STR("Content-Type")) == nullptr) {
    if (equals(media_type, TV_STR("application/json")) ||
        truthy(media_type.attr("endswith")("+json"))) {
      set_item(headers, TV_STR("Content-Type"), TV_STR("application/json"));
    } else if (equals(media_type, TV_STR("application/x-www-form-urlencoded"))) {
      set_item(headers, TV_STR("Content-Type"), media_type);
    } else if (!truthy(media_essence(media_type).attr("startswith")("multipart/"))) {
      // A multipart type in any letter case is left to the HTTP client, which
      // writes it with the boundary that the body uses.
      set_item(headers, TV_STR("Content-Type"), media_type);
    }
  }

  nb::dict extra;
  extra["trace_id"] = trace_id;
  extra["connector_id"] = getattr_or(self, TV_STR("connector_id"), Py_None);
  extra["method"] = method;
  extra["url"] = g("sanitize_url_for_log")(url);
  g("logger").attr("info")("Executing REST call", "extra"_a = extra);

  co_await g("assert_safe_destination")(url);

  nb::object timeout_text = getenv("TV_TIMEOUT");
  if (timeout_text.is_none()) timeout_text = nb::str("30.0");
  nb::object timeout = steal_or_throw(PyNumber_Float(timeout_text.ptr()));
  const bool trust_env = truthy(g("rest_trust_env")());

  nb::dict kwargs;
  kwargs["method"] = method.attr("upper")();
  kwargs["url"] = url;
  kwargs["headers"] = headers;
  kwargs["params"] = PyList_GET_SIZE(pairs.ptr()) > 0 ? steal_or_throw(PySequence_Tuple(pairs.ptr()))
                                                      : nb::none();
  kwargs["timeout"] = timeout;
  if (PyDict_Update(kwargs.ptr(), body_args.ptr()) < 0) throw_error_already_set();

  nb::object client = g("httpx").attr("AsyncClient")(
      "timeout"_a = timeout, "trust_env"_a = trust_env, "follow_redirects"_a = false,
      "verify"_a = tls_context(trust_env));
  // The client is closed by the time the response is looked at.
  nb::object response = co_await async_with(
      std::move(client), [&](nb::object open) { return send(std::move(open), kwargs); });

  nb::object status = response.attr("status_code");
  const int failed = PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE);
  if (failed < 0) throw_error_already_set();
  if (failed) {
    nb::object original;
    try {
      response.attr("raise_for_status")();
    } catch (nb::python_error& e) {
      if (!error_matches(e, g("httpx").attr("HTTPStatusError"))) throw;
      original = nb::borrow(e.value());
    }
    if (original.is_valid()) raise_status_error(original, url);
  }

  nb::dict response_headers;
  for (nb::handle item : response.attr("headers").attr("items")()) {
    set_item(response_headers, item[0], item[1]);
  }

  if (is_subclass(output_model, g("RestResponseOutput"))) {
    co_return envelope(response, status, response_headers);
  }
  co_return typed_result(response, output_model);
}

// ---------------------------------------------------------------------------
// The HTTP client's own request record

bool filter_record(nb::handle, nb::handle record) {
  PyObject* value = nullptr;
  if (PyContextVar_Get(g_own_request, Py_False, &value) < 0) throw_error_already_set();
  nb::object own = nb::steal(value);
  if (!truthy(own)) return true;
  nb::object args = get_attr(record, TV_STR("args"));
  if (!PyTuple_Check(args.ptr())) return true;
  nb::object url_type = g("httpx").attr("URL");
  const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  nb::object shown = steal_or_throw(PyTuple_New(n));
  bool changed = false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object arg = nb::borrow(PyTuple_GET_ITEM(args.ptr(), i));
    const int is_url = PyObject_IsInstance(arg.ptr(), url_type.ptr());
    if (is_url < 0) throw_error_already_set();
    if (is_url) {
      arg = g("sanitize_url_for_log")(str_of(arg));
      changed = true;
    }
    PyTuple_SET_ITEM(shown.ptr(), i, arg.release().ptr());
  }
  if (changed) set_attr(record, TV_STR("args"), shown);
  return true;
}

// ---------------------------------------------------------------------------
// Classes

nb::object make_response_output() {
  nb::module_ builtins = nb::module_::import_("builtins");
  nb::object str_t = builtins.attr("str");
  nb::dict annotations;
  annotations["status_code"] = builtins.attr("int");
  annotations["headers"] = builtins.attr("dict")[nb::make_tuple(str_t, str_t)];
  annotations["body"] = g("Any");
  nb::dict ns;
  ns["__doc__"] = "Generic HTTP response envelope when no typed JSON success schema exists.";
  ns["__annotations__"] = annotations;
  ns["headers"] = g("Field")("default_factory"_a = builtins.attr("dict"));
  ns["body"] = nb::none();
  return make_class("RestResponseOutput", nb::make_tuple(g("BaseModel")), ns);
}

nb::object make_connector(nb::handle output_model) {
  nb::dict ns;
  ns["__doc__"] =
      "Base of REST connectors generated from an OpenAPI description.\n\n"
      "A generated subclass bakes `default_base_url` in at generation time; the "
      "factory-injected `base_url` constructor argument, taken from the runtime connector "
      "configuration, overrides it. Actions await `execute_rest`.";
  ns["_tv_abstract_base"] = true;
  ns["default_base_url"] = "";
  ns["output_model"] = output_model;
  ns["__init__"] = method(
      "__init__", &connector_init,
      "(self, *, secret_provider: Any = None, policy_hook: Any = None, auth_provider: Any = None,"
      " auth_providers: Mapping[str, Any] | None = None, config: Mapping[str, Any] | None = None,"
      " base_url: str | None = None, tenant_id: str | None = None,"
      " config_name: str | None = None) -> None",
      "A connector over the host's BaseConnector, which receives every argument but "
      "`base_url`; a non-blank `base_url` overrides the class's `default_base_url`.");
  ns["resolve_base_url"] = method(
      "resolve_base_url", [](nb::handle self) { return resolve_base_url(self); },
      "(self) -> str",
      "The constructor's non-blank `base_url`, else the class's `default_base_url`, without "
      "trailing '/'. Raises RuntimeError naming the class when neither is set.");
  ns["execute_rest"] = async_method(
      "execute_rest", &execute_rest,
      "(self, method: str, path_template: str, params: BaseModel, *,"
      " output_model: type[BaseModel], trace_id: str, auth: bool = True,"
      " auth_scheme: str | None = None) -> Any",
      "Run one REST action and return its result.\n\n"
      "Places the fields of `params` into path, query, headers and body by their field "
      "metadata, adds the headers and query parameters of "
      "`self.resolve_auth_provider(auth_scheme)` when `auth` is true, logs 'Executing REST "
      "call' on 'runtime.rest' with the sanitised URL, refuses unsafe destinations "
      "(SsrfBlockedError) before connecting, and sends exactly one request with redirects "
      "off and the timeout of TV_TIMEOUT (seconds, default 30), which bounds each connect, "
      "read and write, not the whole request; the answer is read whole into memory.\n\n"
      "Returns a RestResponseOutput when `output_model` is that class or derives from it, "
      "else `output_model` validated from the JSON body (an empty body validates {}).\n\n"
      "Raises RuntimeError without a base URL, ValueError for an unsupported parameter "
      "style, a path value that encodes to empty text or forms a '.' or '..' segment, a "
      "placeholder of `path_template` that no field fills, a base URL with a query or "
      "fragment, a form or multipart body that is not an object, a TV_TIMEOUT that is not "
      "a number or a typed result whose body is not JSON; binascii.Error (a ValueError) "
      "for a one-text-field model body that must be sent base64-decoded and that the "
      "decoder refuses; TypeError for a JSON body that neither the JSON encoder nor "
      "pydantic can write; httpx.HTTPStatusError for a status of 400 or more (its text "
      "shows the URL without query); httpx's transport errors and pydantic's "
      "ValidationError unchanged. The errors of the request's own parts, the body's "
      "included, are raised before the auth provider is asked.");
  return make_class("RestConnector", nb::make_tuple(g("BaseConnector")), ns);
}

nb::object make_request_filter() {
  nb::dict ns;
  ns["__doc__"] =
      "Shows the URL of httpx's request record sanitised for requests sent by execute_rest; "
      "other httpx traffic is left alone.";
  ns["filter"] = method("filter", &filter_record, "(self, record: logging.LogRecord) -> bool",
                        "Sanitise the record's URL arguments when the request is ours.");
  return make_class("_OwnRequestLogFilter",
                    nb::make_tuple(g("logging").attr("Filter")), ns);
}

}  // namespace

void define_connector(nb::module_& m) {
  nb::object flag = nb::module_::import_("contextvars")
                        .attr("ContextVar")("tv_rest_own_request", "default"_a = false);
  m.attr("_own_request") = flag;
  g_own_request = flag.release().ptr();
  m.attr("_tls_context_cache") = nb::none();

  nb::object output = make_response_output();
  m.attr("RestResponseOutput") = output;
  nb::object connector = make_connector(output);
  m.attr("RestConnector") = connector;
  g_connector_class = connector.release().ptr();

  nb::object filter_class = make_request_filter();
  m.attr("_OwnRequestLogFilter") = filter_class;
  nb::object filter = filter_class();
  m.attr("_own_request_log_filter") = filter;
  g("logging").attr("getLogger")("httpx").attr("addFilter")(filter);
}

}  // namespace tv::rest
