"""The MCP client's own exchanges (discovery, registration, the code exchange) end within
their deadline and read a bounded answer, whatever the peer does: an answer that never
ends, or one that comes a byte at a time. With the OAuth 2.0 token request, they read a
compressed answer within that bound too: one layer of gzip or deflate is decoded a bounded
step at a time, stacked and unknown codings are refused unread, and only gzip and deflate
are offered. An answer that the host's client has read already (httpx.MockTransport's, or
one a response hook read) is judged by its content, with the same bounds and errors."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import json
import os
import subprocess
import sys
import textwrap
import time
import zlib
from collections.abc import Awaitable, Callable, Iterable, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
from authz_server import _AsyncClient, discovery_at, mcp_config, no_proxy  # noqa: F401
from mcp_loopback import CannedApp, LoopbackServer, authorization_server_metadata, serve, well_known_path
from tvpaths import PACKAGE_ROOT

from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider
from tolvane_runtime.mcp_client import consentloop, dcr, discovery
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, AuthorizationSession, PkcePair
from tolvane_runtime.mcp_client.exceptions import (
    McpConsentloopAborted,
    McpOAuthConfigurationError,
    McpOAuthRegistrationError,
)
from tolvane_runtime.mcp_client.storage import ClientRegistration
from tolvane_runtime.secrets.base import SecretProvider

LIMIT = 1024 * 1024
GUARD = 10.0  # a regression fails here instead of hanging the suite
REDIRECT = "http://127.0.0.1:50001/callback"
ACCESS_TOKEN = "at-CANARY-coded"


def streaming(status: str, chunk: bytes, *, interval: float = 0.0) -> Callable[..., Iterable[bytes]]:
    """A WSGI app that answers every request with `chunk` again and again, without a
    length, waiting `interval` seconds before each, until the client goes away."""

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
        environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        start_response(status, [("Content-Type", "application/json")])

        def body() -> Iterator[bytes]:
            while True:
                time.sleep(interval)
                yield chunk

        return body()

    return app


async def register(base: str, http_client: httpx.AsyncClient | None = None) -> str:
    registration = await dcr.register_dynamic_client(
        mcp_config("https://mcp.example/mcp"), discovery_at(base), redirect_uris=[REDIRECT],
        http_client=http_client)
    return registration.client_id


async def exchange(base: str, http_client: httpx.AsyncClient | None = None) -> str:
    flow = AuthorizationCodeFlow(
        mcp_config("https://mcp.example/mcp"), discovery=discovery_at(base),
        registration=ClientRegistration(issuer=base, client_id="the-client", client_secret="cs-CANARY",
                                        redirect_uris=(REDIRECT,)))
    session = AuthorizationSession(state="st", pkce=PkcePair("v" * 64, "c" * 43),
                                   redirect_uri=REDIRECT, resource="https://mcp.example/mcp")
    return (await flow.exchange_code("the-code", session=session, http_client=http_client)).access_token


async def discover(base: str) -> str:
    return (await discovery.discover(mcp_config(f"{base}/mcp"))).authorization_server.token_endpoint


EXCHANGES = {
    "registration": (register, dcr, McpOAuthRegistrationError, "DCR response exceeds {limit} bytes",
                     "DCR HTTP error: {timeout}"),
    "code-exchange": (exchange, consentloop, McpConsentloopAborted,
                      "Token response exceeds {limit} bytes", "Token exchange HTTP error: {timeout}"),
    "discovery": (discover, discovery, McpOAuthConfigurationError,
                  "Protected resource metadata at {base}/.well-known/oauth-protected-resource/mcp "
                  "exceeds {limit} bytes",
                  "Protected resource metadata request failed: {timeout}"),
}


def answer_of(call: Callable[[str], Awaitable[str]], base: str) -> str:
    async def main() -> str:
        return await asyncio.wait_for(call(base), GUARD)

    return asyncio.run(main())


def run_guarded(call: Callable[[str], Awaitable[str]], base: str) -> BaseException:
    with pytest.raises(Exception) as caught:
        answer_of(call, base)
    return caught.value


@pytest.mark.parametrize("name", list(EXCHANGES))
def test_an_endless_answer_stops_at_the_bound_with_the_modules_own_error(name):
    call, _, error_type, too_large, _ = EXCHANGES[name]
    with serve(streaming("200 OK", b" " * 65536)) as server:
        error = run_guarded(call, server.base_url)

    assert type(error) is error_type
    assert str(error) == too_large.format(base=server.base_url, limit=LIMIT)


@pytest.mark.parametrize("name", list(EXCHANGES))
def test_a_slow_drip_answer_ends_at_the_deadline_with_httpxs_timeout_as_the_cause(name, monkeypatch):
    # Each byte comes well within the read timeout; only the deadline of the whole
    # request ends it.
    call, module, error_type, _, failed = EXCHANGES[name]
    monkeypatch.setattr(module, "_TIMEOUT", 0.5)
    with serve(streaming("200 OK", b" ", interval=0.05)) as server:
        error = run_guarded(call, server.base_url)

    assert type(error) is error_type
    assert isinstance(error.__cause__, httpx.ReadTimeout)
    assert str(error) == failed.format(timeout="no complete answer within 0.5 seconds")


def test_the_body_of_a_refused_code_exchange_is_not_read() -> None:
    with serve(streaming("500 Internal Server Error", b"e" * 65536)) as server:
        error = run_guarded(exchange, server.base_url)

    assert type(error) is McpConsentloopAborted
    assert str(error) == "Token exchange failed with HTTP 500"


# ---------------------------------------------------------------------------
# Compressed answers, to these exchanges and to the token request


class _Secrets(SecretProvider):
    def __init__(self, base: str) -> None:
        self.values = {"token_url": f"{base}/token", "client_id": "svc-client",
                       "client_secret": "cs-CANARY-coded"}

    def get_secret(self, key: str) -> str:
        return self.values[key]


async def token(base: str) -> str:
    provider = OAuth2AuthProvider(
        secret_provider=_Secrets(base), grant_method="client_secret_post", token_url_secret="token_url",
        client_id_secret="client_id", client_secret_secret="client_secret")
    return (await provider.get_headers())["Authorization"]


# name: (call, what its success returns at `base`, its error type, how its error names the answer)
CALLS: dict[str, tuple[Callable[[str], Awaitable[str]], str, type[Exception], str]] = {
    "token": (token, f"Bearer {ACCESS_TOKEN}", ValueError, "OAuth2 token response"),
    "registration": (register, "the-client", McpOAuthRegistrationError, "DCR response"),
    "code-exchange": (exchange, ACCESS_TOKEN, McpConsentloopAborted, "Token response"),
    "discovery": (discover, "{base}/token", McpOAuthConfigurationError,
                  "Authorization server metadata at {base}/.well-known/oauth-authorization-server"),
}


@contextlib.contextmanager
def answering(encode: Callable[[bytes], bytes],
              headers: Iterable[tuple[str, str]]) -> Iterator[LoopbackServer]:
    """A server whose token, registration and metadata answers are the right documents,
    encoded by `encode` and sent with `headers`; other paths answer 404, unencoded."""
    with serve(CannedApp()) as server:
        documents = [
            ("POST", "/token", {"access_token": ACCESS_TOKEN, "token_type": "Bearer", "expires_in": 3600}),
            ("POST", "/register", {"client_id": "the-client"}),
            ("GET", well_known_path(), authorization_server_metadata(server.base_url)),
        ]
        for method, path, document in documents:
            server.app.respond(path, 200, encode(json.dumps(document).encode()), method=method,
                               headers=[("Content-Type", "application/json"), *headers])
        yield server


def raw_deflate(data: bytes) -> bytes:
    packer = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return packer.compress(data) + packer.flush()


def padded_gzip(size: int) -> Callable[[bytes], bytes]:
    """gzip of the document padded with blanks to `size` bytes."""
    return lambda document: gzip.compress(document + b" " * (size - len(document)))


def plain(document: bytes) -> bytes:
    return document


def coding(*values: str) -> list[tuple[str, str]]:
    return [("Content-Encoding", value) for value in values]


def mock_transport(server: LoopbackServer) -> dict[str, Any]:
    """httpx.MockTransport answering from the server's table, as a host's test double
    does: each answer is built with its content, so the client gets it read (and decoded,
    if its headers name a coding that httpx reads)."""
    routes = server.app.routes

    def handle(request: httpx.Request) -> httpx.Response:
        canned = routes.get((request.method, request.url.path))
        if canned is None:
            return httpx.Response(404)
        return httpx.Response(canned.status, headers=canned.headers, content=canned.body)

    return {"transport": httpx.MockTransport(handle)}


async def read_in_hook(response: httpx.Response) -> None:
    await response.aread()  # as httpx documents, to see a body in a response hook


def reading_hook(server: LoopbackServer) -> dict[str, Any]:
    """The real peer, through a client whose response hook reads each answer whole."""
    return {"event_hooks": {"response": [read_in_hook]}}


# How the host's client reaches the peer: None for the library's own clients, streaming
# from the loopback server; else the keywords of the host's own httpx.AsyncClient.
ClientOptions = Callable[[LoopbackServer], dict[str, Any]]
SETUPS: dict[str, ClientOptions | None] = {
    "streamed": None,
    "mock-transport": mock_transport,
    "reading-hook": reading_hook,
}


def hosted(name: str, setup: str | ClientOptions, server: LoopbackServer,
           monkeypatch: pytest.MonkeyPatch) -> Callable[[str], Awaitable[str]]:
    """The call `name` through the host's client of `setup` (a name in SETUPS, or the
    client's options): given as http_client= to the registration and the code exchange,
    which take one; for the token request and discovery, made by the call itself from
    httpx.AsyncClient as a host's test patches it."""
    call = CALLS[name][0]
    make = SETUPS[setup] if isinstance(setup, str) else setup
    if make is None:
        return call
    options = make(server)
    if name in ("registration", "code-exchange"):
        async def through_the_hosts_client(base: str) -> str:
            async with _AsyncClient(**options) as client:
                return await call(base, http_client=client)

        return through_the_hosts_client

    class HostsClient(_AsyncClient):
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs, **options)

    monkeypatch.setattr(httpx, "AsyncClient", HostsClient)
    return call


@pytest.mark.parametrize("setup", SETUPS)
@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize(
    ("encode", "headers"),
    [
        pytest.param(plain, [], id="plain"),
        pytest.param(plain, coding("identity"), id="identity"),
        pytest.param(gzip.compress, coding("gzip"), id="gzip"),
        pytest.param(zlib.compress, coding("deflate"), id="deflate-zlib-wrapped"),
        pytest.param(raw_deflate, coding("deflate"), id="deflate-raw"),
        pytest.param(gzip.compress, coding("identity, GZip", "identity"), id="gzip-among-identity"),
        pytest.param(padded_gzip(LIMIT), coding("gzip"), id="gzip-at-the-bound"),
        pytest.param(lambda d: gzip.compress(d) + b"\0" * 64, coding("gzip"), id="gzip-then-bytes-past-its-end"),
    ],
)
def test_a_plain_gzip_or_deflate_answer_is_read(name, encode, headers, setup, monkeypatch):
    expected = CALLS[name][1]
    with answering(encode, headers) as server:
        call = hosted(name, setup, server, monkeypatch)
        assert answer_of(call, server.base_url) == expected.format(base=server.base_url)


STACKED = "{what} has stacked content codings; only one layer of gzip or deflate is read"
UNKNOWN = "{what} has a content coding other than gzip or deflate"


def in_setups(setups: Iterable[str], rows: list[Any]) -> list[Any]:
    """Each row of a parameter table once in each of `setups`, the set-up last."""
    return [pytest.param(*row.values, setup, id=f"{row.id}-{setup}") for row in rows for setup in setups]


REFUSALS = [
    pytest.param(lambda d: gzip.compress(gzip.compress(d)), coding("gzip, gzip"), STACKED,
                 id="gzip-twice"),
    pytest.param(lambda d: zlib.compress(gzip.compress(d)), coding("gzip", "deflate"), STACKED,
                 id="over-two-header-lines"),
    pytest.param(plain, coding("br"), UNKNOWN, id="br"),
    pytest.param(plain, coding("zstd"), UNKNOWN, id="zstd"),
    pytest.param(plain, coding("x-gzip"), UNKNOWN, id="x-gzip"),
    pytest.param(gzip.compress, coding("gzip, br"), UNKNOWN, id="gzip-then-br"),
    pytest.param(padded_gzip(LIMIT + 1), coding("gzip"), "{what} exceeds 1048576 bytes",
                 id="gzip-a-byte-past-the-bound"),
]
# What follows the stream's end is ignored, but not without end. Only a streamed answer
# shows what was sent: one read already holds its decoded content alone.
SENT_PAST_THE_END = [
    pytest.param(lambda d: gzip.compress(d) + bytes(2 * LIMIT), coding("gzip"),
                 "{what} exceeds 1048576 bytes", id="gzip-then-two-mib-more"),
]


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize(
    ("encode", "headers", "message", "setup"),
    in_setups(SETUPS, REFUSALS) + in_setups(["streamed"], SENT_PAST_THE_END),
)
def test_stacked_unknown_or_oversized_codings_fail_with_the_exchanges_own_error(
        name, encode, headers, message, setup, monkeypatch):
    _, _, error_type, what = CALLS[name]
    with answering(encode, headers) as server:
        error = run_guarded(hosted(name, setup, server, monkeypatch), server.base_url)

    assert type(error) is error_type
    assert str(error) == message.format(what=what.format(base=server.base_url))


@pytest.mark.parametrize("setup", [setup for setup in SETUPS if setup != "streamed"])
@pytest.mark.parametrize("name", CALLS)
def test_a_refused_answer_read_already_ends_as_the_streamed_one(name, setup, monkeypatch):
    # The code exchange looks at a refused answer's status alone; the others show its
    # text, here compressed.
    body = json.dumps({"error": "invalid_client", "error_description": "who are you"}).encode()
    outcomes = []
    for each in ("streamed", setup):
        with answering(plain, []) as server:
            for method, path in [("POST", "/token"), ("POST", "/register"), ("GET", well_known_path())]:
                server.app.respond(path, 400, gzip.compress(body), method=method,
                                   headers=[("Content-Type", "application/json"), *coding("gzip")])
            error = run_guarded(hosted(name, each, server, monkeypatch), server.base_url)
        outcomes.append((type(error), str(error).replace(server.base_url, "<base>")))

    streamed, read_already = outcomes
    assert "400" in streamed[1]
    assert read_already == streamed


async def drain_in_hook(response: httpx.Response) -> None:
    async for _ in response.aiter_raw():
        pass


@pytest.mark.parametrize("name", CALLS)
def test_an_answer_a_hook_drained_without_keeping_fails_with_httpxs_own_error(name, monkeypatch):
    # Neither its content nor its stream is left to read: a fault of the host's hook,
    # which httpx names.
    def draining_hook(server: LoopbackServer) -> dict[str, Any]:
        return {"event_hooks": {"response": [drain_in_hook]}}

    with answering(plain, []) as server:
        error = run_guarded(hosted(name, draining_hook, server, monkeypatch), server.base_url)

    assert type(error) is httpx.StreamConsumed


@pytest.mark.parametrize("name", CALLS)
def test_only_gzip_and_deflate_are_offered_even_where_httpx_would_offer_more(name, monkeypatch):
    # What httpx offers when brotli and zstandard are importable.
    monkeypatch.setattr(httpx._client, "ACCEPT_ENCODING", "gzip, deflate, br, zstd")
    call, expected, _, _ = CALLS[name]
    with answering(plain, []) as server:
        assert answer_of(call, server.base_url) == expected.format(base=server.base_url)

    offered = {request.headers.get("accept-encoding") for request in server.app.requests}
    assert offered == {"gzip, deflate"}


def corrupt_crc(document: bytes) -> bytes:
    body = bytearray(gzip.compress(document))
    body[-8] ^= 0xFF
    return bytes(body)


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize(
    ("encode", "headers", "reason"),
    [
        pytest.param(corrupt_crc, coding("gzip"), "incorrect data check", id="gzip-bad-checksum"),
        pytest.param(lambda d: b"\xff" * 16, coding("deflate"), "invalid block type",
                     id="deflate-neither-wrapped-nor-raw"),
    ],
)
def test_a_corrupt_stream_fails_with_httpxs_decoding_error(name, encode, headers, reason):
    call, _, error_type, _ = CALLS[name]
    with answering(encode, headers) as server:
        error = run_guarded(call, server.base_url)

    # The token request passes httpx's errors on; the MCP client wraps them.
    decoding = error if name == "token" else error.__cause__
    assert type(error) is (httpx.DecodingError if name == "token" else error_type)
    assert type(decoding) is httpx.DecodingError
    assert str(decoding) == f"Error -3 while decompressing data: {reason}"


@pytest.mark.parametrize("name", CALLS)
def test_a_truncated_stream_reads_as_the_part_that_came(name):
    # A truncated stream is no decoding error: what it held so far is the answer, and
    # fails as that same text sent plain does.
    document = json.dumps({"access_token": ACCESS_TOKEN, "client_id": "the-client"}).encode()
    packed = gzip.compress(document)[:-20]
    came = zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(packed)
    assert 0 < len(came) < len(document)
    call = CALLS[name][0]
    outcomes = []
    for encode, headers in [(lambda d: packed, coding("gzip")), (lambda d: came, [])]:
        with answering(encode, headers) as server:
            error = run_guarded(call, server.base_url)
        outcomes.append((type(error), str(error).replace(server.base_url, "<base>")))

    truncated, sent_plain = outcomes
    assert truncated == sent_plain


# ---------------------------------------------------------------------------
# Decompression bombs, measured in a child process


def zeros_gzip(mib: int) -> bytes:
    """A gzip stream inflating to `mib` MiB of zero bytes, a thousandth of that long.

    After a full flush the compressor starts afresh, so each further MiB of zeros packs
    to the same bytes, repeated here rather than compressed again. The stream stops
    before its end: a decoder inflates all of it before it could miss the rest.
    """
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    first = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    again = packer.compress(zeros) + packer.flush(zlib.Z_FULL_FLUSH)
    return first + again * (mib - 1)


BOMBS = {
    # A few hundred bytes, through three layers to 4 GiB.
    "stacked": (lambda: gzip.compress(gzip.compress(zeros_gzip(4096), mtime=0), mtime=0),
                "gzip, gzip, gzip", STACKED),
    # About 64 KiB to 64 MiB, in one layer.
    "single": (lambda: zeros_gzip(64), "gzip", "{what} exceeds 1048576 bytes"),
}

# The child's address space: a regression fails fast with MemoryError instead of
# taking the machine's memory. Before the bounded decoding, the stacked bomb ran into
# this cap and the single one raised the peak by about 120 MB.
MEMORY_CAP = 2 << 30
GROWTH_BOUND = 64 << 20
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")

CHILD = textwrap.dedent(
    """
    import asyncio, json, os, resource, sys
    # ASan maps terabytes of shadow memory: there its hard_rss_limit_mb guards instead.
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        cap = int(sys.argv[4])
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    import test_exchange_bounds as t

    call = t.CALLS[sys.argv[1]][0]

    def outcome(base):
        try:
            return "returned " + asyncio.run(call(base))
        except Exception as error:
            return f"{type(error).__name__}: {error}"

    # A first, plain exchange imports and sets up whatever the call path needs.
    warm = outcome(sys.argv[2])
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = outcome(sys.argv[3])
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps([warm, result, (after - before) * 1024]))
    """
)


def bomb_server(body: bytes, coding_value: str) -> contextlib.AbstractContextManager[LoopbackServer]:
    """A server answering with `body` where `answering` serves its documents."""
    documents = {("POST", "/token"), ("POST", "/register"), ("GET", well_known_path())}

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        if (environ["REQUEST_METHOD"], environ["PATH_INFO"]) not in documents:
            start_response("404 Not Found", [("Content-Length", "0")])
            return [b""]
        start_response("200 OK", [("Content-Type", "application/json"),
                                  ("Content-Encoding", coding_value), ("Content-Length", str(len(body)))])
        return [body]

    return serve(app)


def run_child(name: str, warm_base: str, bomb_base: str) -> tuple[str, str, int]:
    """The call `name` in a child process, against a plain answer and then a bomb: what
    each ended with, and how far the bomb raised the child's peak resident memory."""
    env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
    here = Path(__file__).parent
    env.update(NO_PROXY="*", PYTHONPATH=os.pathsep.join([str(PACKAGE_ROOT), str(here), str(here.parent)]))
    asan = [env.get("ASAN_OPTIONS", ""), f"hard_rss_limit_mb={MEMORY_CAP >> 20}"]
    env["ASAN_OPTIONS"] = ":".join(filter(None, asan))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, name, warm_base, bomb_base, str(MEMORY_CAP)],
        env=env, capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr[-3000:]
    warm, result, growth = json.loads(done.stdout.splitlines()[-1])
    return warm, result, growth


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("bomb", BOMBS)
def test_a_decompression_bomb_fails_without_inflating_in_memory(name, bomb):
    build, coding_value, message = BOMBS[bomb]
    _, expected, error_type, what = CALLS[name]
    body = build()
    with answering(plain, []) as warm, bomb_server(body, coding_value) as bombing:
        warmed, result, growth = run_child(name, warm.base_url, bombing.base_url)

    assert warmed == "returned " + expected.format(base=warm.base_url)
    assert result == f"{error_type.__name__}: " + message.format(what=what.format(base=bombing.base_url))
    assert growth < GROWTH_BOUND
