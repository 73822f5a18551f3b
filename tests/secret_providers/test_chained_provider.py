"""ChainedSecretProvider: fall through on a miss, stop at once on a failure."""

from __future__ import annotations

import pytest

from tolvane_runtime.secrets import aws, azure
from tolvane_runtime.secrets.base import (
    SecretNotFoundError,
    SecretProvider,
    SecretProviderError,
)
from tolvane_runtime.secrets.chained import ChainedSecretProvider


class Member:
    """A chain member that answers with `outcome` (raised when it is an
    error) and remembers every key it was asked for."""

    def __init__(self, outcome):
        self.outcome = outcome
        self.asked: list = []

    def get_secret(self, key):
        self.asked.append(key)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    def __repr__(self):
        return f"Member({self.outcome!r})"


def hit(value):
    return lambda: Member(value)


def miss():
    return Member(SecretNotFoundError("k"))


def key_miss():
    return Member(KeyError("k"))


def broken():
    error = SecretProviderError("store down")
    error.__cause__ = OSError("connection refused")
    return Member(error)


def other():
    return Member(RuntimeError("member bug"))


# (members, what the chain answers, which members were asked)
ANSWERS = [
    pytest.param([hit("a"), hit("b")], "a", [1, 0], id="first-hit-wins"),
    pytest.param([miss, hit("b")], "b", [1, 1], id="miss-falls-through"),
    pytest.param([key_miss, hit("b")], "b", [1, 1], id="key-error-falls-through"),
    pytest.param([miss, key_miss, hit("c")], "c", [1, 1, 1], id="several-misses"),
    pytest.param([hit(""), hit("b")], "", [1, 0], id="empty-text-is-an-answer"),
    pytest.param([hit(None), hit("b")], None, [1, 0], id="none-is-an-answer"),
]


@pytest.mark.parametrize(("makers", "expected", "asked"), ANSWERS)
def test_answers(makers, expected, asked):
    members = [make() for make in makers]
    chain = ChainedSecretProvider(*members)

    assert chain.get_secret("epic_client_id") == expected

    assert [len(m.asked) for m in members] == asked
    assert all(m.asked == ["epic_client_id"] for m in members if m.asked)


# (members, error type, index of the member whose error must surface unchanged)
FAILURES = [
    pytest.param([broken, hit("b")], SecretProviderError, 0, [1, 0], id="broken-first"),
    pytest.param([miss, broken, hit("c")], SecretProviderError, 1, [1, 1, 0], id="broken-after-miss"),
    pytest.param([other, hit("b")], RuntimeError, 0, [1, 0], id="other-error-ends-the-chain"),
    pytest.param([hit(5), hit("b")], TypeError, None, [1, 0], id="non-text-answer"),
    pytest.param([hit(b"bytes"), hit("b")], TypeError, None, [1, 0], id="bytes-answer"),
]


@pytest.mark.parametrize(("makers", "error_type", "source", "asked"), FAILURES)
def test_failures_end_the_chain(makers, error_type, source, asked):
    members = [make() for make in makers]
    chain = ChainedSecretProvider(*members)

    with pytest.raises(error_type) as info:
        chain.get_secret("k")

    if source is not None:
        original = members[source].outcome
        assert info.value is original
        assert info.value.__cause__ is original.__cause__
    assert [len(m.asked) for m in members] == asked


@pytest.mark.parametrize(
    ("makers", "cause_type"),
    [
        pytest.param([miss], SecretNotFoundError, id="one-member"),
        pytest.param([miss, key_miss], KeyError, id="last-is-key-error"),
        pytest.param([key_miss, miss], SecretNotFoundError, id="last-is-not-found"),
    ],
)
def test_all_missed(makers, cause_type):
    members = [make() for make in makers]
    chain = ChainedSecretProvider(*members)

    for _ in range(2):  # nothing is cached: each call asks every member again
        with pytest.raises(SecretNotFoundError) as info:
            chain.get_secret("epic_client_id")
        assert str(info.value) == (
            f"Secret 'epic_client_id' not found in any of {len(members)} provider(s)"
        )
        assert info.value.__cause__ is members[-1].outcome
        assert isinstance(info.value.__cause__, cause_type)
    assert [len(m.asked) for m in members] == [2] * len(members)


@pytest.mark.parametrize("key", ["it's", 'say "x"\nnext line', "back\\slash"])
def test_key_enters_the_summary_unescaped(key):
    with pytest.raises(SecretNotFoundError) as info:
        ChainedSecretProvider(miss()).get_secret(key)
    assert str(info.value) == f"Secret '{key}' not found in any of 1 provider(s)"


def test_chain_of_chains_counts_its_own_members():
    inner_last = miss()
    chain = ChainedSecretProvider(ChainedSecretProvider(miss(), inner_last), key_miss())
    with pytest.raises(SecretNotFoundError) as info:
        chain.get_secret("k")
    assert str(info.value) == "Secret 'k' not found in any of 2 provider(s)"
    assert isinstance(info.value.__cause__, KeyError)

    chain = ChainedSecretProvider(key_miss(), ChainedSecretProvider(miss(), inner_last))
    with pytest.raises(SecretNotFoundError) as info:
        chain.get_secret("k")
    assert "any of 2 provider(s)" in str(info.value)
    assert info.value.__cause__.__cause__ is inner_last.outcome


def test_construction():
    a, b = miss(), hit("v")()
    chain = ChainedSecretProvider(a, b)
    assert isinstance(chain, SecretProvider)
    assert type(chain).__bases__ == (SecretProvider,)
    assert chain._providers == (a, b) and chain._providers[0] is a
    assert type(chain).__doc__.startswith("Try providers in order.")

    with pytest.raises(ValueError, match="^ChainedSecretProvider requires at least one provider$"):
        ChainedSecretProvider()
    with pytest.raises(TypeError):
        ChainedSecretProvider(providers=[a])


def test_list_is_one_member_without_get_secret():
    chain = ChainedSecretProvider([miss()])
    with pytest.raises(AttributeError):
        chain.get_secret("k")


# --- with the real providers ------------------------------------------------------


def test_aws_miss_then_azure_hit(secretsmanager, keyvault):
    secretsmanager.put_bundle("connectors/epic", {"other_key": "x"})
    keyvault.put("epic-client-id", "from-the-vault")
    chain = ChainedSecretProvider(
        aws.AwsSecretsManagerProvider("connectors/epic"),
        azure.AzureKeyVaultProvider(keyvault.url),
    )

    assert chain.get_secret("epic_client_id") == "from-the-vault"
    assert chain.get_secret("other_key") == "x"
    assert keyvault.reads == ["epic-client-id"]

    with pytest.raises(SecretNotFoundError) as info:
        chain.get_secret("absent_key")
    assert str(info.value) == "Secret 'absent_key' not found in any of 2 provider(s)"
    assert info.value.__cause__.args == ("absent_key",)


def test_broken_vault_stops_before_a_later_member(keyvault):
    keyvault.fail("epic-client-id", 403, "Forbidden", "Caller is not authorized")
    counter = Member("must never be read")
    chain = ChainedSecretProvider(azure.AzureKeyVaultProvider(keyvault.url), counter)

    with pytest.raises(SecretProviderError) as info:
        chain.get_secret("epic_client_id")

    assert str(info.value).startswith("Azure Key Vault HTTP error for secret 'epic_client_id': ")
    assert counter.asked == []


def test_providers_never_run_the_base_constructor(secretsmanager, keyvault, monkeypatch):
    def refuse(self, *args, **kwargs):
        raise AssertionError("SecretProvider.__init__ was called")

    monkeypatch.setattr(SecretProvider, "__init__", refuse)
    secretsmanager.put_bundle("connectors/epic", {"k": "v"})

    assert aws.AwsSecretsManagerProvider("connectors/epic").get_secret("k") == "v"
    assert azure.AzureKeyVaultProvider(keyvault.url) is not None
    assert ChainedSecretProvider(Member("v")).get_secret("k") == "v"
