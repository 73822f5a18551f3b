"""The outbound gate's destination check, on the real resolver and on a fake one."""

from __future__ import annotations

import asyncio
import inspect
import socket

import pytest

from tolvane_runtime import egressguard as eg

TARGET = "url host resolves to a blocked network target"
NAME = "url host is blocked by outbound security policy"
MISSING = "url host is missing"
OFF_LIST = "url host is not on the egress allowlist"


class FakeResolver:
    """Stands in for the loop's getaddrinfo and records how it is asked."""

    def __init__(self, answer=(), error=None):
        self.answer = list(answer)
        self.error = error
        self.calls = []

    async def __call__(self, host, port, *, family=0, type=0, proto=0, flags=0):
        self.calls.append((host, port, family, type, proto, flags))
        await asyncio.sleep(0)
        if self.error is not None:
            raise self.error
        return self.answer


def entry(address, port=443):
    if ":" in address:
        return (socket.AF_INET6, socket.SOCK_STREAM, 6, "", (address, port, 0, 0))
    return (socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, port))


def check(url_or_coro, resolver=None):
    """Runs the check on a new loop, with `resolver` installed on that loop."""

    async def main():
        if resolver is not None:
            asyncio.get_running_loop().getaddrinfo = resolver
        coro = url_or_coro if asyncio.iscoroutine(url_or_coro) else eg.assert_safe_destination(url_or_coro)
        return await coro

    return asyncio.run(main())


def refusal(url, resolver=None):
    with pytest.raises(eg.SsrfBlockedError) as raised:
        check(url, resolver)
    return raised.value


@pytest.mark.parametrize(
    ("url", "message"),
    [
        pytest.param("http://2130706433/", TARGET, id="decimal IPv4 loopback"),
        pytest.param("http://0x7f000001/", TARGET, id="hexadecimal IPv4 loopback"),
        pytest.param("http://0177.0.0.1/", TARGET, id="octal IPv4 loopback"),
        pytest.param("http://127.1/", TARGET, id="short-form IPv4 loopback"),
        pytest.param("http://[::ffff:127.0.0.1]/", TARGET, id="IPv4-mapped IPv6 loopback"),
        pytest.param("http://[fe80::1%25eth0]/", TARGET, id="link-local with a zone"),
        pytest.param("http://[::1]:8443/", TARGET, id="IPv6 loopback"),
        pytest.param("http://LOCALHOST./", NAME, id="localhost upper case, trailing dot"),
        pytest.param("http://LocalHost.../admin", NAME, id="localhost, trailing dots"),
        pytest.param("http://user:pw@localhost:8080/", NAME, id="user info before localhost"),
        pytest.param("http://api.example.com@127.0.0.1/", TARGET, id="user info that looks like the host"),
        pytest.param("http://a@b.example@[::1]/", TARGET, id="two at signs"),
        pytest.param("http://169.254.169.254/latest/meta-data/", TARGET, id="cloud metadata IPv4"),
        pytest.param("http://[fd00:ec2::254]/", TARGET, id="cloud metadata IPv6"),
        pytest.param("http://metadata.google.internal/computeMetadata/v1/", NAME, id="metadata FQDN"),
        pytest.param("http://METADATA/", NAME, id="metadata short name"),
        pytest.param("http://10.1.2.3/", TARGET, id="10/8"),
        pytest.param("https://172.16.0.1/", TARGET, id="172.16/12"),
        pytest.param("http://192.168.1.10:8080/", TARGET, id="192.168/16"),
        pytest.param("http://[fc00::1]/", TARGET, id="fc00::/7"),
        pytest.param("http://[fd12:3456:789a::1]/", TARGET, id="fd00::/8"),
        pytest.param("http://0.0.0.0/", TARGET, id="unspecified IPv4"),
        pytest.param("http://[::]/", TARGET, id="unspecified IPv6"),
        pytest.param("http://224.0.0.1/", TARGET, id="multicast"),
        pytest.param("/relative/path", MISSING, id="relative URL"),
        pytest.param("http:///path", MISSING, id="empty authority"),
        pytest.param("http://:80/", MISSING, id="port without host"),
    ],
)
def test_hostile_urls_are_refused_on_the_real_resolver(url, message):
    assert str(refusal(url)) == message


@pytest.mark.parametrize(
    "url",
    [
        "https://8.8.8.8/",
        "http://93.184.216.34:8080/path?q=1",
        "http://[2606:4700:4700::1111]/",
        "http://100.64.0.1/",
        "http://[::ffff:8.8.8.8]/",
    ],
)
def test_public_literals_pass_on_the_real_resolver(url):
    assert check(url) is None


def test_allowlisted_blocked_literal_is_still_refused(monkeypatch):
    monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", "::1, 127.0.0.1")
    resolver = FakeResolver([entry("8.8.8.8")])
    assert str(refusal("http://[::1]/", resolver)) == TARGET
    assert str(refusal("http://127.0.0.1/", resolver)) == TARGET
    assert resolver.calls == []


@pytest.mark.parametrize(
    ("url", "env", "message"),
    [
        ("http://localhost/", None, NAME),
        ("http://metadata.google.internal/", None, NAME),
        ("http://10.0.0.1/", None, TARGET),
        ("http:///nohost", None, MISSING),
        ("https://sub.api.example.com/", "API.Example.com., other.example.org", OFF_LIST),
        ("http://localhost:99999/", None, NAME),
    ],
)
def test_early_refusals_cost_no_resolution(monkeypatch, url, env, message):
    if env is not None:
        monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", env)
    resolver = FakeResolver([entry("8.8.8.8")])
    assert str(refusal(url, resolver)) == message
    assert resolver.calls == []


@pytest.mark.parametrize(
    ("url", "host", "port"),
    [
        ("https://API.Example.COM./v1", "api.example.com", 443),
        ("HTTPS://api.example.com/", "api.example.com", 443),
        ("http://api.example.com/", "api.example.com", 80),
        ("ftp://api.example.com/", "api.example.com", 80),
        ("https://api.example.com:0/", "api.example.com", 443),
        ("http://api.example.com:8080/", "api.example.com", 8080),
        ("https://user:pw@api.example.com:8443/x?y#z", "api.example.com", 8443),
    ],
)
def test_resolver_gets_the_normalised_host_and_port(url, host, port):
    resolver = FakeResolver([entry("93.184.216.34")])
    assert check(url, resolver) is None
    assert resolver.calls == [(host, port, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, 0)]


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        pytest.param([entry("93.184.216.34"), entry("127.0.0.1")], TARGET, id="public then loopback"),
        pytest.param([entry("::1"), entry("8.8.8.8")], TARGET, id="loopback first"),
        pytest.param([entry("fe80::1%eth0")], TARGET, id="link-local answer with a zone"),
        pytest.param([entry("192.168.0.7")], TARGET, id="private answer"),
        pytest.param([entry("::ffff:10.0.0.1")], TARGET, id="mapped private answer"),
    ],
)
def test_every_resolved_address_must_pass(answer, message):
    assert str(refusal("https://api.example.com/", FakeResolver(answer))) == message


def test_longer_names_with_localhost_go_to_resolution():
    resolver = FakeResolver([entry("127.0.0.1")])
    assert str(refusal("http://localhost.example.com/", resolver)) == TARGET
    assert resolver.calls[0][0] == "localhost.example.com"


def test_allowlisted_host_resolving_to_a_private_address_is_refused(monkeypatch):
    monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", "API.Example.com., other.example.org")
    assert check("https://api.example.com/", FakeResolver([entry("8.8.4.4")])) is None
    assert str(refusal("https://api.example.com/", FakeResolver([entry("10.9.8.7")]))) == TARGET


def test_empty_answer_is_unresolved_without_a_cause():
    error = refusal("https://api.example.com./", FakeResolver([]))
    assert str(error) == "url host could not be resolved: api.example.com"
    assert error.__cause__ is None and error.__context__ is None


def test_lookup_error_is_the_cause():
    lookup = socket.gaierror(socket.EAI_NONAME, "Name or service not known")
    error = refusal("https://nowhere.example/", FakeResolver(error=lookup))
    assert str(error) == "url host could not be resolved: nowhere.example"
    assert error.__cause__ is lookup
    assert error.__suppress_context__


def test_unparsable_address_is_the_context_not_the_cause():
    error = refusal("https://api.example.com/", FakeResolver([entry("93.184.216.34"), entry("not-an-ip")]))
    assert str(error) == "url host resolved to an unparsable address: not-an-ip"
    assert isinstance(error.__context__, ValueError)
    assert error.__cause__ is None and not error.__suppress_context__


@pytest.mark.parametrize(
    ("url", "resolver", "expected"),
    [
        pytest.param("http://[::1/", None, "Invalid IPv6 URL", id="unbalanced bracket"),
        pytest.param("http://api.example.com:99999/", None, "Port out of range 0-65535", id="port too large"),
        pytest.param("http://api.example.com:http/", None, "Port could not be cast", id="port not a number"),
    ],
)
def test_splitter_errors_pass_unchanged(url, resolver, expected):
    with pytest.raises(ValueError, match=expected) as raised:
        check(url, FakeResolver([entry("8.8.8.8")]))
    assert not isinstance(raised.value, eg.SsrfBlockedError)


def test_other_resolver_failures_pass_unchanged():
    failure = OSError("resolver broke")
    with pytest.raises(OSError) as raised:
        check("https://api.example.com/", FakeResolver(error=failure))
    assert raised.value is failure


def test_the_loop_is_taken_when_the_check_runs():
    # Made outside any loop: nothing runs until it is awaited.
    coro = eg.assert_safe_destination("https://api.example.com/")
    resolver = FakeResolver([entry("93.184.216.34")])
    assert check(coro, resolver) is None
    assert len(resolver.calls) == 1

    coro = eg.assert_safe_destination("https://api.example.com/")
    with pytest.raises(RuntimeError, match="no running event loop"):
        coro.send(None)


def test_checks_run_concurrently_on_one_loop():
    async def main():
        loop = asyncio.get_running_loop()
        loop.getaddrinfo = FakeResolver([entry("93.184.216.34")])
        return await asyncio.gather(
            *(eg.assert_safe_destination(f"https://h{i}.example/") for i in range(20)),
            eg.assert_safe_destination("http://localhost/"),
            return_exceptions=True,
        )

    results = asyncio.run(main())
    assert results[:20] == [None] * 20
    assert isinstance(results[20], eg.SsrfBlockedError)


def test_it_is_a_coroutine_function():
    assert inspect.iscoroutinefunction(eg.assert_safe_destination)
