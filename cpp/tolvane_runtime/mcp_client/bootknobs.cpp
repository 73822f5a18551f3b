// The MCP client's OAuth configuration, read from the environment.
//
// Every value is read from os.environ at each call and handled with the
// interpreter's own str.strip, str.lower and int(), so that whitespace,
// signs and digits count exactly as they would in Python code. Nothing is
// cached and nothing is logged: the client secret passes through here.
#include <tv/core.hpp>

#include "host.hpp"

namespace {

namespace nb = nanobind;
using tv::truthy;

// Looks up the record and enum classes by name when a config is built. The names used in
// config_from_env are the ones listed in the module's import from "config", so a name added there
// has to be added to that list too.
nb::object g(const char* name) { return tv::module_global(name); }

// The value of a variable that is set and non-empty, else `fallback`; the
// choice is made on the raw value, before any trimming.
nb::object env_or(const char* name, nb::handle fallback) {
  // An unset variable gives None and an empty one gives "", both falsy, so both take the fallback.
  // A value of only spaces is truthy and wins: TV_MCP_OAUTH_USER_ID set to two spaces ends as ""
  // after the caller's strip, not as "default-user".
  nb::object value = tv::getenv(name);
  return truthy(value) ? value : nb::borrow(fallback);
}

nb::object env_or(const char* name, const char* fallback) {
  return env_or(name, nb::str(fallback));
}

// int() of the variable, or of `fallback` when it is unset; an empty value
// is converted too, so that int() refuses it.
nb::object env_int(const char* name, const char* fallback) {
  nb::object value = tv::getenv(name);
  if (value.is_none()) value = nb::str(fallback);
  // Calling the int type itself keeps Python's parsing: " 60 " gives 60 and "-5" gives -5, as no
  // range is applied here, while "60.5" raises ValueError. That error leaves as a C++ exception
  // and ends the caller's work.
  return tv::steal_or_throw(
      PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), value.ptr()));
}

// The variable, or None when it is unset or empty; never trimmed.
nb::object env_or_none(const char* name) { return env_or(name, nb::none()); }

bool truthy_word(nb::handle val) {
  // None stands for an unset variable and has no strip method, so it must be answered before the
  // trimming below.
  if (val.is_none()) return false;
  nb::object word = tv::lower(tv::strip(val));
  // The whole word has to match after trimming and lower-casing: " YES " counts as true, while
  // "y", "enabled" and "" are false.
  for (const char* w : {"1", "true", "yes", "on"}) {
    if (word.equal(nb::str(w))) return true;
  }
  return false;
}

bool mcp_oauth_enabled() { return truthy_word(tv::getenv("TV_MCP_OAUTH_ENABLED")); }

nb::object legacy_static_mcp_token() {
  nb::object raw = tv::getenv("TOOLHIVE_MCP_BEARER_TOKEN");
  // The second variable is consulted only when the first is unset or empty. A first value of only
  // spaces still counts as chosen, so it trims to "" and the result is None even if the second one
  // is set.
  if (!truthy(raw)) raw = env_or("TOOLHIVE_MCP_API_KEY", "");
  nb::object token = tv::strip(raw);
  return truthy(token) ? token : nb::none();
}

nb::object mcp_oauth_user_id() { return tv::strip(env_or("TV_MCP_OAUTH_USER_ID", "default-user")); }

nb::object config_from_env(nb::handle server_url) {
  // An argument of None or "" falls through to the environment. An argument of only spaces is
  // truthy, so it is kept, trims to "" and raises below without the variable being consulted.
  nb::object url = truthy(server_url) ? nb::borrow(server_url) : env_or("TV_MCP_SERVER_URL", "");
  url = tv::strip(url);
  if (!truthy(url)) tv::raise(PyExc_ValueError, "MCP server URL required (argument or TV_MCP_SERVER_URL)");

  const bool production = truthy_word(tv::getenv("TV_MCP_OAUTH_PRODUCTION"));
  // The production flag only picks the default mode; an explicit value wins in either setting.
  // With production on and the variable unset the text is "configured-url", but a value of only
  // spaces trims to "" and so selects LOOPBACK below.
  nb::object mode_text =
      tv::lower(tv::strip(env_or("TV_MCP_OAUTH_REDIRECT_MODE", production ? "configured-url" : "loopback")));
  nb::object redirect_mode = g("RedirectMode");
  // Only one spelling selects CONFIGURED_URL. Any other text, such as "configured_url" with an
  // underscore, gives LOOPBACK without an error.
  nb::object mode = redirect_mode.attr(mode_text.equal(nb::str("configured-url")) ? "CONFIGURED_URL" : "LOOPBACK");
  nb::object store_text = tv::lower(tv::strip(env_or("TV_MCP_OAUTH_TOKEN_STORE", "os-keychain")));
  nb::object store_mode = g("TokenStoreMode");
  // The same rule as for the redirect mode: unrecognised text quietly becomes OS_KEYCHAIN.
  nb::object store = store_mode.attr(
      store_text.equal(nb::str("configured-secret-store")) ? "CONFIGURED_SECRET_STORE" : "OS_KEYCHAIN");

  nb::object server = g("McpServerConfig")(nb::arg("url") = url);
  nb::object scopes = tv::strip(env_or("TV_MCP_OAUTH_SCOPES", ""));
  // An unset id or secret reaches the record as an empty string, not as None.
  nb::object client_id = tv::strip(env_or("TV_MCP_OAUTH_CLIENT_ID", ""));
  nb::object client_secret = tv::strip(env_or("TV_MCP_OAUTH_CLIENT_SECRET", ""));
  nb::object client =
      g("AuthClientConfig")(nb::arg("clientId") = client_id, nb::arg("clientSecret") = client_secret);
  // The redirect URL, loopback host and loopback path are passed on as they are set; surrounding
  // whitespace is kept, unlike in the scopes and client values above.
  nb::object redirect_url = env_or("TV_MCP_OAUTH_REDIRECT_URL", "http://127.0.0.1:0/callback");
  nb::object loopback_host = env_or("TV_MCP_OAUTH_LOOPBACK_HOST", "127.0.0.1");
  nb::object loopback_path = env_or("TV_MCP_OAUTH_LOOPBACK_PATH", "/callback");
  nb::object redirect = g("AuthRedirectConfig")(nb::arg("mode") = mode, nb::arg("url") = redirect_url,
                                                nb::arg("loopbackHost") = loopback_host,
                                                nb::arg("loopbackPath") = loopback_path);
  nb::object discovery =
      g("AuthDiscoveryConfig")(nb::arg("cacheTtlSeconds") = env_int("TV_MCP_OAUTH_DISCOVERY_TTL", "3600"));
  // The variable switches the feature off, so the test is negated: unset, "0" or an unknown word
  // leaves it enabled, and "1" disables it.
  const bool dcr_enabled = !truthy_word(tv::getenv("TV_MCP_OAUTH_DCR_DISABLED"));
  nb::object dcr = g("AuthDcrConfig")(nb::arg("enabled") = dcr_enabled);
  // Converted after the discovery lifetime, so when both variables are malformed the error raised
  // is the one for the discovery value.
  nb::object refresh_lead = env_int("TV_MCP_OAUTH_REFRESH_LEAD", "60");
  nb::object token = g("AuthTokenConfig")(nb::arg("refreshLeadSeconds") = refresh_lead, nb::arg("store") = store);
  // Here None, not "", tells the record that nothing was set. A value of only spaces is not
  // treated as unset and is passed through.
  nb::object registration_path = env_or_none("TV_MCP_OAUTH_REGISTRATION_PATH");
  nb::object issuer_override = env_or_none("TV_MCP_OAUTH_ISSUER_OVERRIDE");

  nb::object auth = g("AuthConfig")(
      nb::arg("production") = production, nb::arg("scopes") = scopes, nb::arg("client") = client,
      nb::arg("redirect") = redirect, nb::arg("discovery") = discovery, nb::arg("dcr") = dcr,
      nb::arg("token") = token, nb::arg("registrationStorePath") = registration_path,
      nb::arg("issuerOverride") = issuer_override);
  return g("McpClientConfig")(nb::arg("server") = server, nb::arg("auth") = auth);
}

}  // namespace

NB_MODULE(bootknobs, m) {
  tv::init_module(m);
  m.doc() =
      "The MCP client's OAuth configuration from the environment, and the host's three small "
      "questions: is MCP OAuth on, which static credential did the MCP platform inject, and "
      "under which user id are MCP tokens kept. Every call reads the environment afresh.";

  tv::mcp_client::import_from_sibling(
      m, "config",
      {"AuthClientConfig", "AuthConfig", "AuthDcrConfig", "AuthDiscoveryConfig", "AuthRedirectConfig",
       "AuthTokenConfig", "McpClientConfig", "McpServerConfig", "RedirectMode", "TokenStoreMode"});

  tv::def(m, "_truthy", &truthy_word, "(val: str | None) -> bool",
          "True when `val`, stripped and lower-cased, is '1', 'true', 'yes' or 'on'; False for "
          "None and every other text.");
  tv::def(m, "mcp_oauth_enabled", &mcp_oauth_enabled, "() -> bool",
          "Whether MCP OAuth is switched on: TV_MCP_OAUTH_ENABLED is '1', 'true', 'yes' or 'on' "
          "(trimmed, any case). False when unset.");
  tv::def(m, "legacy_static_mcp_token", &legacy_static_mcp_token, "() -> str | None",
          "The static credential that the MCP platform (ToolHive) injects for MCP servers "
          "without OAuth.\n\n"
          "TOOLHIVE_MCP_BEARER_TOKEN when set and non-empty, else TOOLHIVE_MCP_API_KEY; chosen "
          "before trimming, then trimmed. None when that leaves nothing.");
  tv::def(m, "mcp_oauth_user_id", &mcp_oauth_user_id, "() -> str",
          "The user id under which the host stores MCP tokens: TV_MCP_OAUTH_USER_ID when set "
          "and non-empty, else 'default-user', trimmed (possibly to the empty text).");
  tv::def(m, "config_from_env", &config_from_env, "(*, server_url: str | None = None) -> McpClientConfig",
          "Build a new McpClientConfig from the TV_MCP_OAUTH_* variables.\n\n"
          "The server URL is `server_url` when non-empty, else TV_MCP_SERVER_URL, trimmed. "
          "The records are built with the host's camel-case keywords; the DCR client name keeps "
          "the record's default. The static platform credentials are never read here.\n\n"
          "Raises ValueError 'MCP server URL required (argument or TV_MCP_SERVER_URL)' before "
          "reading anything else when there is no URL, and int()'s own ValueError when "
          "TV_MCP_OAUTH_DISCOVERY_TTL or TV_MCP_OAUTH_REFRESH_LEAD is not a base-10 integer "
          "(set but empty included). Errors of the record constructors pass unchanged.");
}
