"""A cached UrlstampAuthProvider.get_query_params() against a plain-Python
provider with the same caching.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_urlstamp.py
"""

from __future__ import annotations

import logging

from benchutil import compare, report, run

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.auth.blankpass import BlankpassProvider
from tolvane_runtime.auth.urlstamp import UrlstampAuthProvider
from tolvane_runtime.secrets import SecretProvider

AWAITS = 100_000
logger = logging.getLogger("bench.urlstamp")


class StaticSecrets(SecretProvider):
    def get_secret(self, key: str) -> str:
        return "k3y-Zq9xW2vT8pL4"


class PlainBlankpass(AuthProvider):
    async def get_headers(self) -> dict[str, str]:
        return {}


class PlainUrlstamp(AuthProvider):
    """The same provider, written in Python."""

    def __init__(self, *, secret_provider: SecretProvider, secret_key: str, name: str) -> None:
        self._secret_provider = secret_provider
        self._secret_key = secret_key
        self._name = name
        self._cached: dict[str, str] | None = None

    async def get_headers(self) -> dict[str, str]:
        return {}

    async def get_query_params(self) -> dict[str, str]:
        if self._cached is None:
            logger.debug("UrlstampAuthProvider: resolving secret", extra={"param": self._name})
            key = self._secret_provider.get_secret(self._secret_key)
            self._cached = {self._name: key}
        return dict(self._cached)

    async def refresh(self) -> None:
        self._cached = None


class CopyOnly(AuthProvider):
    """The least any provider can do: no cache test, no log, just the copy."""

    def __init__(self, params: dict[str, str]) -> None:
        self._params = params

    async def get_headers(self) -> dict[str, str]:
        return {}

    async def get_query_params(self) -> dict[str, str]:
        return self._params.copy()


async def await_many(provider) -> None:
    get = provider.get_query_params
    for _ in range(AWAITS):
        await get()


async def await_many_headers(provider) -> None:
    get = provider.get_headers
    for _ in range(AWAITS):
        await get()


def main() -> None:
    kwargs = {"secret_provider": StaticSecrets(), "secret_key": "vendor_api_key", "name": "api_key"}
    ours_provider = UrlstampAuthProvider(**kwargs)
    plain_provider = PlainUrlstamp(**kwargs)
    assert run(ours_provider.get_query_params()) == run(plain_provider.get_query_params())

    ours, base = compare(
        lambda: run(await_many(ours_provider)), lambda: run(await_many(plain_provider)),
        number=1, repeat=15,
    )
    print(f"cached get_query_params(), {AWAITS:,} awaits per round")
    report("100,000 awaits", ours, base, "x1.30 or more")
    report("per await", ours / AWAITS, base / AWAITS, "x1.30 or more")

    # For reference: the fixed cost of a C++ coroutine that returns a value
    # (an empty map) against an `async def` doing the same, per await. On
    # Python 3.12 an awaiting frame inlines an `async def` coroutine, while any
    # other awaitable hands its result back inside a StopIteration.
    blank, plain_blank = BlankpassProvider(), PlainBlankpass()
    ours, base = compare(
        lambda: run(await_many_headers(blank)), lambda: run(await_many_headers(plain_blank)),
        number=1, repeat=15,
    )
    report("reference: get_headers() -> {}", ours / AWAITS, base / AWAITS, "none")

    # For reference: how far the cheapest awaitable CPython runs comes, an
    # `async def` whose whole body is the copy every caller must get. The
    # interpreter inlines it; nothing awaitable does less.
    floor = CopyOnly(run(plain_provider.get_query_params()))
    ours, base = compare(
        lambda: run(await_many(floor)), lambda: run(await_many(plain_provider)),
        number=1, repeat=15,
    )
    report("reference: async def, copy only", ours / AWAITS, base / AWAITS, "none")


if __name__ == "__main__":
    main()
