// Module set-up: the names bound from elsewhere, then the encoders and the
// connector base.
#include "rest.hpp"

// Binds the outside names first, then lets the three define calls add the encoders and the
// connector, and last sets the export list. Native code asks for some of these names again at call
// time: the path encoder looks up "quote" and the enum walk "Enum".
NB_MODULE(rest, m) {
  namespace nb = tv::nb;
  tv::init_module(m);
  m.doc() =
      "REST connector base: typed input models encoded by OpenAPI parameter rules, one "
      "request per action through the outbound gate, and the response as an envelope or a "
      "validated model.";

  for (const char* name : {"base64", "logging", "os", "re", "httpx"}) {
    m.attr(name) = nb::module_::import_(name);
  }
  nb::module_ parse = nb::module_::import_("urllib.parse");
  m.attr("quote") = parse.attr("quote");
  m.attr("urlsplit") = parse.attr("urlsplit");
  m.attr("Any") = nb::module_::import_("typing").attr("Any");
  nb::module_ pydantic = nb::module_::import_("pydantic");
  m.attr("BaseModel") = pydantic.attr("BaseModel");
  m.attr("Field") = pydantic.attr("Field");
  m.attr("to_jsonable_python") = nb::module_::import_("pydantic_core").attr("to_jsonable_python");
  m.attr("Enum") = nb::module_::import_("enum").attr("Enum");

  // Everything before the last dot: "a.b.rest" gives "a.b", so the sibling modules load from
  // whichever package holds this one.
  nb::object package = nb::str(m.attr("__name__")).attr("rpartition")(".")[0];
  nb::object base_connector = nb::module_::import_("importlib").attr("import_module")(
      tv::format("%S.base_connector", package.ptr()));
  m.attr("BaseConnector") = base_connector.attr("BaseConnector");
  nb::object gate = nb::module_::import_("importlib").attr("import_module")(
      tv::format("%S.egressguard", package.ptr()));
  // A name the gate does not have raises here, so the import fails rather than a later request.
  for (const char* name : {"SsrfBlockedError", "assert_safe_destination", "rest_trust_env",
                           "sanitize_url_for_log"}) {
    m.attr(name) = gate.attr(name);
  }

  // Reads the logging attribute bound by the first loop, so it must come after it.
  m.attr("logger") = m.attr("logging").attr("getLogger")("runtime.rest");

  tv::rest::define_params(m);
  tv::rest::define_body(m);
  tv::rest::define_connector(m);

  // Limits only a star import; the other names stay reachable as attributes.
  nb::list exported;
  for (const char* name : {"RestResponseOutput", "RestConnector", "SsrfBlockedError",
                           "encode_param_value", "split_params_by_location"}) {
    exported.append(name);
  }
  m.attr("__all__") = exported;
}
