"""Test-suite set-up shared by every subsystem's tests."""

from __future__ import annotations

import json
import os
import sys
import urllib.request
from pathlib import Path

import pytest

from tvpaths import PACKAGE_ROOT, TEST_MODULES

sys.path.insert(0, str(TEST_MODULES))
sys.path.insert(0, str(PACKAGE_ROOT))

# Cloud SDKs must never probe an instance-metadata address from a test.
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

# Variables that change what the library does; a test sets the ones it needs.
_HOST_VARIABLES = (
    "EPIC_FHIR_BASE_URL",
    "EPIC_TOKEN_URL",
    "CERNER_FHIR_BASE_URL",
    "CERNER_TOKEN_URL",
    "SALESFORCE_TOKEN_URL",
    "SALESFORCE_INSTANCE_URL",
)


def pytest_sessionstart(session: pytest.Session) -> None:
    import tolvane_runtime

    where = Path(tolvane_runtime.__file__).resolve().parent
    assert where == (PACKAGE_ROOT / "tolvane_runtime").resolve(), where


@pytest.fixture(autouse=True)
def _clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in list(os.environ):
        upper = name.upper()
        if upper.startswith(("TV_", "TOOLHIVE_")) or upper in _HOST_VARIABLES:
            monkeypatch.delenv(name)


@pytest.fixture
def overlay():
    """The host's real secrets overlay, emptied for the test and restored after it."""
    from tolvane_runtime.secrets import OverlaySecretProvider

    o = OverlaySecretProvider.instance()
    before = o.export()
    o.replace_all({})
    yield o
    o.replace_all(before)


# --- AWS ------------------------------------------------------------------------


@pytest.fixture(scope="session")
def moto_endpoint():
    from moto.server import ThreadedMotoServer

    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


class SecretsManager:
    """The test's own view of the moto server, for arranging bundles."""

    def __init__(self, endpoint: str) -> None:
        import boto3

        self.endpoint = endpoint
        self._clients = {}
        self._boto3 = boto3

    def client(self, region: str = "us-east-1"):
        if region not in self._clients:
            self._clients[region] = self._boto3.client(
                "secretsmanager",
                region_name=region,
                endpoint_url=self.endpoint,
                aws_access_key_id="testing",
                aws_secret_access_key="testing",
            )
        return self._clients[region]

    def put_bundle(self, name: str, bundle, *, region: str = "us-east-1") -> None:
        text = bundle if isinstance(bundle, str) else json.dumps(bundle)
        self.client(region).create_secret(Name=name, SecretString=text)


@pytest.fixture
def secretsmanager(moto_endpoint, monkeypatch):
    """An empty Secrets Manager that the providers reach through the SDK's
    own endpoint setting, with dummy credentials from the environment and no
    configuration file of the machine's."""
    import boto3

    request = urllib.request.Request(f"{moto_endpoint}/moto-api/reset", method="POST")
    with urllib.request.urlopen(request, timeout=10):
        pass
    monkeypatch.setenv("AWS_ENDPOINT_URL_SECRETS_MANAGER", moto_endpoint)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "testing")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_RETRY_MODE", "standard")
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    # A fresh default session, so no state carries over between tests.
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", None)
    return SecretsManager(moto_endpoint)
