"""The no-op auth provider: the null object of AuthProvider."""

from __future__ import annotations

import abc
import asyncio

import pytest

from tolvane_runtime.auth import blankpass
from tolvane_runtime.auth.base import AuthProvider


def test_is_a_stateless_auth_provider():
    cls = blankpass.BlankpassProvider
    assert cls.__bases__ == (AuthProvider,)
    assert type(cls) is abc.ABCMeta
    assert {n for n, v in vars(cls).items() if callable(v)} == {"get_headers", "get_client_credentials"}
    provider = cls()
    asyncio.run(provider.refresh())
    assert vars(provider) == {}


@pytest.mark.parametrize(
    ("method", "expected"),
    [("get_headers", {}), ("get_query_params", {}), ("get_client_credentials", None), ("refresh", None)],
)
def test_every_operation_answers_at_once_with_nothing(method, expected):
    provider = blankpass.BlankpassProvider()

    async def scenario():
        return await asyncio.gather(*(getattr(provider, method)() for _ in range(5)))

    results = asyncio.run(scenario())
    assert results == [expected] * 5
    if expected is not None:
        # Maps are new every time: a caller that fills one changes no later answer.
        assert len({id(r) for r in results}) == 5
        results[0]["Authorization"] = "Bearer x"
        assert asyncio.run(getattr(provider, method)()) == {}
    with pytest.raises(StopIteration):
        getattr(provider, method)().send(None)
