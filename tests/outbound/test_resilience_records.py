"""What the wrapper logs: fixed messages, extras in order, and error texts without URL secrets."""

from __future__ import annotations

import asyncio

import httpx
import pybreaker
import pytest
from resilience_kit import collect, labels, status_server

from tolvane_runtime import resilience

CANARY = "CANARY-7f3a"


def run(coro):
    return asyncio.run(coro)


class VendorError(Exception):
    pass


def failing(*errors):
    pending = list(errors)

    async def action(*args, **kwargs):
        raise pending.pop(0)

    return action


def test_records_carry_exactly_the_extras_in_order():
    connector_id, action_name = labels()
    first = ConnectionError("reset by peer")
    second = VendorError("bad payload")
    call = resilience.with_resilience(
        pybreaker.CircuitBreaker(), base_wait=0, max_wait=0, connector_id=connector_id, action=action_name
    )(failing(first, second))
    with collect() as records, pytest.raises(VendorError):
        run(call("positional", trace_id="trace-42"))

    (warning, warning_extras), (error, error_extras) = records.seen
    assert (warning.name, warning.levelname, warning.msg, warning.args) == (
        "runtime.resilience", "WARNING", "Retryable error during execution; will retry", ()
    )
    assert warning_extras == [
        ("trace_id", "trace-42"),
        ("error_code", "transport_error"),
        ("error_category", "retryable"),
        ("attempt_number", 1),
        ("error_type", "ConnectionError"),
        ("error_message", "reset by peer"),
    ]
    assert (error.levelname, error.msg, error.args) == ("ERROR", "Non-retryable error during execution", ())
    assert error_extras == [
        ("trace_id", "trace-42"),
        ("error_code", "internal_error"),
        ("error_category", "internal"),
        ("error_type", "VendorError"),
        ("error_message", "bad payload"),
    ]
    for record, extras in records.seen:
        assert record.exc_info is None and record.exc_text is None
        assert connector_id not in repr(extras) and action_name not in repr(extras)


@pytest.mark.parametrize(
    "args",
    [
        (),
        ("trace-as-positional",),
    ],
)
def test_trace_id_defaults_when_not_given_by_keyword(args):
    seen = []

    async def action(*a, **kw):
        seen.append((a, kw))
        raise VendorError("x")

    with collect() as records, pytest.raises(VendorError):
        run(resilience.with_resilience(pybreaker.CircuitBreaker())(action)(*args))
    assert seen == [(args, {})]
    assert dict(records.extras()[0])["trace_id"] == "unknown-trace"


@pytest.mark.parametrize(
    ("text", "logged"),
    [
        (
            "Server error '503 Service Unavailable' for url "
            f"'https://user:pw-{CANARY}@api.example.com:8443/v1/items?api_key={CANARY}#frag-{CANARY}'\n"
            "For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/503",
            "Server error '503 Service Unavailable' for url 'https://api.example.com:8443/v1/items'\n"
            "For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/503",
        ),
        (f"HTTPS://H.example/p?q={CANARY}, then more", "HTTPS://H.example/p, then more"),
        (f"http://[::1]:8080/p;x?token={CANARY}.", "http://[::1]:8080/p;x."),
        (
            f"('https://a.example/x','https://u:{CANARY}@b.example/y')",
            "('https://a.example/x','https://b.example/y')",
        ),
        # A quote or an @ in the password does not let any of it through.
        (f"'https://us'er:{CANARY}@x@host.example/p'", "'https://host.example/p'"),
        (f"see https://h.example#{CANARY}\tand https://h.example/", "see https://h.example\tand https://h.example/"),
        (f"\ud800 https://h.example/p?x=\udc00{CANARY} \x00end", "\ud800 https://h.example/p \x00end"),
        # The HTTP client leaves an apostrophe or a backslash in a path as it
        # is: the query after it is still cut.
        (
            f"Client error '404 Not Found' for url 'https://api.example.com/v1/users/o'brien?api_key={CANARY}'",
            "Client error '404 Not Found' for url 'https://api.example.com/v1/users/o'brien'",
        ),
        (f"url 'https://h.example/a\\b?k={CANARY}#{CANARY}'", "url 'https://h.example/a\\b'"),
        # Long runs of closing punctuation after a query: the query is cut
        # and the closers that end the URL stay, as for short ones.
        (f"see (https://h.example/p?k={CANARY}" + ")" * 20_000 + "x more",
         "see (https://h.example/p more"),
        (f"see (https://h.example/p#{CANARY}" + ")" * 20_000 + "\tmore",
         "see (https://h.example/p" + ")" * 20_000 + "\tmore"),
        # Other schemes and plain text stay as they are.
        ("ftp://u:p@files.example/x?y=1 and mailto:a@b.example", "ftp://u:p@files.example/x?y=1 and mailto:a@b.example"),
        ("nothing to see", "nothing to see"),
    ],
)
def test_error_message_keeps_scheme_host_port_and_path_only(text, logged):
    with collect() as records, pytest.raises(VendorError):
        run(resilience.with_resilience(pybreaker.CircuitBreaker())(failing(VendorError(text)))())
    assert dict(records.extras()[0])["error_message"] == logged


def test_a_real_status_error_logs_its_url_without_credentials_or_query():
    async def main():
        async with status_server() as where:
            url = f"http://svc:pw-{CANARY}@{where}/503/v1/items?api_key={CANARY}&page=2#{CANARY}"

            async def fetch(*, trace_id):
                async with httpx.AsyncClient(trust_env=False) as client:
                    response = await client.get(url)
                    response.raise_for_status()

            call = resilience.with_resilience(pybreaker.CircuitBreaker(), max_attempts=2, base_wait=0, max_wait=0)(fetch)
            with pytest.raises(httpx.HTTPStatusError) as raised:
                await call(trace_id="t")
            return where, raised.value

    with collect() as records:
        where, error = run(main())
    assert CANARY in str(error)
    assert len(records.seen) == 2
    for _, extras in records.seen:
        message = dict(extras)["error_message"]
        assert CANARY not in message and "pw-" not in message and "svc" not in message
        assert message.startswith(f"Server error '503 X' for url 'http://{where}/503/v1/items'\n")
        assert dict(extras)["error_code"] == "http_503"
