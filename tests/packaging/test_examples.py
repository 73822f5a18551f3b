"""The examples run as they stand, and the README's Python blocks are excerpts of them."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tvpaths import REPO_ROOT

pytestmark = pytest.mark.skipif(
    "TV_PACKAGE_ROOT" in os.environ, reason="the examples run the in-place build"
)

EXAMPLES = REPO_ROOT / "examples"

# What each example must print, and the credentials of its own that it must not.
EXPECTED: dict[str, tuple[tuple[str, ...], tuple[str, ...]]] = {
    "quick_start.py": (
        # The host's named logger, masked by the filters on the handler.
        ("INFO platform [-] slack app settings: "
         "{'workspace': 'acme', 'signing_secret': '***REDACTED***'}",
         "refused: SLACK_BOT_TOKEN: expected Slack bot token",
         "restored: ['acme'] ['SLACK_BOT_TOKEN']"),
        ("xoxb-1111-2222-quickstartsecret", "signing-secret-of-the-quick-start"),
    ),
    "rest_oauth2.py": (
        ("contact: Contact(id='7', name='Ada Lovelace', email=None)",
         "note: 201 {'contact': '7', 'idempotency_key': 'note-7-1', 'tags': ['vip', 'q3'], "
         "'body': {'text': 'Called back', 'pinnedBy': 'ada'}}",
         "after 1 token request(s); breaker closed",
         # A wrong client secret on one connector opens its breaker, not the tenant's.
         "support: breaker open after",
         "crm still runs: Contact(id='7', name='Ada Lovelace', email=None) breaker closed"),
        ("s3cr3t-of-the-rest-example", "s3cr3t-of-the-rest-exampel"),
    ),
    "other_modules.py": (
        ("credentials: google.oauth2.service_account Credentials",
         "query parameter: ['key'] no-op headers: {}", "'q': 'reports'",
         "tool call runs as: acme", "refused: url host resolves to a blocked network target"),
        ("maps-key-of-the-example",),
    ),
    "mcp_client.py": (
        ("loopback: OAuthTokenSet(", "configured-url: OAuthTokenSet(",
         "with the token: 200", "challenge: WwwAuthenticateChallenge(scheme='Bearer'",
         "without a token: 401"),
        (),
    ),
}


def _default_tenants_folder() -> dict[Path, int]:
    """Files beside the package where an unset TV_TENANTS_PATH would lead, with their times."""
    from tolvane_runtime import ledgerhold

    folder = ledgerhold.tenants_path().parent
    return {p: p.stat().st_mtime_ns for p in folder.rglob("*")} if folder.exists() else {}


@pytest.mark.parametrize("example", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_example_runs_and_writes_nothing_beside_the_package(example: str, tmp_path: Path) -> None:
    shown, secrets = EXPECTED[example]
    env = {k: v for k, v in os.environ.items()
           if not k.upper().startswith(("TV_", "TOOLHIVE_", "AWS_", "AZURE_"))}
    before = _default_tenants_folder()
    result = subprocess.run(
        [sys.executable, str(EXAMPLES / example)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120, check=False,
    )
    out = result.stdout + result.stderr
    assert result.returncode == 0, out
    for text in shown:
        assert text in result.stdout, out
    for secret in secrets:
        assert secret not in out
    assert _default_tenants_folder() == before


def _python_blocks(markdown: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", markdown, flags=re.M | re.S)


def _code_line(line: str) -> str:
    # Lint markers (the examples import after setting sys.path) and trailing
    # blanks do not count; indentation does.
    return re.sub(r"\s*# noqa\b.*$", "", line).rstrip()


def test_every_readme_python_line_stands_in_an_example() -> None:
    blocks = _python_blocks((REPO_ROOT / "README.md").read_text(encoding="utf-8"))
    assert blocks
    example_lines = {
        _code_line(line)
        for path in EXAMPLES.glob("*.py")
        for line in path.read_text(encoding="utf-8").splitlines()
    }
    missing = [line for block in blocks for line in block.splitlines()
               if line.strip() and line.rstrip() not in example_lines]
    assert not missing, "\n".join(missing)
