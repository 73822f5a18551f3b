"""The SDKs are loaded on first use only, with a clear error when absent."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from tolvane_runtime.secrets import aws as aws_provider
from tolvane_runtime.secrets import azure as azure_provider
from tolvane_runtime.secrets.base import SecretProvider
from tvpaths import PACKAGE_ROOT

AWS_MESSAGE = "boto3 is required for AwsSecretsManagerProvider."
AZURE_MESSAGE = (
    "azure-keyvault-secrets and azure-identity are required for AzureKeyVaultProvider."
)

SDK_MODULES = [
    "boto3",
    "botocore",
    "botocore.exceptions",
    "azure",
    "azure.identity",
    "azure.keyvault",
    "azure.keyvault.secrets",
    "azure.core",
    "azure.core.exceptions",
]

_WITHOUT_SDKS = f"""
import json, sys
for name in {SDK_MODULES!r}:
    sys.modules[name] = None
from tolvane_runtime.secrets import aws, azure, chained
report = {{}}
for label, make in (
    ("aws", lambda: aws.AwsSecretsManagerProvider("bundle")),
    ("azure", lambda: azure.AzureKeyVaultProvider("https://127.0.0.1:9")),
):
    try:
        make()
    except ImportError as error:
        report[label] = [str(error), type(error.__cause__).__name__]
member = type("Member", (), {{"get_secret": lambda self, key: "v-" + key}})()
report["chained"] = chained.ChainedSecretProvider(member).get_secret("k")
report["loaded"] = sorted(
    n for n, m in sys.modules.items() if m is not None and n.split(".")[0] in ("boto3", "botocore", "azure")
)
print(json.dumps(report))
"""


def test_modules_import_on_a_host_without_the_sdks():
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    out = subprocess.run(
        [sys.executable, "-c", _WITHOUT_SDKS], env=env, capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)

    assert report["aws"][0].startswith(AWS_MESSAGE)
    assert report["azure"][0].startswith(AZURE_MESSAGE)
    assert "tolvane-runtime[aws]" in report["aws"][0]
    assert "tolvane-runtime[azure]" in report["azure"][0]
    assert report["aws"][1] == report["azure"][1] == "ModuleNotFoundError"
    assert report["chained"] == "v-k"
    assert report["loaded"] == []


@pytest.mark.parametrize(
    ("loader", "message", "module"),
    [
        (aws_provider._import_boto, AWS_MESSAGE, "boto3"),
        (aws_provider._import_boto, AWS_MESSAGE, "botocore.exceptions"),
        (azure_provider._import_azure, AZURE_MESSAGE, "azure.identity"),
        (azure_provider._import_azure, AZURE_MESSAGE, "azure.keyvault.secrets"),
        (azure_provider._import_azure, AZURE_MESSAGE, "azure.core.exceptions"),
    ],
)
def test_one_missing_sdk_module(monkeypatch, loader, message, module):
    monkeypatch.setitem(sys.modules, module, None)

    with pytest.raises(ImportError) as info:
        loader()

    assert str(info.value).startswith(message)
    assert isinstance(info.value.__cause__, ModuleNotFoundError)
    assert module in str(info.value.__cause__)


def test_missing_name_in_an_sdk_module(monkeypatch):
    import azure.keyvault.secrets

    monkeypatch.delattr(azure.keyvault.secrets, "SecretClient")

    with pytest.raises(ImportError) as info:
        azure_provider._import_azure()

    assert str(info.value).startswith(AZURE_MESSAGE)
    assert "SecretClient" in str(info.value.__cause__)


def test_other_import_failures_pass_unchanged(monkeypatch):
    failure = RuntimeError("broken SDK install")

    class Failing:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "boto3":
                raise failure
            return None

    monkeypatch.delitem(sys.modules, "boto3", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Failing, *sys.meta_path])

    with pytest.raises(RuntimeError) as info:
        aws_provider._import_boto()
    assert info.value is failure


def test_loaders_return_the_sdk_parts():
    import boto3
    from azure.core.exceptions import HttpResponseError, ResourceNotFoundError
    from azure.identity import DefaultAzureCredential
    from azure.keyvault.secrets import SecretClient
    from botocore.exceptions import BotoCoreError, ClientError

    assert aws_provider._import_boto() == (boto3, BotoCoreError, ClientError)
    assert azure_provider._import_azure() == (
        DefaultAzureCredential,
        SecretClient,
        ResourceNotFoundError,
        HttpResponseError,
    )


@pytest.mark.parametrize(
    ("module", "loader", "make"),
    [
        (aws_provider, "_import_boto", lambda: aws_provider.AwsSecretsManagerProvider("bundle")),
        (
            azure_provider,
            "_import_azure",
            lambda: azure_provider.AzureKeyVaultProvider("https://127.0.0.1:9"),
        ),
    ],
)
def test_construction_passes_the_loaders_import_error(monkeypatch, module, loader, make):
    error = ImportError("replaced loader")

    def failing():
        raise error

    monkeypatch.setattr(module, loader, failing)
    with pytest.raises(ImportError) as info:
        make()
    assert info.value is error


@pytest.mark.parametrize(
    ("cls", "doc"),
    [
        (aws_provider.AwsSecretsManagerProvider,
         "Fetches a JSON secret bundle from AWS Secrets Manager at init time."),
        (azure_provider.AzureKeyVaultProvider,
         "Reads individual secrets from Azure Key Vault on demand."),
    ],
)
def test_is_a_secret_provider_without_extras(cls, doc):
    assert cls.__bases__ == (SecretProvider,)
    assert {k for k in vars(cls) if not k.startswith("_") or k == "__init__"} == {
        "__init__",
        "get_secret",
    }
    assert cls.__doc__.startswith(doc)
