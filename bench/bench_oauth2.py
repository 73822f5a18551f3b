"""A cached `await get_headers()` of OAuth2AuthProvider against a plain-Python
provider with the same fast path.

Run after a build, with the project's interpreter:
    .venv/bin/python bench/bench_oauth2.py
"""

from __future__ import annotations

import asyncio
import time

from benchutil import compare, report

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider

CALLS = 500_000


class PlainOAuth2Provider(AuthProvider):
    """The baseline: the same cache test and header map, written in Python."""

    def __init__(self) -> None:
        self._extra_headers = {"Content-Type": "application/fhir+json", "Accept": "application/fhir+json"}
        self._buffer_secs = 60
        self._access_token: str | None = None
        self._expires_at = 0.0
        self._lock = asyncio.Lock()

    def _is_valid(self) -> bool:
        if self._access_token is None:
            return False
        return time.monotonic() < self._expires_at - self._buffer_secs

    async def _get_or_refresh_token(self) -> str:
        if self._is_valid():
            return self._access_token  # type: ignore[return-value]
        async with self._lock:
            raise AssertionError("the benchmark's token is always valid")

    async def get_headers(self) -> dict[str, str]:
        token = await self._get_or_refresh_token()
        headers = {"Authorization": f"Bearer {token}"}
        headers.update(self._extra_headers)
        return headers


class NoSecrets:
    def get_secret(self, key: str) -> str:
        raise AssertionError("the fast path reads no secret")


def primed(provider):
    provider._access_token = "benchmark-access-token"
    provider._expires_at = time.monotonic() + 86_400.0
    return provider


def main() -> None:
    ours = primed(OAuth2AuthProvider(
        secret_provider=NoSecrets(), token_url_secret="url", client_id_secret="id"))
    base = primed(PlainOAuth2Provider())
    loop = asyncio.new_event_loop()

    async def many(provider) -> None:
        get_headers = provider.get_headers
        for _ in range(CALLS):
            await get_headers()

    async def check() -> None:
        assert await ours.get_headers() == await base.get_headers()

    loop.run_until_complete(check())
    print(f"cached await get_headers(), {CALLS} calls in one loop")
    t_ours, t_base = compare(lambda: loop.run_until_complete(many(ours)),
                             lambda: loop.run_until_complete(many(base)), number=1, repeat=7)
    print(f"  ours {t_ours:.3f} s   baseline {t_base:.3f} s")
    report("cached get_headers(), per call", t_ours / CALLS, t_base / CALLS, "x1.30 or more")
    loop.close()


if __name__ == "__main__":
    main()
