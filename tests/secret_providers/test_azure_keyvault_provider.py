"""AzureKeyVaultProvider against the real SecretClient and a loopback vault."""

from __future__ import annotations

import logging
import traceback

import pytest
from azure.core.exceptions import HttpResponseError
from errorchain import exception_chain

from tolvane_runtime.secrets import azure
from tolvane_runtime.secrets.base import SecretNotFoundError, SecretProviderError


@pytest.fixture
def provider(keyvault):
    return azure.AzureKeyVaultProvider(keyvault.url)


@pytest.mark.parametrize(
    ("key", "vault_name"),
    [
        ("epic_client_id", "epic-client-id"),
        ("epic-client-id", "epic-client-id"),
        ("Mixed_Case__key", "Mixed-Case--key"),
    ],
)
def test_reads_the_hyphenated_vault_name_once_per_read(keyvault, provider, key, vault_name):
    keyvault.put(vault_name, "s3cr3t-value")

    assert provider.get_secret(key) == "s3cr3t-value"
    assert provider.get_secret(key) == "s3cr3t-value"
    assert keyvault.reads == [vault_name, vault_name]


def test_credential_is_asked_for_the_challenged_scope(keyvault, monkeypatch):
    made = []

    class Recording(azure._import_azure()[0]):
        def __init__(self):
            super().__init__()
            made.append(self)

    sdk = azure._import_azure()
    monkeypatch.setattr(azure, "_import_azure", lambda: (Recording, *sdk[1:]))
    keyvault.put("k", "v")

    assert azure.AzureKeyVaultProvider(vault_url=keyvault.url).get_secret("k") == "v"
    [credential] = made
    assert credential.scopes[-1] == ("https://vault.azure.net/.default",)


def test_empty_value_is_an_answer(keyvault, provider):
    keyvault.put("blank", "")
    assert provider.get_secret("blank") == ""


@pytest.mark.parametrize("held", ["null value", "absent"])
def test_missing_value_is_not_found_with_the_callers_key(keyvault, provider, held):
    if held == "null value":
        keyvault.put("epic-client-id", None)

    with pytest.raises(SecretNotFoundError) as info:
        provider.get_secret("epic_client_id")

    assert info.value.args == ("epic_client_id",)
    assert info.value.__cause__ is None
    assert keyvault.reads == ["epic-client-id"]


def test_not_found_hides_the_sdk_error(keyvault, provider):
    with pytest.raises(SecretNotFoundError) as info:
        provider.get_secret("gone")
    assert info.value.__suppress_context__


@pytest.mark.parametrize(
    ("key", "quoted"),
    [
        ("epic_client_id", "'epic_client_id'"),
        ("it's_key", '"it\'s_key"'),
    ],
)
def test_http_error_names_the_quoted_key(keyvault, provider, key, quoted):
    keyvault.fail(key.replace("_", "-"), 403, "Forbidden", "Caller is not authorized")

    with pytest.raises(SecretProviderError) as info:
        provider.get_secret(key)

    cause = info.value.__cause__
    assert isinstance(cause, HttpResponseError)
    assert cause.status_code == 403
    assert str(info.value) == f"Azure Key Vault HTTP error for secret {quoted}: {cause}"
    assert "Caller is not authorized" in str(info.value)


def test_unreadable_success_answer_chains_to_nothing_that_holds_the_value(keyvault, provider):
    # A success answer that breaks off mid-document (after the vault's bearer
    # challenge): the SDK's own error ends its text with the body, and with
    # it the secret, so nothing may lead back to that error.
    keyvault.answer("torn", 200, '{"value": "torn-s3cret", "id": ')

    with pytest.raises(SecretProviderError) as info:
        provider.get_secret("torn")

    error = info.value
    assert type(error) is SecretProviderError
    assert str(error).startswith("Azure Key Vault HTTP error for secret 'torn': ")
    assert error.__cause__ is None and error.__context__ is None and error.__suppress_context__
    assert exception_chain(error) == [error]
    shown = [repr(error), repr(error.args), repr(vars(error)), "".join(traceback.format_exception(error))]
    assert [text for text in shown if "torn-s3cret" in text] == []
    assert keyvault.reads == ["torn"]


def test_failures_leave_the_provider_usable(keyvault, provider):
    keyvault.fail("flaky", 400, "BadParameter", "not now")
    with pytest.raises(SecretProviderError):
        provider.get_secret("flaky")
    keyvault.put("flaky", "back")
    assert provider.get_secret("flaky") == "back"


def test_other_failures_pass_untranslated(keyvault, monkeypatch):
    broken = ConnectionResetError("vault went away")

    class Client:
        def __init__(self, **kwargs):
            pass

        def get_secret(self, name):
            raise broken

    sdk = azure._import_azure()
    monkeypatch.setattr(azure, "_import_azure", lambda: (sdk[0], Client, *sdk[2:]))

    with pytest.raises(ConnectionResetError) as info:
        azure.AzureKeyVaultProvider(keyvault.url).get_secret("k")
    assert info.value is broken


def test_vault_url_the_sdk_refuses():
    # The real loader and the real default credential, which only touches
    # the network when asked for a token.
    with pytest.raises(SecretProviderError) as info:
        azure.AzureKeyVaultProvider("")

    cause = info.value.__cause__
    assert isinstance(cause, ValueError)
    assert str(info.value) == f"Failed to initialise Azure Key Vault client for '': {cause}"


def test_credential_failure_is_a_provider_error(keyvault, monkeypatch):
    class NoCredential:
        def __init__(self):
            raise RuntimeError("no identity available")

    sdk = azure._import_azure()
    monkeypatch.setattr(azure, "_import_azure", lambda: (NoCredential, *sdk[1:]))

    with pytest.raises(SecretProviderError) as info:
        azure.AzureKeyVaultProvider(keyvault.url)
    assert str(info.value) == (
        f"Failed to initialise Azure Key Vault client for {keyvault.url!r}: no identity available"
    )
    assert isinstance(info.value.__cause__, RuntimeError)


def test_no_log_record_carries_the_value(keyvault, provider, caplog):
    keyvault.put("epic-client-secret", "very-s3cret-value")
    caplog.set_level(logging.DEBUG)

    assert provider.get_secret("epic_client_secret") == "very-s3cret-value"

    assert caplog.records, "the SDK logged nothing at DEBUG; the check would prove nothing"
    assert not [r for r in caplog.records if "very-s3cret-value" in r.getMessage()]
