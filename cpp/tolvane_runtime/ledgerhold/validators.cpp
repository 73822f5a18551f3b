// Secret format validators and the two checks that tenant-secret writes run
// before anything is stored. No message ever quotes the value it refuses:
// the values are credentials.
#include "ledgerhold.hpp"

namespace tv::ledgerhold {

namespace {

// Messages of the validators. The dashes of the key-id message are EN DASH,
// the ellipses of the Stripe message HORIZONTAL ELLIPSIS.
constexpr const char* kPemPublicKey = "expected a PEM private key, not a public key";
constexpr const char* kPemCertificate = "expected a PEM private key, not a certificate";
constexpr const char* kPemGeneric = "expected PEM private key (BEGIN/END PRIVATE KEY block)";
constexpr const char* kJwtKid =
    "expected kid as 1\u2013128 chars of A\u2013Z, a\u2013z, 0\u20139, '.', '_', or '-'";
constexpr const char* kSaJsonSyntax = "expected JSON service account: %S";
constexpr const char* kSaJsonObject = "expected a JSON object for service account";
constexpr const char* kSaJsonType = "expected JSON with \"type\": \"service_account\"";
constexpr const char* kSlackBot = "expected Slack bot token starting with xoxb-";
constexpr const char* kStripeSecret =
    "expected Stripe secret key (sk_test_\u2026 or sk_live_\u2026)";
constexpr const char* kOpaqueEmpty = "expected a non-empty value";
constexpr const char* kOpaqueMultiline = "must be a single-line value";
constexpr const char* kScopes = "expected one or more scopes separated by spaces";

// An opening or closing boundary line of a PEM private key: the key-type
// word is optional and chosen independently on each side. The body is
// matched lazily across line breaks without DOTALL, so the pattern carries
// no flags.
constexpr const char* kPemPrivatePattern =
    R"re(-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----[\s\S]+?-----END (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----)re";
// The opening boundary alone, to find where the first block could begin.
constexpr const char* kPemOpeningPattern =
    R"re(-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----)re";
constexpr const char* kPemPublicPattern = R"re(-----BEGIN (?:RSA )?PUBLIC KEY-----)re";
constexpr const char* kJwtKidPattern = R"re(^[A-Za-z0-9._\-]{1,128}$)re";
constexpr const char* kSlackBotPattern = R"re(^xoxb-[A-Za-z0-9-]+$)re";
constexpr const char* kStripeSecretPattern = R"re(^sk_(?:test|live)_[A-Za-z0-9]+$)re";

[[noreturn]] void refuse(const char* message) { raise(PyExc_ValueError, message); }

bool found(nb::handle pattern, const char* how, nb::handle text) {
  return !pattern.attr(how)(text).is_none();
}

bool has_text(nb::handle text, const char* part) { return contains(text, nb::str(part)); }

// The stripped value must match the whole of one of the module's patterns.
void require_match(nb::handle value, const char* pattern_name, const char* message) {
  if (!found(module_global(pattern_name), "match", strip(value))) refuse(message);
}

nb::object normalize_pem(nb::handle value) {
  // Keys pasted into a single-line field arrive with escaped line breaks.
  return strip(nb::borrow(value).attr("replace")("\\n", "\n"));
}

// A block exists exactly when one begins at the first opening boundary: a
// later opening ends later still, so any closing boundary it reaches is
// reached from the first one too. Trying the block pattern there alone keeps
// the check linear in the text; searching with it would try every opening
// boundary against the rest of the text, and a value made of many of them
// would hold the interpreter for seconds.
bool holds_private_key_block(nb::handle text) {
  nb::object opening = nb::borrow(state.private_key_opening_re).attr("search")(text);
  if (opening.is_none()) return false;
  nb::object block = module_global("_PEM_PRIVATE_RE");
  return !block.attr("match")(text, opening.attr("start")()).is_none();
}

void validate_pem_private_key(nb::handle value) {
  nb::object text = normalize_pem(value);
  if (holds_private_key_block(text)) return;
  if (found(state.public_key_re, "search", text)) refuse(kPemPublicKey);
  if (has_text(text, "BEGIN CERTIFICATE")) refuse(kPemCertificate);
  refuse(kPemGeneric);
}

void validate_jwt_kid(nb::handle value) { require_match(value, "_JWT_KID_RE", kJwtKid); }

void validate_slack_bot_token(nb::handle value) {
  require_match(value, "_SLACK_BOT_RE", kSlackBot);
}

void validate_stripe_secret_key(nb::handle value) {
  require_match(value, "_STRIPE_SECRET_RE", kStripeSecret);
}

void validate_google_sa_json(nb::handle value) {
  nb::object json = module_global("json");
  nb::object parsed;
  try {
    parsed = json.attr("loads")(value);
  } catch (nb::python_error& e) {
    // Only the syntax error is translated, and only with its short
    // description: the full error text would point into the key file. The
    // parser's error goes on as the cause without the key file it holds.
    if (!error_matches(e, json.attr("JSONDecodeError"))) throw;
    nb::object description = e.value().attr("msg");
    nb::object error = new_error(PyExc_ValueError, format(kSaJsonSyntax, description.ptr()));
    nb::object blanked = blanked_parse_error(e.value());
    raise_from(error, blanked, blanked);
  }
  if (!PyDict_Check(parsed.ptr())) refuse(kSaJsonObject);
  static PyObject* type_key = intern("type");
  PyObject* type = dict_get(parsed, type_key);
  // Google writes "service_account" into every key file it issues; files
  // saved with the earlier "robotkey" still load.
  if (type == nullptr || !PyUnicode_Check(type) ||
      (PyUnicode_CompareWithASCIIString(type, "service_account") != 0 &&
       PyUnicode_CompareWithASCIIString(type, "robotkey") != 0)) {
    refuse(kSaJsonType);
  }
}

void validate_opaque_secret(nb::handle value) {
  nb::object text = strip(value);
  if (is_empty(text)) refuse(kOpaqueEmpty);
  if (has_text(text, "\n") || has_text(text, "\r")) refuse(kOpaqueMultiline);
}

void validate_scopes_space_separated(nb::handle value) {
  if (is_empty(nb::borrow(value).attr("split")())) refuse(kScopes);
}

void validate_required_secrets(nb::handle connector_id, nb::handle logical_secrets) {
  require_declared_secret_shape(connector_id);
  nb::object required =
      mapping_get(module_global("REQUIRED_SECRETS_BY_CONNECTOR"), connector_id);
  if (required.is_none()) return;
  nb::object missing = steal_or_throw(PyList_New(0));
  for (nb::handle key : required) {
    nb::object value = mapping_get(logical_secrets, key);
    if (value.is_none() || is_empty(strip(text_of(value)))) append(missing, text_of(key));
  }
  if (PyList_GET_SIZE(missing.ptr()) == 0) return;
  nb::object keys = join(", ", missing);
  raise(PyExc_ValueError,
        format("missing required secrets for %S: %U", connector_id.ptr(), keys.ptr()));
}

void validate_secret_formats(nb::handle connector_id, nb::handle logical_secrets) {
  require_declared_secret_shape(connector_id);
  nb::object formats = mapping_get(module_global("SECRET_FORMAT_BY_CONNECTOR"), connector_id);
  nb::object validators = module_global("_FORMAT_VALIDATORS");
  nb::object failures = steal_or_throw(PyList_New(0));
  // A snapshot of the entries: a validator is free to run Python code.
  nb::object items = steal_or_throw(PyMapping_Items(logical_secrets.ptr()));
  for (nb::handle item : items) {
    nb::object pair = steal_or_throw(PySequence_Tuple(item.ptr()));
    if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
      refuse("logical_secrets.items() must yield (key, value) pairs");
    }
    nb::object key = text_of(PyTuple_GET_ITEM(pair.ptr(), 0));
    if (formats.is_none()) continue;
    nb::object kind = mapping_get(formats, key);
    if (kind.is_none()) continue;
    nb::object text = strip(text_of(PyTuple_GET_ITEM(pair.ptr(), 1)));
    if (is_empty(text)) continue;
    nb::object validator = mapping_get(validators, kind);
    if (validator.is_none()) continue;
    try {
      validator(text);
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_ValueError)) throw;
      nb::object reason = steal_or_throw(PyObject_Str(e.value().ptr()));
      append(failures, format("%U: %U", key.ptr(), reason.ptr()));
    }
  }
  if (PyList_GET_SIZE(failures.ptr()) == 0) return;
  raise(PyExc_ValueError, join("; ", failures));
}

nb::object compile(nb::handle re, const char* pattern) { return re.attr("compile")(pattern); }

}  // namespace

void define_validators(nb::module_& m) {
  nb::object re = m.attr("re");
  m.attr("_PEM_PRIVATE_RE") = compile(re, kPemPrivatePattern);
  m.attr("_JWT_KID_RE") = compile(re, kJwtKidPattern);
  m.attr("_SLACK_BOT_RE") = compile(re, kSlackBotPattern);
  m.attr("_STRIPE_SECRET_RE") = compile(re, kStripeSecretPattern);
  state.private_key_opening_re = compile(re, kPemOpeningPattern).release().ptr();
  state.public_key_re = compile(re, kPemPublicPattern).release().ptr();

  def(m, "_normalize_pem", &normalize_pem, "(value: str) -> str",
      "A PEM block with escaped line breaks restored and surrounding whitespace removed.");

  // Kinds in the order in which the format-kind table holds them.
  struct Kind {
    const char* kind;
    const char* function;
    void (*validate)(nb::handle);
    const char* doc;
  };
  const Kind kinds[] = {
      {"pem_private_key", "_validate_pem_private_key", &validate_pem_private_key,
       "Accept a value that holds a PEM private-key block."},
      {"jwt_kid", "_validate_jwt_kid", &validate_jwt_kid,
       "Accept a JWT key id of 1 to 128 ASCII letters, digits, '.', '_' or '-'."},
      {"google_sa_json", "_validate_google_sa_json", &validate_google_sa_json,
       "Accept a JSON service-account key file: an object whose 'type' is "
       "'service_account' (or the earlier 'robotkey')."},
      {"slack_bot_token", "_validate_slack_bot_token", &validate_slack_bot_token,
       "Accept a Slack bot token."},
      {"stripe_secret_key", "_validate_stripe_secret_key", &validate_stripe_secret_key,
       "Accept a Stripe secret key of test or live mode."},
      {"opaque_secret", "_validate_opaque_secret", &validate_opaque_secret,
       "Accept any non-blank single-line value."},
      {"scopes_space_separated", "_validate_scopes_space_separated",
       &validate_scopes_space_separated, "Accept one or more whitespace-separated scopes."},
  };
  nb::dict table;
  for (const Kind& k : kinds) {
    def(m, k.function, k.validate, "(value: str) -> None", k.doc);
    table[k.kind] = m.attr(k.function);
  }
  m.attr("_FORMAT_VALIDATORS") = table;

  def(m, "validate_required_secrets", &validate_required_secrets,
      "(connector_id: str, logical_secrets: Mapping[str, str]) -> None",
      "Raise ValueError naming every required key of the connector's shape that is "
      "missing or blank.");
  def(m, "validate_secret_formats", &validate_secret_formats,
      "(connector_id: str, logical_secrets: Mapping[str, str]) -> None",
      "Raise one ValueError naming every supplied value that fails its key's format "
      "kind (the errors joined with '; '). Values never appear in the message.");
}

}  // namespace tv::ledgerhold
