"""The other modules, a line or two each: secret stores, the other auth
providers, SDK actions described as data, the MCP server process's tenant
selection and the outbound gate on its own.

The vendor SDK's client is the demo's stand-in (demo/local_services.py).

AWS Secrets Manager is moto's server on 127.0.0.1; the Key Vault provider is
built but never asked, as every key read here is in the AWS bundle. Run with
the project's environment after an in-place build:
`.venv/bin/python examples/other_modules.py`.
"""

from __future__ import annotations

import sys
from pathlib import Path

# The demo's local servers; the package comes from the project's environment.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))

import asyncio  # noqa: E402
import importlib  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
from typing import Any  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402
from pydantic import BaseModel  # noqa: E402

from local_services import DriveClient  # noqa: E402
from tolvane_runtime import settlebook  # noqa: E402

MAPS_KEY = "maps-key-of-the-example"


def service_account_json() -> str:
    """A Google service account key, generated here; nothing ever uses it to sign in."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()).decode()
    return json.dumps({
        "type": "service_account", "project_id": "example", "private_key_id": "k1",
        "private_key": pem, "client_email": "drive-reader@example.iam.gserviceaccount.com",
        "client_id": "1", "token_uri": "https://oauth2.googleapis.com/token",
    })


def serve_bundle(endpoint: str) -> None:
    """Point the AWS SDK at moto's server and store the connectors' bundle there."""
    os.environ.update({
        "AWS_ENDPOINT_URL_SECRETS_MANAGER": endpoint, "AWS_ACCESS_KEY_ID": "testing",
        "AWS_SECRET_ACCESS_KEY": "testing", "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.devnull, "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    })
    bundle = {"maps_api_key": MAPS_KEY, "gdrive_sa_json": service_account_json()}
    boto3: Any = importlib.import_module("boto3")      # the AWS SDK ships no type information
    boto3.client("secretsmanager", region_name="eu-west-1").create_secret(
        Name="connectors/bundle", SecretString=json.dumps(bundle))


class ListFiles(BaseModel):
    folder: str


async def main() -> None:
    # Secret stores: any object with get_secret(name) will do where a provider is asked for
    from tolvane_runtime.secrets.chained import ChainedSecretProvider
    from tolvane_runtime.secrets.aws import AwsSecretsManagerProvider
    from tolvane_runtime.secrets.azure import AzureKeyVaultProvider
    bundle = AwsSecretsManagerProvider("connectors/bundle", "eu-west-1")  # fetches the bundle now
    vault = AzureKeyVaultProvider("https://acme-connectors.vault.azure.net")  # reads on demand
    secrets = ChainedSecretProvider(bundle, vault)   # a key the bundle lacks is read from the vault

    # Other auth providers
    from tolvane_runtime.auth.robotkey import RobotkeyAuthProvider
    from tolvane_runtime.auth.urlstamp import UrlstampAuthProvider
    from tolvane_runtime.auth.blankpass import BlankpassProvider
    creds = await RobotkeyAuthProvider(secret_provider=secrets,
                                       sa_json_secret="gdrive_sa_json").get_client_credentials()
    params = await UrlstampAuthProvider(secret_provider=secrets, secret_key="maps_api_key",
                                        name="key").get_query_params()    # {"key": "..."}
    none = BlankpassProvider()
    print("credentials:", type(creds).__module__, type(creds).__name__)
    print("query parameter:", list(params), "no-op headers:", await none.get_headers())

    # SDK actions described as data
    from tolvane_runtime.callshape import Callshape, execute_spec_in_thread
    spec = Callshape(("files",), "list", kwargs_from_model={"folder": "q"},
                     constant_kwargs={"fields": "files(id,name)"})
    result = await execute_spec_in_thread(DriveClient(), spec, ListFiles(folder="reports"))
    print("sdk call:", result)

    # The MCP server process's tenant selection
    from tolvane_runtime.seatwatch import SeatwatchOverlay
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {"name": "main"})

    def coverage(tenant: str, name: str) -> tuple[list[str], list[str]]:
        views = store.list(tenant)      # connectors with a configuration of that name, and without
        return (sorted({v["connector_id"] for v in views if v["name"] == name}),
                sorted({v["connector_id"] for v in views if v["name"] != name}))

    overlay = SeatwatchOverlay(store_has_tenant=lambda t: t in store.list_tenants(),
                               config_coverage=coverage)
    tenant = overlay.effective_tenant_id(tenant_arg="acme", resolve_from_request=lambda: "")
    print("tool call runs as:", tenant)

    # The outbound gate on its own
    from tolvane_runtime.egressguard import SsrfBlockedError, assert_safe_destination
    try:
        await assert_safe_destination("http://169.254.169.254/latest/meta-data/")
    except SsrfBlockedError as exc:
        print("refused:", exc)


if __name__ == "__main__":
    logging.getLogger("werkzeug").setLevel(logging.WARNING)   # moto's request log
    moto = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    moto.start()
    try:
        host, port = moto.get_host_and_port()
        serve_bundle(f"http://{host}:{port}")
        asyncio.run(main())
    finally:
        moto.stop()
