import logging
from datetime import datetime as datetime, timezone as timezone
from ipaddress import ip_address as ip_address
from typing import Final
from urllib.parse import urlsplit as urlsplit

import httpx as httpx

from .config import McpClientConfig as McpClientConfig, RedirectMode as RedirectMode
from .discovery import DiscoveryResult as DiscoveryResult
from .exceptions import (
    McpOAuthConfigurationError as McpOAuthConfigurationError,
    McpOAuthRegistrationError as McpOAuthRegistrationError,
)
from .storage import ClientRegistration as ClientRegistration, RegistrationStore as RegistrationStore

_TIMEOUT: Final[float]
_DEFAULT_GRANT_TYPES: Final[list[str]]
_DEFAULT_RESPONSE_TYPES: Final[list[str]]
logger: logging.Logger

def resolve_redirect_uris(config: McpClientConfig, loopback_uri: str | None = None) -> list[str]: ...
def _is_loopback_uri(uri: str) -> bool: ...
def _check_redirect_uri(uri: str, *, production: bool = False, any_loopback: bool = False) -> None: ...
def token_endpoint_auth_method(config: McpClientConfig) -> str: ...
async def register_dynamic_client(
    config: McpClientConfig,
    discovery: DiscoveryResult,
    *,
    redirect_uris: list[str],
    http_client: httpx.AsyncClient | None = None,
) -> ClientRegistration: ...
async def resolve_client_registration(
    config: McpClientConfig,
    discovery: DiscoveryResult,
    *,
    redirect_uris: list[str],
    store: RegistrationStore | None = None,
    http_client: httpx.AsyncClient | None = None,
) -> ClientRegistration: ...
