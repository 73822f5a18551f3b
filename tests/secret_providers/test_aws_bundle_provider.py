"""AwsSecretsManagerProvider against moto's server on loopback."""

from __future__ import annotations

import json
import logging
import types

import boto3
import pytest
from botocore.exceptions import BotoCoreError, ClientError, EndpointConnectionError

from tolvane_runtime.secrets import aws
from tolvane_runtime.secrets.base import SecretNotFoundError, SecretProviderError

BUNDLE = {
    "epic_client_id": "epic-id-1",
    "epic_client_secret": "epic-s3cret-1",
    "blank": "",
    "nothing": None,
    "number": 5,
    "flag": True,
    "items": ["list-s3cret"],
    "nested": {"inner": "nested-s3cret"},
}


@pytest.fixture
def bundle(secretsmanager):
    secretsmanager.put_bundle("connectors/epic", BUNDLE)
    return secretsmanager


@pytest.mark.parametrize(
    ("key", "expected"),
    [("epic_client_id", "epic-id-1"), ("blank", ""), ("nothing", None)],
)
def test_reads_bundle_members(bundle, key, expected):
    provider = aws.AwsSecretsManagerProvider("connectors/epic")
    assert provider.get_secret(key) == expected
    assert provider._data == BUNDLE


@pytest.mark.parametrize("key", ["epic-client-id", "EPIC_CLIENT_ID", "absent"])
def test_absent_member_is_not_found(bundle, key):
    provider = aws.AwsSecretsManagerProvider("connectors/epic")

    with pytest.raises(SecretNotFoundError) as info:
        provider.get_secret(key)

    assert info.value.args == (key,)
    assert info.value.__cause__ is None
    assert info.value.__suppress_context__


@pytest.mark.parametrize(("key", "type_name"), [("number", "int"), ("flag", "bool"), ("items", "list"), ("nested", "dict")])
def test_member_that_is_not_text_is_a_type_error(bundle, key, type_name):
    provider = aws.AwsSecretsManagerProvider("connectors/epic")

    with pytest.raises(TypeError) as info:
        provider.get_secret(key)

    message = str(info.value)
    assert "str" in message and type_name in message
    assert "s3cret" not in message


def test_bundle_is_read_at_construction_and_never_again(bundle, secretsmanager, monkeypatch, dead_port):
    provider = aws.AwsSecretsManagerProvider("connectors/epic")
    secretsmanager.client().put_secret_value(
        SecretId="connectors/epic", SecretString=json.dumps({"epic_client_id": "rotated"})
    )
    # Were a read to reach AWS now, it would fail.
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", f"http://127.0.0.1:{dead_port}")

    assert provider.get_secret("epic_client_id") == "epic-id-1"
    assert provider.get_secret("epic_client_secret") == "epic-s3cret-1"

    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", secretsmanager.endpoint)
    assert aws.AwsSecretsManagerProvider("connectors/epic").get_secret("epic_client_id") == "rotated"


def test_default_region_wins_over_the_environment(secretsmanager, monkeypatch):
    secretsmanager.put_bundle("regional", {"where": "us-east-1"})
    secretsmanager.put_bundle("regional", {"where": "eu-west-1"}, region="eu-west-1")
    monkeypatch.setenv("AWS_DEFAULT_REGION", "eu-west-1")
    monkeypatch.setenv("AWS_REGION", "eu-west-1")

    assert aws.AwsSecretsManagerProvider("regional").get_secret("where") == "us-east-1"
    assert aws.AwsSecretsManagerProvider("regional", "eu-west-1").get_secret("where") == "eu-west-1"
    assert (
        aws.AwsSecretsManagerProvider(secret_name="regional", region="eu-west-1").get_secret("where")
        == "eu-west-1"
    )


def test_missing_bundle_is_not_found(secretsmanager):
    with pytest.raises(SecretNotFoundError) as info:
        aws.AwsSecretsManagerProvider("connectors/missing")

    assert info.value.args == ("connectors/missing",)
    cause = info.value.__cause__
    assert isinstance(cause, ClientError)
    assert cause.response["Error"]["Code"] == "ResourceNotFoundException"


def test_other_service_error_names_code_and_bundle(bundle, secretsmanager):
    secretsmanager.client().delete_secret(SecretId="connectors/epic", RecoveryWindowInDays=7)

    with pytest.raises(SecretProviderError) as info:
        aws.AwsSecretsManagerProvider("connectors/epic")

    assert str(info.value) == "AWS Secrets Manager error (InvalidRequestException): connectors/epic"
    assert isinstance(info.value.__cause__, ClientError)


@pytest.mark.parametrize(
    ("name", "message"),
    [
        ("connectors/epic", "AWS connection error for secret 'connectors/epic'"),
        ("it's", "AWS connection error for secret \"it's\""),
    ],
)
def test_dead_endpoint_is_a_connection_error(secretsmanager, monkeypatch, dead_port, name, message):
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", f"http://127.0.0.1:{dead_port}")

    with pytest.raises(SecretProviderError) as info:
        aws.AwsSecretsManagerProvider(name)

    assert str(info.value) == message
    assert isinstance(info.value.__cause__, EndpointConnectionError)


@pytest.mark.parametrize("text", ["[1, 2]", '"just text"', "5", "null", "true"])
def test_bundle_that_is_not_an_object_fails_every_read(secretsmanager, text):
    secretsmanager.put_bundle("odd", text)
    provider = aws.AwsSecretsManagerProvider("odd")

    with pytest.raises(TypeError):
        provider.get_secret("epic_client_id")


def test_bundle_that_is_not_json_passes_the_decode_error(secretsmanager):
    secretsmanager.put_bundle("broken", "{not json")
    with pytest.raises(json.JSONDecodeError):
        aws.AwsSecretsManagerProvider("broken")


def test_binary_secret_has_no_text(secretsmanager):
    secretsmanager.client().create_secret(Name="binary", SecretBinary=b"\x00\x01")
    with pytest.raises(KeyError) as info:
        aws.AwsSecretsManagerProvider("binary")
    assert info.value.args == ("SecretString",)


class _FailingClient:
    def __init__(self, error):
        self.error = error

    def get_secret_value(self, **kwargs):
        raise self.error


@pytest.mark.parametrize(
    ("error", "expected", "context"),
    [
        # A refusal without an error code: the lookup's KeyError escapes the
        # handler, with the refusal as its context.
        (ClientError({"Error": {"Message": "no code"}}, "GetSecretValue"), KeyError, ClientError),
        (RuntimeError("not an SDK error"), RuntimeError, None),
    ],
)
def test_untranslated_failures(monkeypatch, error, expected, context):
    fake_boto3 = types.SimpleNamespace(client=lambda *args, **kwargs: _FailingClient(error))
    monkeypatch.setattr(aws, "_import_boto", lambda: (fake_boto3, BotoCoreError, ClientError))

    with pytest.raises(expected) as info:
        aws.AwsSecretsManagerProvider("connectors/epic")

    if context is None:
        assert info.value is error
    else:
        assert isinstance(info.value.__context__, context)


def test_no_log_record_carries_the_bundle(bundle, secretsmanager, caplog):
    caplog.set_level(logging.DEBUG)

    provider = aws.AwsSecretsManagerProvider("connectors/epic")

    assert provider.get_secret("epic_client_secret") == "epic-s3cret-1"
    parsers = [r for r in caplog.records if r.name == "botocore.parsers"]
    assert parsers, "botocore logged no answer at DEBUG; the check would prove nothing"
    assert not [r for r in caplog.records if "s3cret" in r.getMessage()]

    # The host's own boto3 calls keep their debug records whole.
    caplog.clear()
    secretsmanager.client().get_secret_value(SecretId="connectors/epic")
    assert [r for r in caplog.records if "epic-s3cret-1" in r.getMessage()]
