"""google-auth is imported at the first credentials build, through the normal
import system, and its absence fails the builds alone."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys

import pytest

from robotkey_support import SECRET_NAME, CountingSecrets, key_json
from tolvane_runtime.auth import robotkey
from tvpaths import PACKAGE_ROOT

IMPORT_MESSAGE = "RobotkeyAuthProvider requires 'google-auth'."

# Runs in a fresh interpreter: loads the module, then builds twice, and
# reports what was imported when, and how.
_CHILD = """
import asyncio, builtins, json, sys

blocked = sys.argv[1] == "blocked"
if blocked:
    class NoGoogle:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "google" or name.startswith("google."):
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return None
    sys.meta_path.insert(0, NoGoogle)

imported = []
real_import = builtins.__import__
def recording_import(name, *args, **kwargs):
    imported.append(name)
    return real_import(name, *args, **kwargs)
builtins.__import__ = recording_import

from tolvane_runtime.auth import robotkey

class Secrets:
    reads = 0
    def get_secret(self, key):
        Secrets.reads += 1
        return sys.stdin_value

sys.stdin_value = sys.stdin.read()
def google_loaded():
    return sorted(n for n, m in sys.modules.items() if m is not None and n.split(".")[0] == "google")

report = {"after_load": google_loaded()}
provider = robotkey.RobotkeyAuthProvider(secret_provider=Secrets(), sa_json_secret="sa")

async def main():
    report["headers"] = await provider.get_headers()
    report["query"] = await provider.get_query_params()
    report["after_construct"] = google_loaded()
    report["imports_before_build"] = [n for n in imported if n.startswith("google")]
    report["builds"] = []
    for _ in range(2):
        try:
            credentials = await provider.get_client_credentials()
            report["builds"].append(["ok", type(credentials).__module__, credentials.service_account_email])
        except ImportError as error:
            report["builds"].append(["ImportError", str(error), type(error.__cause__).__name__,
                                     str(error.__cause__)])
        await provider.refresh()
    report["cached"] = provider._credentials is None
    report["reads"] = Secrets.reads
    report["imports_by_build"] = [n for n in imported if n.startswith("google")]

asyncio.run(main())
print(json.dumps(report))
"""


def run_child(mode: str) -> dict:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    out = subprocess.run(
        [sys.executable, "-c", _CHILD, mode],
        input=key_json(),
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_loading_and_constructing_import_nothing_of_google_auth():
    report = run_child("available")
    assert report["after_load"] == report["after_construct"] == []
    assert report["imports_before_build"] == []
    assert "google.oauth2.service_account" in report["imports_by_build"]
    assert report["builds"] == [["ok", "google.oauth2.service_account",
                                 "drive-sync@tolvane-tests.iam.gserviceaccount.com"]] * 2
    assert report["reads"] == 2


def test_without_google_auth_only_the_builds_fail():
    report = run_child("blocked")
    assert report["headers"] == report["query"] == {}
    assert len(report["builds"]) == 2
    for kind, message, cause_type, cause_text in report["builds"]:
        assert kind == "ImportError"
        assert message.startswith(IMPORT_MESSAGE)
        assert "google-auth" in message.removeprefix(IMPORT_MESSAGE)
        assert cause_type == "ModuleNotFoundError"
        assert "google" in cause_text
    # The import comes before the read: nothing was read.
    assert report["reads"] == 0
    assert report["cached"] is True


@pytest.fixture
def no_service_account_module(monkeypatch):
    """Drops google-auth's module from the import cache for the test."""
    monkeypatch.delitem(sys.modules, "google.oauth2.service_account")

    def install(finder):
        monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])

    return install


def test_an_import_failure_of_another_kind_passes_unchanged(no_service_account_module):
    failure = RuntimeError("broken google-auth install")

    class Failing:
        @staticmethod
        def find_spec(name, path=None, target=None):
            if name == "google.oauth2.service_account":
                raise failure
            return None

    no_service_account_module(Failing)
    secrets = CountingSecrets({SECRET_NAME: key_json()})
    provider = robotkey.RobotkeyAuthProvider(secret_provider=secrets, sa_json_secret=SECRET_NAME)
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(provider.get_client_credentials())
    assert raised.value is failure
    assert secrets.reads == []
