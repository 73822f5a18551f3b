"""A credential that an auth provider puts in the query string never shows
in an error message or a log record, httpx's own records included, while
the host's other httpx traffic is left as it is."""

from __future__ import annotations

import asyncio
import logging
import secrets
import threading
import traceback

import httpx
import pytest
from errorchain import exception_chain
from pydantic import BaseModel

from rest_recording_server import HOST, Reply, base_url, connector, run, server  # noqa: F401
from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.rest import RestResponseOutput, SsrfBlockedError

CANARY = "canary-" + secrets.token_hex(12)


class UrlKeyAuth(AuthProvider):
    async def get_headers(self) -> dict[str, str]:
        return {}

    async def get_query_params(self) -> dict[str, str]:
        return {"api_key": CANARY}


class Item(BaseModel):
    id: int


class Empty(BaseModel):
    pass


def error_texts(error: BaseException) -> str:
    parts = ["".join(traceback.format_exception(error))]
    for e in exception_chain(error):
        parts += [str(e), repr(e), repr(e.args)]
    return "\n".join(parts)


def record_texts(records) -> str:
    return "\n".join(f"{r.getMessage()}\n{r.args!r}\n{vars(r)!r}" for r in records)


@pytest.fixture
def everything(caplog):
    caplog.set_level(logging.DEBUG)
    return caplog


async def attempt(coro):
    try:
        return await coro
    except Exception as error:  # noqa: BLE001 - every failure is scanned
        return error


def test_query_credential_stays_out_of_messages_and_records(server, base_url, everything, monkeypatch):
    server.script(
        Reply(body=b'{"id": 1}'),
        Reply(status=401, body=b'{"error": "bad key"}'),
        Reply(headers=[("Content-Type", "text/html")], body=b"<html></html>"),
        Reply(delay=5),
    )
    c = connector(base_url, UrlKeyAuth())
    blocked = connector("http://localhost:1/v1", UrlKeyAuth())

    def action(target, output_model=RestResponseOutput):
        return target.execute_rest("GET", "/items", Empty(), output_model=output_model, trace_id="t")

    async def timing_out(coro):
        # Only this call is short of time: the timeout is read at each call.
        monkeypatch.setenv("TV_TIMEOUT", "0.3")
        try:
            return await coro
        finally:
            monkeypatch.delenv("TV_TIMEOUT")

    async def main():
        return [
            await attempt(action(c, Item)),
            await attempt(action(c)),
            await attempt(action(c, Item)),
            await attempt(timing_out(action(c))),
            await attempt(action(blocked)),
        ]

    ok, status, not_json, timed_out, refused = run(main)

    assert ok == Item(id=1)
    assert isinstance(status, httpx.HTTPStatusError) and status.response.status_code == 401
    assert isinstance(not_json, ValueError) and "Expected JSON response for Item" in str(not_json)
    assert isinstance(timed_out, httpx.ReadTimeout)
    assert isinstance(refused, SsrfBlockedError)
    # The credential did go out, four times.
    assert [CANARY in r.target for r in server.requests] == [True] * 4

    for error in (status, not_json, timed_out, refused):
        assert CANARY not in error_texts(error)
    assert CANARY not in record_texts(everything.records)
    # The status error keeps what callers use: the real request and response.
    assert status.request.url.params["api_key"] == CANARY
    assert status.__cause__ is None and status.__context__ is None

    shown = [r.getMessage() for r in everything.records if r.name == "httpx"]
    assert shown == [
        f'HTTP Request: GET http://{HOST}:{server.port}/v1/items "HTTP/1.1 200 OK"',
        f'HTTP Request: GET http://{HOST}:{server.port}/v1/items "HTTP/1.1 401 Unauthorized"',
        f'HTTP Request: GET http://{HOST}:{server.port}/v1/items "HTTP/1.1 200 OK"',
    ]


def test_hosts_own_httpx_records_are_untouched(server, base_url, everything):
    """Alongside our request (in flight in another task), and after a failed
    one in the same task, the host's requests log their full URLs."""
    own = f"http://127.0.0.1:{server.port}/own?token=host-visible"
    released = threading.Event()

    def respond(recorded):
        if recorded.target.startswith("/v1/slow"):
            # Answered once the host's request is done, however long it takes.
            released.wait(10)
            return Reply()
        if recorded.target.startswith("/v1/fail"):
            return Reply(status=500)
        return Reply()

    server.respond = respond
    c = connector(base_url, UrlKeyAuth())

    async def host_request():
        async with httpx.AsyncClient() as client:
            await client.get(own)

    async def main():
        slow = asyncio.create_task(
            c.execute_rest("GET", "/slow", Empty(), output_model=RestResponseOutput, trace_id="t")
        )
        while not any(r.target.startswith("/v1/slow") for r in server.requests):
            await asyncio.sleep(0.01)
        await host_request()
        released.set()
        await slow
        with pytest.raises(httpx.HTTPStatusError):
            await c.execute_rest("GET", "/fail", Empty(), output_model=RestResponseOutput, trace_id="t")
        await host_request()

    run(main)
    shown = [r.getMessage() for r in everything.records if r.name == "httpx"]
    assert shown == [
        f'HTTP Request: GET {own} "HTTP/1.1 200 OK"',
        f'HTTP Request: GET http://{HOST}:{server.port}/v1/slow "HTTP/1.1 200 OK"',
        f'HTTP Request: GET http://{HOST}:{server.port}/v1/fail "HTTP/1.1 500 Internal Server Error"',
        f'HTTP Request: GET {own} "HTTP/1.1 200 OK"',
    ]
    assert CANARY not in record_texts(everything.records)
