"""Service-account keys and a counting secret provider for the Google provider's tests."""

from __future__ import annotations

import functools
import json
import threading
from typing import Any

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

from tolvane_runtime.secrets import SecretProvider

CLIENT_EMAIL = "drive-sync@tolvane-tests.iam.gserviceaccount.com"
DRIVE_SCOPE = "https://www.googleapis.com/auth/drive"
SECRET_NAME = "gdrive_sa_json"
# Nothing listens here; the tests that talk to a token endpoint pass their own.
UNUSED_TOKEN_URI = "http://127.0.0.1:9/token"


@functools.cache
def _key() -> rsa.RSAPrivateKey:
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def private_pem() -> str:
    return _key().private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode()


def public_pem() -> str:
    return _key().public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode()


def pem_body_lines() -> list[str]:
    """The base64 lines of the private key: none may show in any error or record."""
    return [line for line in private_pem().splitlines() if not line.startswith("-----")]


def key_info(token_uri: str = UNUSED_TOKEN_URI) -> dict[str, Any]:
    """A service-account key in the shape Google issues it."""
    return {
        "type": "service_account",
        "project_id": "tolvane-tests",
        "private_key_id": "4f1c2a9e0b7d",
        "private_key": private_pem(),
        "client_email": CLIENT_EMAIL,
        "client_id": "104729301928374650912",
        "auth_uri": "https://accounts.google.com/o/oauth2/auth",
        "token_uri": token_uri,
        "auth_provider_x509_cert_url": "https://www.googleapis.com/oauth2/v1/certs",
        "client_x509_cert_url": "https://www.googleapis.com/robot/v1/metadata/x509/drive-sync",
        "universe_domain": "googleapis.com",
    }


def key_json(token_uri: str = UNUSED_TOKEN_URI) -> str:
    return json.dumps(key_info(token_uri), indent=2)


class CountingSecrets(SecretProvider):
    """Answers from a dict and records every read with the reading thread.

    A value that is an exception is raised instead of returned.
    """

    def __init__(self, values: dict[str, Any]) -> None:
        self.values = dict(values)
        self.reads: list[tuple[str, int]] = []

    def get_secret(self, key: str) -> Any:
        self.reads.append((key, threading.get_ident()))
        value = self.values[key]
        if isinstance(value, BaseException):
            raise value
        return value
