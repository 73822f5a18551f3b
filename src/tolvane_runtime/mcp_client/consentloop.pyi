import base64 as base64
import hashlib as hashlib
import hmac as hmac
import inspect as inspect
import logging
import secrets as secrets
import webbrowser as webbrowser
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Final
from urllib.parse import parse_qs as parse_qs, urlencode as urlencode, urlsplit as urlsplit

import httpx as httpx

from .config import McpClientConfig as McpClientConfig, RedirectMode as RedirectMode
from .dcr import (
    _check_redirect_uri as _check_redirect_uri,
    resolve_client_registration as resolve_client_registration,
    resolve_redirect_uris as resolve_redirect_uris,
)
from .discovery import (
    DiscoveryResult as DiscoveryResult,
    discover as discover,
    discovery_cache_for_config as discovery_cache_for_config,
)
from .exceptions import (
    McpConsentloopAborted as McpConsentloopAborted,
    McpOAuthConfigurationError as McpOAuthConfigurationError,
    McpOAuthSecurityError as McpOAuthSecurityError,
)
from .redirect_listener import (
    AuthorizationCallback as AuthorizationCallback,
    LoopbackRedirectListener as LoopbackRedirectListener,
)
from .storage import ClientRegistration as ClientRegistration, RegistrationStore as RegistrationStore

_TIMEOUT: Final[float]
_PKCE_UNRESERVED: Final[str]
logger: logging.Logger

@dataclass(frozen=True)
class PkcePair:
    code_verifier: str = field(repr=False)
    code_challenge: str

@dataclass(frozen=True)
class AuthorizationSession:
    state: str
    pkce: PkcePair
    redirect_uri: str
    resource: str

@dataclass(frozen=True)
class OAuthTokenSet:
    access_token: str = field(repr=False)
    token_type: str
    expires_in: int | None
    refresh_token: str | None = field(repr=False)
    scope: str | None
    raw: dict[str, Any] = field(repr=False)

def generate_pkce_pair() -> PkcePair: ...
def generate_state() -> str: ...
def build_authorization_url(
    *,
    authorization_endpoint: str,
    client_id: str,
    redirect_uri: str,
    scope: str,
    state: str,
    pkce: PkcePair,
    resource: str,
) -> str: ...
def _qs_first(qs: Mapping[str, list[str]], key: str) -> str | None: ...
def _optional_int(value: object) -> int | None: ...
def _basic_auth_header(registration: ClientRegistration) -> str | None: ...

class AuthorizationCodeFlow:
    def __init__(
        self,
        config: McpClientConfig,
        *,
        discovery: DiscoveryResult | None = None,
        registration: ClientRegistration | None = None,
        registration_store: RegistrationStore | None = None,
    ) -> None: ...
    @property
    def pending_session(self) -> AuthorizationSession | None: ...
    async def ensure_discovery(self, *, www_authenticate: str | None = None) -> DiscoveryResult: ...
    async def prepare_authorization_session(
        self, *, redirect_uri: str
    ) -> tuple[AuthorizationSession, str]: ...
    def validate_callback(self, callback: AuthorizationCallback, *, expected_state: str) -> str: ...
    async def exchange_code(
        self,
        code: str,
        *,
        session: AuthorizationSession,
        http_client: httpx.AsyncClient | None = None,
    ) -> OAuthTokenSet: ...
    async def run_loopback_authorization(
        self, *, open_browser: bool = True, timeout: float = 300.0
    ) -> OAuthTokenSet: ...
    async def start_authorization(
        self, *, redirect_uri: str | None = None, open_browser: bool = False
    ) -> str: ...
    async def complete_authorization_with_callback_url(self, callback_url: str) -> OAuthTokenSet: ...
