// AzureKeyVaultProvider: single secrets read from one Azure Key Vault on
// demand, one vault request per read and nothing cached. Vault secret names
// cannot hold "_", so a key's underscores become hyphens in the vault.
#include "common.hpp"

namespace tv::secrets::azure {

namespace {

const char kImportMessage[] =
    "azure-keyvault-secrets and azure-identity are required for AzureKeyVaultProvider. "
    "Install the Azure extra: pip install 'tolvane-runtime[azure]'";

PyObject* name_client() {
  static PyObject* name = intern("_client");
  return name;
}

nb::object import_azure() {
  return load_sdk(kImportMessage, [] {
    nb::object credential = import_from("azure.identity", "DefaultAzureCredential");
    nb::object client = import_from("azure.keyvault.secrets", "SecretClient");
    nb::object not_found = import_from("azure.core.exceptions", "ResourceNotFoundError");
    nb::object http_error = import_from("azure.core.exceptions", "HttpResponseError");
    return nb::object(nb::make_tuple(credential, client, not_found, http_error));
  });
}

// True for an SDK error raised on a success answer (one the SDK could not
// read): its body is the secret itself.
bool on_success_answer(nb::handle error) {
  nb::object status = nb::getattr(error, "status_code", nb::none());
  if (!PyLong_Check(status.ptr()) || PyBool_Check(status.ptr())) return false;
  long code = PyLong_AsLong(status.ptr());
  if (code == -1 && PyErr_Occurred()) PyErr_Clear();
  return code >= 200 && code < 300;
}

// The SDK error's text for our message. An error answer's text may quote the
// answer's body; for a success answer only the error's own message is used.
nb::object error_text(nb::handle error) {
  if (on_success_answer(error)) {
    nb::object message = nb::getattr(error, "message", nb::none());
    if (!message.is_none()) return nb::str(message);
    return type_qualname(error);
  }
  return nb::str(error);
}

void init_provider(nb::handle self, nb::handle vault_url) {
  std::vector<nb::object> sdk = unpack(module_global("_import_azure")(), 4);
  nb::handle default_credential = sdk[0], secret_client = sdk[1];
  try {
    nb::object credential = default_credential();
    nb::object client =
        secret_client(nb::arg("vault_url") = vault_url, nb::arg("credential") = credential);
    if (PyObject_SetAttr(self.ptr(), name_client(), client.ptr()) < 0) {
      throw_error_already_set();
    }
  } catch (nb::python_error& e) {
    if (!error_matches(e, PyExc_Exception)) throw;
    nb::object handled = nb::borrow(e.value());
    in_handler(handled, [&] {
      raise_from(new_error(module_global("SecretProviderError"),
                           format("Failed to initialise Azure Key Vault client for %R: %S",
                                  vault_url.ptr(), handled.ptr())),
                 handled, handled);
    });
  }
}

nb::object provider_get_secret(nb::handle self, nb::handle key) {
  std::vector<nb::object> sdk = unpack(module_global("_import_azure")(), 4);
  nb::handle not_found = sdk[2], http_error = sdk[3];
  nb::object name = key.attr("replace")("_", "-");
  nb::object value;
  try {
    nb::object client = steal_or_throw(PyObject_GetAttr(self.ptr(), name_client()));
    nb::object secret = client.attr("get_secret")(name);
    value = secret.attr("value");
  } catch (nb::python_error& e) {
    nb::object handled = nb::borrow(e.value());
    if (error_matches(e, not_found)) {
      // Absent from the vault is a plain miss, reported with the caller's key.
      in_handler(handled, [&] {
        raise_from(new_error(module_global("SecretNotFoundError"), key), nb::none(), handled);
      });
    }
    if (error_matches(e, http_error)) {
      // The SDK error of a success answer ends its text with the body read,
      // so nothing may chain back to it: a printed traceback or
      // logging.exception would show the secret. An error answer's body holds
      // none and stays the cause.
      auto provider_error = [&] {
        return new_error(module_global("SecretProviderError"),
                         format("Azure Key Vault HTTP error for secret %R: %U", key.ptr(),
                                error_text(handled).ptr()));
      };
      if (on_success_answer(handled)) raise_from(provider_error(), nb::none(), nb::none());
      in_handler(handled, [&] { raise_from(provider_error(), handled, handled); });
    }
    throw;
  }
  if (value.is_none()) raise(module_global("SecretNotFoundError"), key);
  return value;
}

}  // namespace

}  // namespace tv::secrets::azure

NB_MODULE(azure, m) {
  namespace az = tv::secrets::azure;
  namespace nb = tv::nb;
  tv::init_module(m);
  m.doc() = "Secrets read from Azure Key Vault on demand.";
  nb::object base = tv::secrets::bind_host_interface(m);
  tv::def(m, "_import_azure", &az::import_azure, "() -> tuple[Any, Any, type[Exception], type[Exception]]",
          "Load the Azure SDK: returns (DefaultAzureCredential, SecretClient, "
          "ResourceNotFoundError, HttpResponseError).");

  nb::dict ns;
  ns["__doc__"] =
      "Reads individual secrets from Azure Key Vault on demand.\n\n"
      "Authenticates with DefaultAzureCredential, which works with managed "
      "identities, environment credentials and interactive logins without any "
      "change to the application. A key is read from the vault secret named by "
      "the key with every '_' replaced by '-'.";
  ns["__init__"] = tv::method(
      "__init__", &az::init_provider, "(self, vault_url: str) -> None",
      "A client of the vault at `vault_url`; nothing is read yet. Raises ImportError (with "
      "the install hint) when the SDK is missing, and SecretProviderError when the "
      "credential or the client cannot be built.");
  ns["get_secret"] = tv::method(
      "get_secret", &az::provider_get_secret, "(self, key: str) -> str",
      "Read the vault secret named `key` with every '_' turned into '-'. Every read asks "
      "the vault: a client's first read makes two requests (the SDK's challenge exchange), "
      "and the credential makes token requests of its own. Raises SecretNotFoundError for "
      "an absent secret or one without a value, SecretProviderError when the vault or the "
      "credential answers with an error, and the SDK's own error when the vault cannot be "
      "reached.");
  m.attr("AzureKeyVaultProvider") =
      tv::make_class("AzureKeyVaultProvider", nb::make_tuple(base), ns);
}
