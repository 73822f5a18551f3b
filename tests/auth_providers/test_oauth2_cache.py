"""OAuth2AuthProvider: construction, the header map, the token cache and its lock."""

from __future__ import annotations

import asyncio
import gc
import logging
import sys
import time
import types
import weakref

import pytest

from oauth_token_server import (  # noqa: F401  (oauth is a fixture)
    CountingSecrets,
    gather_headers,
    oauth,
    patched_clock,
    run,
)
from tolvane_runtime.auth import oauth2
from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider

FHIR = "application/fhir+json"
REQUIRED = {"token_url_secret": "token_url", "client_id_secret": "client_id"}


# ---------------------------------------------------------------------------
# Construction


def test_the_class_is_an_auth_provider_whose_constructor_is_not_run(monkeypatch):
    called = []
    monkeypatch.setattr(AuthProvider, "__init__", lambda self, *a, **k: called.append(self))

    provider = OAuth2AuthProvider(secret_provider=CountingSecrets({}), **REQUIRED)

    assert OAuth2AuthProvider.__bases__ == (AuthProvider,)
    assert type(OAuth2AuthProvider) is type(AuthProvider)
    assert called == []
    # The operations it does not define are the base's.
    assert run(provider.get_query_params()) == {}
    assert run(provider.get_client_credentials()) is None


def test_construction_keeps_the_settings_and_reads_no_secret():
    secrets = CountingSecrets({})
    scopes = ["system/*.read"]
    extra = {"Accept": "application/json"}

    provider = OAuth2AuthProvider(
        secret_provider=secrets, scopes=scopes, extra_content_type_headers=extra, **REQUIRED
    )
    plain = OAuth2AuthProvider(secret_provider=secrets, **REQUIRED)
    other = OAuth2AuthProvider(secret_provider=secrets, **REQUIRED)

    assert provider._static_scopes is scopes
    assert provider._extra_headers is extra
    state = {k: v for k, v in vars(plain).items() if k not in ("_sp", "_lock")}
    assert state == {
        "_grant_method": "private_key_jwt",
        "_token_url_secret": "token_url",
        "_client_id_secret": "client_id",
        "_algorithm": "RS384",
        "_private_key_secret": None,
        "_kid_secret": None,
        "_client_secret_secret": None,
        "_refresh_token_secret": None,
        "_on_refresh_token_rotated": None,
        "_refresh_token_override": None,
        "_static_scopes": None,
        "_scopes_secret": None,
        "_extra_headers": {"Content-Type": FHIR, "Accept": FHIR},
        "_buffer_secs": 60,
        "_jwt_ttl_secs": 300,
        "_access_token": None,
        "_expires_at": 0.0,
    }
    assert plain._sp is secrets
    assert isinstance(plain._lock, asyncio.Lock)
    assert plain._extra_headers is not other._extra_headers
    assert secrets.reads == []


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message"),
    [
        pytest.param(
            (CountingSecrets({}),), REQUIRED, TypeError,
            "OAuth2AuthProvider.__init__() takes 1 positional argument but 2 positional arguments",
            id="positional",
        ),
        pytest.param(
            (), {"secret_provider": None, "client_id_secret": "c"}, TypeError,
            "OAuth2AuthProvider.__init__() missing 1 required keyword-only argument: "
            "'token_url_secret'",
            id="missing-keyword",
        ),
        pytest.param(
            (), {"secret_provider": None, "grant_method": "password", **REQUIRED}, ValueError,
            "Unsupported grant_method 'password'. Use 'private_key_jwt', "
            "'client_secret_post', or 'refresh_token'.",
            id="unknown-grant",
        ),
        pytest.param(
            (), {"secret_provider": None, "grant_method": "Refresh_Token", **REQUIRED},
            ValueError, "Unsupported grant_method 'Refresh_Token'.",
            id="grant-is-case-sensitive",
        ),
        pytest.param(
            (), {"secret_provider": None, "grant_method": None, **REQUIRED}, ValueError,
            "Unsupported grant_method None.",
            id="grant-none",
        ),
    ],
)
def test_construction_refusals(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        OAuth2AuthProvider(*args, **kwargs)
    assert str(caught.value).startswith(message)


def test_an_unknown_grant_is_refused_before_anything_is_stored():
    provider = OAuth2AuthProvider.__new__(OAuth2AuthProvider)
    with pytest.raises(ValueError):
        provider.__init__(secret_provider=CountingSecrets({}), grant_method="implicit", **REQUIRED)
    assert vars(provider) == {}


# ---------------------------------------------------------------------------
# The header map

BEARER = object()


@pytest.mark.parametrize(
    ("extra", "expected"),
    [
        pytest.param(
            None, [("Authorization", BEARER), ("Content-Type", FHIR), ("Accept", FHIR)],
            id="fhir-default",
        ),
        pytest.param({}, [("Authorization", BEARER)], id="no-extras"),
        pytest.param(
            {"X-Trace": "1", "Authorization": "Basic c3ZjOg=="},
            [("Authorization", "Basic c3ZjOg=="), ("X-Trace", "1")],
            id="extra-authorization-replaces-bearer",
        ),
        pytest.param(
            {"authorization": "lower"},
            [("Authorization", BEARER), ("authorization", "lower")],
            id="other-case-is-another-header",
        ),
    ],
)
def test_header_map(oauth, extra, expected):
    provider = oauth.secret_client(extra_content_type_headers=extra)

    async def twice():
        first = await provider.get_headers()
        first["X-Mutated"] = "by the caller"
        return first, await provider.get_headers()

    first, second = run(twice())

    token = oauth.server.issued[0]["access_token"]
    wanted = [(k, f"Bearer {token}" if v is BEARER else v) for k, v in expected]
    assert list(second.items()) == wanted
    assert first is not second
    # The token is fetched and cached even when an extra header hides it.
    assert provider._access_token == token
    assert len(oauth.server.received) == 1


def test_header_map_follows_changes_to_the_extras_and_the_token(oauth):
    extra = {"Accept": "a"}
    provider = oauth.secret_client(extra_content_type_headers=extra)

    async def main():
        seen = [await provider.get_headers(), await provider.get_headers()]
        extra["Accept"] = "b"
        seen.append(await provider.get_headers())
        extra["X-New"] = "n"
        seen.append(await provider.get_headers())
        del extra["Accept"]
        extra["Accept"] = "c"  # same keys, new order
        seen.append(await provider.get_headers())
        extra["Authorization"] = "Basic x"
        seen.append(await provider.get_headers())
        provider._extra_headers = {"Only": "this"}
        seen.append(await provider.get_headers())
        await provider.refresh()
        seen.append(await provider.get_headers())
        provider._access_token = "swapped-token"
        seen.append(await provider.get_headers())
        return [list(h.items()) for h in seen]

    seen = run(main())

    first, second = (t["access_token"] for t in oauth.server.issued)
    b1, b2 = f"Bearer {first}", f"Bearer {second}"
    assert seen == [
        [("Authorization", b1), ("Accept", "a")],
        [("Authorization", b1), ("Accept", "a")],
        [("Authorization", b1), ("Accept", "b")],
        [("Authorization", b1), ("Accept", "b"), ("X-New", "n")],
        [("Authorization", b1), ("X-New", "n"), ("Accept", "c")],
        [("Authorization", "Basic x"), ("X-New", "n"), ("Accept", "c")],
        [("Authorization", b1), ("Only", "this")],
        [("Authorization", b2), ("Only", "this")],
        [("Authorization", "Bearer swapped-token"), ("Only", "this")],
    ]


# ---------------------------------------------------------------------------
# The fast path


def test_a_valid_token_is_served_without_lock_suspension_secret_or_record(oauth):
    provider = oauth.secret_client()

    async def main():
        await provider.get_headers()
        reads, records = len(oauth.secrets.reads), len(oauth.caplog.records)
        await provider._lock.acquire()  # another fetch or refresh() holds it
        try:
            step = provider.get_headers()
            with pytest.raises(StopIteration) as done:
                step.send(None)  # finished at the first step
        finally:
            provider._lock.release()
        return done.value.value, reads, records

    headers, reads, records = run(main())

    assert headers["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"
    assert len(oauth.secrets.reads) == reads
    assert oauth.caplog.records[records:] == []


# ---------------------------------------------------------------------------
# Expiry


@pytest.mark.parametrize(
    ("expires_in", "lifetime"),
    [
        pytest.param(None, 3600, id="absent"),
        pytest.param(120, 120, id="int"),
        pytest.param("120", 120, id="text"),
        pytest.param(" 75 ", 75, id="text-with-blanks"),
        pytest.param(90.9, 90, id="fraction-truncated"),
    ],
)
def test_a_token_counts_as_expired_from_its_expiry_minus_the_buffer(oauth, monkeypatch,
                                                                   expires_in, lifetime):
    set_now = patched_clock(monkeypatch, start=1000.0)
    oauth.server.expires_in = expires_in
    provider = oauth.secret_client()
    boundary = 1000.0 + lifetime - 60

    async def main():
        first = await provider.get_headers()
        expires_at = provider._expires_at
        set_now(boundary - 0.001)
        still = await provider.get_headers()
        set_now(boundary)
        renewed = await provider.get_headers()
        return first, expires_at, still, renewed

    first, expires_at, still, renewed = run(main())

    assert expires_at == 1000.0 + lifetime
    assert still == first
    assert renewed != first
    assert len(oauth.server.received) == 2
    assert provider._expires_at == boundary + lifetime


def test_a_failed_fetch_leaves_the_stale_token_unused_until_a_fetch_succeeds(oauth, monkeypatch):
    set_now = patched_clock(monkeypatch, start=1000.0)
    provider = oauth.secret_client()

    async def main():
        await provider.get_headers()
        stale = (provider._access_token, provider._expires_at)
        set_now(5000.0)
        outcomes = []
        for expires_in in ("90.5", None, "soon"):
            oauth.server.script(200, {"access_token": f"at-CANARY-{expires_in}",
                                      "expires_in": expires_in})
            try:
                await provider.get_headers()
            except (ValueError, TypeError) as e:
                oauth.assert_clean(e)
                outcomes.append(type(e))
            assert (provider._access_token, provider._expires_at) == stale
        fresh = await provider.get_headers()
        return outcomes, fresh

    outcomes, fresh = run(main())

    assert outcomes == [ValueError, TypeError, ValueError]
    assert fresh["Authorization"] == f"Bearer {oauth.server.issued[-1]['access_token']}"
    assert provider._expires_at == 5000.0 + 3600


def test_a_lifetime_within_the_buffer_fetches_at_every_call(oauth):
    oauth.server.expires_in = 60
    provider = oauth.secret_client()

    async def main():
        return [await provider.get_headers() for _ in range(3)]

    headers = run(main())

    issued = [f"Bearer {t['access_token']}" for t in oauth.server.issued]
    assert [h["Authorization"] for h in headers] == issued
    assert len(set(issued)) == 3


UNSENDABLE = (
    "OAuth2 token response has an 'access_token' that cannot be sent as it is: control "
    "characters, white space at either end and characters outside ASCII are refused"
)


@pytest.mark.parametrize(
    ("answer", "error", "message"),
    [
        pytest.param(
            {"token_type": "Bearer", "expires_in": 60}, ValueError,
            "OAuth2 token response did not contain an 'access_token'. "
            "Response keys: ['token_type', 'expires_in']",
            id="absent",
        ),
        pytest.param(
            {"access_token": "", "expires_in": 60}, ValueError,
            "OAuth2 token response did not contain an 'access_token'. "
            "Response keys: ['access_token', 'expires_in']",
            id="empty",
        ),
        pytest.param(
            {"access_token": None}, ValueError,
            "OAuth2 token response did not contain an 'access_token'. "
            "Response keys: ['access_token']",
            id="null",
        ),
        pytest.param(
            {"access_token": 48151623, "expires_in": 60}, TypeError,
            "OAuth2 token response has an 'access_token' that is not a string (JSON number)",
            id="not-text",
        ),
        # Tokens that a header cannot carry: the HTTP client would refuse the header
        # with an error quoting it, which callers log.
        *(
            pytest.param({"access_token": token, "expires_in": 60}, ValueError, UNSENDABLE, id=name)
            for name, token in [
                ("line-feed", "at-CANARY-lf\n"),
                ("carriage-return-inside", "at-CANARY\r-cr"),
                ("trailing-blank", "at-CANARY-blank "),
                ("leading-blank", " at-CANARY-blank"),
                ("tab", "at-CANARY\t-tab"),
                ("nul", "at-CANARY\x00-nul"),
                ("delete", "at-CANARY\x7f-del"),
                ("non-ascii", "at-CANARY-caf\u00e9"),
                ("lone-surrogate", "at-CANARY-\ud800"),
            ]
        ),
    ],
)
def test_an_answer_without_a_usable_access_token_caches_nothing(oauth, answer, error, message):
    provider = oauth.secret_client()
    oauth.server.script(200, answer)

    with pytest.raises(error) as caught:
        run(provider.get_headers())

    assert str(caught.value) == message
    assert (provider._access_token, provider._expires_at) == (None, 0.0)
    oauth.assert_clean(caught.value)


# ---------------------------------------------------------------------------
# Concurrency and refresh()


def test_concurrent_callers_share_one_token_request(oauth):
    provider = oauth.secret_client()

    results = run(gather_headers(provider, 20))

    assert len(oauth.server.received) == 1
    assert all(r == results[0] for r in results)
    assert results[0]["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"


def test_a_failed_fetch_fails_only_its_own_caller(oauth):
    provider = oauth.secret_client()
    oauth.server.script(503, "try later", delay=0.05)

    results = run(gather_headers(provider, 20))

    failures = [r for r in results if isinstance(r, BaseException)]
    served = {r["Authorization"] for r in results if isinstance(r, dict)}
    assert [type(f) for f in failures] == [ValueError]
    assert served == {f"Bearer {oauth.server.issued[0]['access_token']}"}
    assert len(oauth.server.received) == 2


def test_refresh_waits_for_a_fetch_in_flight_and_forces_the_next_fetch(oauth):
    provider = oauth.secret_client()
    oauth.server.script(200, {"access_token": "at-CANARY-slow", "expires_in": 3600}, delay=0.2)

    async def main():
        fetch = asyncio.create_task(provider.get_headers())
        while not provider._lock.locked():
            await asyncio.sleep(0)
        await provider.refresh()
        assert fetch.done()
        emptied = (provider._access_token, provider._expires_at)
        return fetch.result(), emptied, await provider.get_headers()

    first, emptied, second = run(main())

    assert first["Authorization"] == "Bearer at-CANARY-slow"
    assert emptied == (None, 0.0)
    assert second["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"
    assert len(oauth.server.received) == 2


def test_refresh_on_a_new_provider_only_logs(oauth):
    provider = oauth.secret_client()

    run(provider.refresh())

    assert [(r.levelno, r.getMessage()) for r in oauth.our_records()] == [
        (logging.DEBUG, "OAuth2AuthProvider: cache invalidated by refresh()")
    ]
    assert oauth.secrets.reads == []
    assert oauth.server.received == []


# ---------------------------------------------------------------------------
# Call-time look-ups


def _expire_through_time_module(monkeypatch):
    monkeypatch.setattr(time, "monotonic", lambda: 1e12)


def _expire_through_module_global(monkeypatch):
    monkeypatch.setattr(oauth2, "time", types.SimpleNamespace(monotonic=lambda: 1e12, time=time.time))


def _instance_is_valid(monkeypatch, provider):
    monkeypatch.setattr(provider, "_is_valid", lambda: False, raising=False)


def _class_is_valid(monkeypatch, provider):
    monkeypatch.setattr(OAuth2AuthProvider, "_is_valid", lambda self: False)


def _class_getattribute(monkeypatch, provider):
    def hide_token(self, name):
        return None if name == "_access_token" else object.__getattribute__(self, name)

    monkeypatch.setattr(OAuth2AuthProvider, "__getattribute__", hide_token, raising=False)


@pytest.mark.parametrize(
    "patch",
    [
        pytest.param(lambda mp, p: _expire_through_time_module(mp), id="time.monotonic"),
        pytest.param(lambda mp, p: _expire_through_module_global(mp), id="module-time"),
        pytest.param(_instance_is_valid, id="instance-_is_valid"),
        pytest.param(_class_is_valid, id="class-_is_valid"),
        pytest.param(_class_getattribute, id="class-__getattribute__"),
    ],
)
def test_patches_made_after_caching_take_effect_at_the_next_call(oauth, monkeypatch, patch):
    provider = oauth.secret_client()

    async def main():
        first = await provider.get_headers()
        assert await provider.get_headers() == first
        patch(monkeypatch, provider)
        return first, await provider.get_headers()

    first, second = run(main())

    assert second != first
    assert len(oauth.server.received) == 2


def test_an_overridden_token_source_is_used_for_the_header(oauth, monkeypatch):
    class Fixed(OAuth2AuthProvider):
        async def _get_or_refresh_token(self):
            return "from-subclass"

    provider = Fixed(secret_provider=oauth.secrets, **REQUIRED)
    instance = oauth.secret_client()

    async def from_instance():
        return "from-instance"

    monkeypatch.setattr(instance, "_get_or_refresh_token", from_instance, raising=False)

    assert run(provider.get_headers())["Authorization"] == "Bearer from-subclass"
    assert run(instance.get_headers())["Authorization"] == "Bearer from-instance"
    assert oauth.server.received == []


@pytest.mark.parametrize(
    ("changes", "fetches", "expected"),
    [
        pytest.param({"_expires_at": 0.0}, 2, None, id="expired-by-the-clock"),
        pytest.param(
            {"_access_token": "at-set-by-clock", "_extra_headers": {"X-From": "clock"}}, 1,
            {"Authorization": "Bearer at-set-by-clock", "X-From": "clock"},
            id="token-and-extras-set-by-the-clock",
        ),
    ],
)
def test_a_clock_that_changes_the_instance_is_read_after_it_runs(
    oauth, monkeypatch, changes, fetches, expected
):
    # As in Python, where the clock is read before the attributes it is
    # compared with: whatever the clock's own code did to the instance counts.
    provider = oauth.secret_client()
    real = time.monotonic
    replaced = []  # the old attribute dict stays alive

    def clock():
        if not replaced:
            replaced.append(vars(provider))
            provider.__dict__ = {**vars(provider), **changes}
        return real()

    async def main():
        await provider.get_headers()
        monkeypatch.setattr(time, "monotonic", clock)
        return await provider.get_headers()

    headers = run(main())

    assert len(oauth.server.received) == fetches
    if expected is None:
        expected = {"Authorization": f"Bearer {oauth.server.issued[-1]['access_token']}",
                    "Content-Type": FHIR, "Accept": FHIR}
    assert headers == expected


@pytest.mark.parametrize("in_a_cycle", [False, True], ids=["released", "collected"])
def test_a_provider_that_dies_leaves_no_token_behind(oauth, in_a_cycle):
    provider = oauth.secret_client()
    if in_a_cycle:
        provider.connector = types.SimpleNamespace(auth=provider)
    run(gather_headers(provider, 3))
    token = provider._access_token
    gone = weakref.ref(provider)

    del provider
    gc.collect()

    assert gone() is None
    other = object()
    assert sys.getrefcount(token) == sys.getrefcount(other)  # held by this test alone
