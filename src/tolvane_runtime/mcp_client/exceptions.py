"""Host module (stand-in for the host package): errors of the MCP client's OAuth flow.

All four derive from :class:`Exception` alone. The flow raises them inside
blocks that catch the HTTP client's errors, so none of them may be a kind of
``httpx.HTTPError``.
"""

from __future__ import annotations

__all__ = [
    "McpConsentloopAborted",
    "McpOAuthConfigurationError",
    "McpOAuthRegistrationError",
    "McpOAuthSecurityError",
]


class McpOAuthConfigurationError(Exception):
    """The configuration, or the order of calls, does not allow the requested step."""


class McpOAuthRegistrationError(Exception):
    """Dynamic client registration with the authorization server failed."""


class McpOAuthSecurityError(Exception):
    """A check that protects the authorization failed (state, redirect URI, issuer)."""


class McpConsentloopAborted(Exception):
    """The authorization ended without tokens: refused, interrupted or answered badly."""
