// AwsSecretsManagerProvider: every secret of a connector set served from one
// AWS Secrets Manager secret holding a JSON object of names to texts. The
// bundle is fetched once, at construction; reads never contact AWS again.
#include "common.hpp"

namespace tv::secrets::aws {

namespace {

const char kImportMessage[] =
    "boto3 is required for AwsSecretsManagerProvider. Install the AWS extra: "
    "pip install 'tolvane-runtime[aws]'";

PyObject* name_data() {
  static PyObject* name = intern("_data");
  return name;
}

nb::object import_boto() {
  return load_sdk(kImportMessage, [] {
    nb::object boto3 = import_module("boto3");
    nb::object botocore_error = import_from("botocore.exceptions", "BotoCoreError");
    nb::object client_error = import_from("botocore.exceptions", "ClientError");
    return nb::object(nb::make_tuple(boto3, botocore_error, client_error));
  });
}

// --- keeping the bundle out of botocore's debug log --------------------------
//
// botocore logs the body of every answer at DEBUG level on "botocore.parsers",
// and the answer to our one request is the whole bundle. While that request
// runs (a context variable marks it, so other threads and the host's own
// boto3 calls are untouched) the filter below withholds the data of that
// logger's records.

PyObject* g_fetching = nullptr;  // contextvars.ContextVar, for the process
PyObject* g_filter = nullptr;    // the filter callable, for the process

const char kWithheld[] = "[withheld: may hold secret values]";

bool withhold_bundle(nb::handle record) {
  nb::object fetching = nb::handle(g_fetching).attr("get")();
  if (!truthy(fetching)) return true;
  nb::object args = record.attr("args");
  if (PyTuple_Check(args.ptr())) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::str marker(kWithheld);
    nb::object masked = steal_or_throw(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyTuple_SET_ITEM(masked.ptr(), i, Py_NewRef(marker.ptr()));
    }
    record.attr("args") = masked;
  } else if (truthy(args)) {
    record.attr("msg") = kWithheld;
    record.attr("args") = nb::tuple();
  }
  return true;
}

nb::handle fetching_flag() {
  if (g_fetching == nullptr) {
    nb::object var = nb::module_::import_("contextvars")
                         .attr("ContextVar")("tolvane_runtime.secrets.aws.fetching",
                                             nb::arg("default") = false);
    nb::object filter = function("_withhold_bundle", &withhold_bundle,
                                 "(record: logging.LogRecord) -> bool",
                                 "Empty the data of botocore's parser records while our fetch runs.");
    // No call into Python between the test and the stores: another thread
    // cannot have set them meanwhile.
    if (g_fetching == nullptr) {
      g_fetching = var.release().ptr();
      g_filter = filter.release().ptr();
    }
  }
  // addFilter adds a filter only once; repeated here in case a logging
  // reconfiguration has dropped it.
  nb::module_::import_("logging").attr("getLogger")("botocore.parsers").attr("addFilter")(
      nb::handle(g_filter));
  return g_fetching;
}

nb::object fetch_bundle(nb::handle client, nb::handle secret_name) {
  nb::handle flag = fetching_flag();
  nb::object token = flag.attr("set")(true);
  nb::object response;
  try {
    response = client.attr("get_secret_value")(nb::arg("SecretId") = secret_name);
  } catch (...) {
    flag.attr("reset")(token);
    throw;
  }
  flag.attr("reset")(token);
  return response;
}

// json.loads(text). The parser's error is raised as it reads, but without
// the bundle that it would otherwise hold, every secret of it.
nb::object parse_bundle(nb::handle text) {
  nb::object json = module_global("json");
  try {
    return json.attr("loads")(text);
  } catch (nb::python_error& e) {
    if (!error_matches(e, json.attr("JSONDecodeError"))) throw;
    raise_blanked_parse_error(e.value());
  }
}

// --- the provider ------------------------------------------------------------

void init_provider(nb::handle self, nb::handle secret_name, nb::handle region) {
  std::vector<nb::object> sdk = unpack(module_global("_import_boto")(), 3);
  nb::handle boto3 = sdk[0], botocore_error = sdk[1], client_error = sdk[2];
  try {
    nb::object client = boto3.attr("client")("secretsmanager", nb::arg("region_name") = region);
    nb::object response = fetch_bundle(client, secret_name);
    nb::object text = steal_or_throw(PyObject_GetItem(response.ptr(), nb::str("SecretString").ptr()));
    nb::object data = parse_bundle(text);
    if (PyObject_SetAttr(self.ptr(), name_data(), data.ptr()) < 0) throw_error_already_set();
  } catch (nb::python_error& e) {
    nb::object handled = nb::borrow(e.value());
    if (error_matches(e, client_error)) {
      in_handler(handled, [&] {
        nb::object error_info =
            steal_or_throw(PyObject_GetItem(handled.attr("response").ptr(), nb::str("Error").ptr()));
        nb::object code = steal_or_throw(PyObject_GetItem(error_info.ptr(), nb::str("Code").ptr()));
        if (code.equal(nb::str("ResourceNotFoundException"))) {
          raise_from(new_error(module_global("SecretNotFoundError"), secret_name), handled,
                     handled);
        }
        // The bundle's name, not the error's text, ends the message.
        raise_from(new_error(module_global("SecretProviderError"),
                             format("AWS Secrets Manager error (%S): %S", code.ptr(),
                                    secret_name.ptr())),
                   handled, handled);
      });
    }
    if (error_matches(e, botocore_error)) {
      in_handler(handled, [&] {
        raise_from(new_error(module_global("SecretProviderError"),
                             format("AWS connection error for secret %R", secret_name.ptr())),
                   handled, handled);
      });
    }
    throw;
  }
}

nb::object provider_get_secret(nb::handle self, nb::handle key) {
  nb::object data = steal_or_throw(PyObject_GetAttr(self.ptr(), name_data()));
  PyObject* found = PyObject_GetItem(data.ptr(), key.ptr());
  if (found == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_already_set();
    // An absent key is a plain miss: the lookup's own KeyError adds nothing.
    nb::object handled = nb::steal(PyErr_GetRaisedException());
    in_handler(handled, [&] {
      raise_from(new_error(module_global("SecretNotFoundError"), key), nb::none(), handled);
    });
  }
  nb::object value = nb::steal(found);
  if (value.is_none() || PyUnicode_Check(value.ptr())) return value;
  // Only the types are named: the value itself may be secret.
  nb::object type_name = type_qualname(value);
  raise(PyExc_TypeError,
        format("secret %R in the AWS Secrets Manager bundle must be str, not %U", key.ptr(),
               type_name.ptr()));
}

}  // namespace

}  // namespace tv::secrets::aws

NB_MODULE(aws, m) {
  namespace aws = tv::secrets::aws;
  namespace nb = tv::nb;
  tv::init_module(m);
  m.doc() = "Secrets served from one AWS Secrets Manager JSON bundle.";
  m.attr("json") = nb::module_::import_("json");
  nb::object base = tv::secrets::bind_host_interface(m);
  tv::def(m, "_import_boto", &aws::import_boto, "() -> tuple[Any, type[Exception], type[Exception]]",
          "Load the AWS SDK: returns (boto3, BotoCoreError, ClientError).");

  nb::dict ns;
  ns["__doc__"] =
      "Fetches a JSON secret bundle from AWS Secrets Manager at init time.\n\n"
      "The bundle is one JSON object whose keys are connector secret names "
      "(for example epic_client_id) and whose values are the secrets' texts. "
      "Authentication, network and configuration failures are raised as "
      "SecretProviderError, so that a broken provider can be told apart from "
      "a single absent key (SecretNotFoundError).";
  ns["__init__"] = tv::method(
      "__init__", &aws::init_provider, "(self, secret_name: str, region: str = 'us-east-1') -> None",
      "Fetch and parse the bundle once, now.\n\n"
      "Raises ImportError (with the install hint) when the SDK is missing, "
      "SecretNotFoundError when AWS has no such bundle, and SecretProviderError when AWS "
      "refuses the call otherwise or the SDK fails. A bundle that is not JSON raises the "
      "JSON decoder's error (without the bundle's text), one stored as binary raises "
      "KeyError('SecretString'), and JSON that is not an object is accepted, after which "
      "every read raises TypeError.");
  ns["get_secret"] = tv::method(
      "get_secret", &aws::provider_get_secret, "(self, key: str) -> str | None",
      "The bundle's value for `key`: its text, or None for a JSON null. Raises "
      "SecretNotFoundError when it has none, and TypeError for any other value.");
  m.attr("AwsSecretsManagerProvider") =
      tv::make_class("AwsSecretsManagerProvider", nb::make_tuple(base), ns);
}
