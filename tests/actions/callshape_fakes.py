"""Input models, small fake SDK clients and a loop with named worker threads,
shared by the SDK-call record and execution tests."""

from __future__ import annotations

import asyncio
import enum
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Any

from pydantic import BaseModel, ConfigDict, Field

WORKER_PREFIX = "sdk-worker"


class Colour(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Owner(BaseModel):
    name: str


class FileInput(BaseModel):
    """An action's input: an aliased field, optional ones, a nested model,
    an enum and two properties."""

    model_config = ConfigDict(populate_by_name=True)

    file_id: str = Field(alias="fileId")
    page_size: int | None = None
    include_trashed: bool | None = None
    query: str | None = None
    tags: list[str] = Field(default_factory=list)
    owner: Owner | None = None
    colour: Colour = Colour.RED

    @property
    def shout(self) -> str:
        return self.file_id.upper()

    @property
    def broken(self) -> str:
        raise ValueError("broken property")


def here() -> str:
    return threading.current_thread().name


class Request:
    """What a discovery-style method returns: nothing happens until execute()."""

    def __init__(self, client: DiscoveryClient, name: str, kwargs: dict[str, Any]) -> None:
        self._client = client
        self._name = name
        self._kwargs = kwargs

    def execute(self) -> dict[str, Any]:
        self._client.calls.append(("execute", self._name))
        self._client.threads.append(here())
        if self._client.fail_execute is not None:
            raise self._client.fail_execute
        return {"method": self._name, "kwargs": self._kwargs}


class _Permissions:
    def __init__(self, client: DiscoveryClient) -> None:
        self._client = client

    def list(self, **kwargs: Any) -> Request:
        self._client.calls.append(("permissions.list", kwargs))
        return Request(self._client, "permissions.list", kwargs)


class _Files:
    def __init__(self, client: DiscoveryClient) -> None:
        self._client = client

    def list(self, **kwargs: Any) -> Request:
        self._client.calls.append(("list", kwargs))
        self._client.threads.append(here())
        if self._client.fail_method is not None:
            raise self._client.fail_method
        return Request(self._client, "list", kwargs)

    def permissions(self) -> _Permissions:
        self._client.calls.append(("permissions",))
        return _Permissions(self._client)


class DiscoveryClient:
    """client.files().list(**kw).execute(), recording every step."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.threads: list[str] = []
        self.fail_method: BaseException | None = None
        self.fail_execute: BaseException | None = None

    def files(self) -> _Files:
        self.calls.append(("files",))
        return _Files(self)


class FlatClient:
    """A flat-class SDK: Charge.create(**kw) returns the result itself."""

    def __init__(self) -> None:
        calls: list[tuple[Any, ...]] = []
        self.calls = calls

        class Charge:
            @classmethod
            def create(cls, **kwargs: Any) -> dict[str, Any]:
                calls.append(("Charge.create", kwargs, here()))
                return {"id": "ch_1", **kwargs}

        self.Charge = Charge


def flat_invoke(method: Any, kwargs: Any) -> Any:
    return method(**kwargs)


class AsyncClient:
    """A natively asynchronous SDK: await client.messages.create(**kw)."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        client = self

        class Messages:
            async def create(self, **kwargs: Any) -> dict[str, Any]:
                client.calls.append(("messages.create", kwargs, here()))
                await asyncio.sleep(0)
                return {"sent": kwargs}

        self.messages = Messages()


def run_on_named_loop(make_coro: Any) -> Any:
    """Runs make_coro() on a fresh loop whose default pool names its threads."""

    async def main() -> Any:
        loop = asyncio.get_running_loop()
        loop.set_default_executor(ThreadPoolExecutor(max_workers=2, thread_name_prefix=WORKER_PREFIX))
        return await make_coro()

    return asyncio.run(main())
