"""The outbound gate's readers, address tests and loggable URLs."""

from __future__ import annotations

import ipaddress

import pytest

from tolvane_runtime import egressguard as eg


def test_module_constants_and_error():
    assert eg._BLOCKED_HOSTNAMES == frozenset({"localhost", "metadata.google.internal", "metadata"})
    assert isinstance(eg._BLOCKED_HOSTNAMES, frozenset)
    assert (eg._ALLOWED_HOSTS_ENV, eg._TRUST_ENV_ENV) == ("TV_REST_ALLOWED_HOSTS", "TV_REST_TRUST_ENV")
    assert issubclass(eg.SsrfBlockedError, ValueError)
    assert eg.SsrfBlockedError.__doc__ == (
        "Raised when an outbound HTTP target resolves to a blocked network destination."
    )
    assert eg.SsrfBlockedError.__module__ == "tolvane_runtime.egressguard"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, set()),
        ("", set()),
        ("   \t", set()),
        (" , ,\t,", set()),
        ("API.Example.com., other.example.org", {"api.example.com", "other.example.org"}),
        ("a.example\nb.example\tc.example", {"a.example", "b.example", "c.example"}),
        ("host...", {"host"}),
        ("10.0.0.1,,10.0.0.1", {"10.0.0.1"}),
        ("...", {""}),
    ],
)
def test_allowlist_reader(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", value)
    hosts = eg.load_rest_allowed_hosts()
    assert isinstance(hosts, frozenset)
    assert hosts == expected


def test_allowlist_is_read_anew_at_every_call(monkeypatch):
    monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", "one.example")
    assert eg.load_rest_allowed_hosts() == {"one.example"}
    monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", "two.example")
    assert eg.load_rest_allowed_hosts() == {"two.example"}


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, False),
        ("", False),
        ("1", True),
        ("true", True),
        ("TRUE", True),
        ("  Yes \n", True),
        ("on", False),
        ("2", False),
        ("0", False),
        ("y", False),
    ],
)
def test_trust_env_reader(monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("TV_REST_TRUST_ENV", value)
    assert eg.rest_trust_env() is expected


@pytest.mark.parametrize(
    ("raw", "expected"),
    [
        ("https://user:secret@Example.COM:8443/a/b?token=x#frag", "https://example.com:8443/a/b"),
        ("http://[::1]:8080/x", "http://[::1]:8080/x"),
        ("http://[FE80::1%25eth0]/p", "http://[fe80::1%25eth0]/p"),
        ("http://host:0/", "http://host:0/"),
        ("HTTP://Host/Path%20With%2FEncoding?q", "http://host/Path%20With%2FEncoding"),
        ("/relative/path?x=1#f", "/relative/path"),
        ("", ""),
        ("http://[::1/", "<invalid-url>"),
        ("http://host:70000/", "<invalid-url>"),
        ("http://host:abc/", "<invalid-url>"),
        (b"http://host/", "<invalid-url>"),
    ],
)
def test_sanitize_url_for_log(raw, expected):
    assert eg.sanitize_url_for_log(raw) == expected


# Addresses whose classification is the same in every 3.12 patch release.
@pytest.mark.parametrize(
    "address",
    [
        "127.0.0.1", "127.255.0.9", "10.0.0.1", "172.16.0.1", "172.31.255.254", "192.168.0.1",
        "169.254.1.1", "169.254.169.254", "0.0.0.0", "224.0.0.1", "240.0.0.1",
        "255.255.255.255", "192.0.2.1", "::1", "::", "fe80::1", "fe80::1%eth0", "fc00::1",
        "fd00:ec2::254", "ff02::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "::ffff:169.254.169.254",
    ],
)
def test_blocked_addresses(address):
    assert eg.is_blocked_ip(ipaddress.ip_address(address)) is True


@pytest.mark.parametrize(
    "address",
    ["8.8.8.8", "1.1.1.1", "100.64.0.1", "93.184.216.34", "2606:4700:4700::1111", "::ffff:8.8.8.8"],
)
def test_public_addresses(address):
    assert eg.is_blocked_ip(ipaddress.ip_address(address)) is False


@pytest.mark.parametrize(
    ("host", "expected"),
    [
        ("127.0.0.1", True),
        ("::1", True),
        ("fe80::1%eth0", True),
        ("8.8.8.8", False),
        ("example.com", False),
        ("2130706433", False),
        ("[::1]", False),
        ("", False),
    ],
)
def test_blocked_ip_literal(host, expected):
    assert eg._is_blocked_ip_literal(host) is expected
