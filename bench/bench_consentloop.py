"""Building an authorization request (PKCE pair, state, URL) against plain Python.

The 64 draws of secrets.choice for the verifier dominate both sides, so the
goal is parity. The share of the work spent in `secrets` is reported beside it.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_consentloop.py
"""

from __future__ import annotations

import base64
import hashlib
import itertools
import secrets
import timeit
from dataclasses import dataclass, field
from urllib.parse import urlencode

from benchutil import compare, report

from tolvane_runtime.mcp_client import consentloop

_PKCE_UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"


@dataclass(frozen=True)
class PlainPkcePair:
    code_verifier: str = field(repr=False)
    code_challenge: str


def plain_generate_pkce_pair() -> PlainPkcePair:
    verifier = "".join(secrets.choice(_PKCE_UNRESERVED) for _ in range(64))
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    challenge = base64.urlsafe_b64encode(digest).decode("ascii").rstrip("=")
    return PlainPkcePair(verifier, challenge)


def plain_generate_state() -> str:
    return secrets.token_urlsafe(16)


def plain_build_authorization_url(*, authorization_endpoint, client_id, redirect_uri, scope, state,
                                  pkce, resource):
    params = [
        ("response_type", "code"),
        ("client_id", client_id),
        ("redirect_uri", redirect_uri),
        ("code_challenge", pkce.code_challenge),
        ("code_challenge_method", "S256"),
        ("state", state),
        ("resource", resource),
    ]
    if scope.strip():
        params.append(("scope", scope.strip()))
    separator = "&" if "?" in authorization_endpoint else "?"
    return f"{authorization_endpoint}{separator}{urlencode(params)}"


REQUEST = dict(authorization_endpoint="https://auth.example.com/oauth2/authorize",
               client_id="mcp-client-7f3a9c", redirect_uri="http://127.0.0.1:53682/callback",
               scope="mcp:tools mcp:resources", resource="https://mcp.example.com/mcp")


def ours() -> str:
    pkce = consentloop.generate_pkce_pair()
    state = consentloop.generate_state()
    return consentloop.build_authorization_url(state=state, pkce=pkce, **REQUEST)


def baseline() -> str:
    pkce = plain_generate_pkce_pair()
    state = plain_generate_state()
    return plain_build_authorization_url(state=state, pkce=pkce, **REQUEST)


def secrets_alone() -> None:
    for _ in range(64):
        secrets.choice(_PKCE_UNRESERVED)
    secrets.token_urlsafe(16)


def _repeatable(build):
    """`build()` with the random source made repeatable."""
    real = secrets.choice, secrets.token_urlsafe
    cycle = itertools.cycle(_PKCE_UNRESERVED[::7])
    secrets.choice = lambda seq: next(cycle)
    secrets.token_urlsafe = lambda n: "s" * n
    try:
        return build()
    finally:
        secrets.choice, secrets.token_urlsafe = real


def main() -> None:
    assert _repeatable(ours) == _repeatable(baseline)
    t_ours, t_base = compare(ours, baseline, number=2000)
    report("PKCE pair + state + authorization URL", t_ours, t_base, ">= 1.0x (parity)")
    t_secrets = min(timeit.repeat(secrets_alone, number=2000, repeat=9)) / 2000
    print(f"{'':<40} secrets alone {t_secrets * 1e6:9.2f} us = {t_secrets / t_ours:5.1%} of ours, "
          f"{t_secrets / t_base:5.1%} of the baseline")


if __name__ == "__main__":
    main()
