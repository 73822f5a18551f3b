"""WWW-Authenticate parsing against the same work written in plain Python.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_challenges.py
"""

from __future__ import annotations

import dataclasses
import re

from benchutil import compare, report

from tolvane_runtime.mcp_client import challenges
from tolvane_runtime.mcp_client.discovery import parse_resource_metadata_url

_ERROR_RE = re.compile(r'error\s*=\s*"([^"]+)"', re.IGNORECASE)
_SCOPE_RE = re.compile(r'scope\s*=\s*"([^"]+)"', re.IGNORECASE)
_DESCRIPTION_RE = re.compile(r'error_description\s*=\s*"([^"]+)"', re.IGNORECASE)


@dataclasses.dataclass(frozen=True)
class PlainChallenge:
    scheme: str
    error: str | None
    error_description: str | None
    resource_metadata: str | None
    scope: str | None
    raw: str

    @property
    def is_invalid_token(self) -> bool:
        return (self.error or "").lower() == "invalid_token"


def plain_parse(header_value):
    if not header_value or not header_value.strip():
        return None
    raw = header_value.strip()
    scheme = raw.split(" ", 1)[0]
    error = _ERROR_RE.search(raw)
    scope = _SCOPE_RE.search(raw)
    description = _DESCRIPTION_RE.search(raw)
    return PlainChallenge(
        scheme=scheme,
        error=error.group(1) if error else None,
        error_description=description.group(1) if description else None,
        resource_metadata=parse_resource_metadata_url(raw),
        scope=scope.group(1) if scope else None,
        raw=raw,
    )


HEADERS = [
    'Bearer realm="mcp", error="invalid_token", error_description="The access token expired"',
    'Bearer error="insufficient_scope", scope="files:read files:write", '
    'resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource"',
    'Bearer resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource"',
    "Bearer",
]


def main() -> None:
    for header in HEADERS:
        ours, plain = challenges.parse_www_authenticate(header), plain_parse(header)
        assert dataclasses.astuple(ours) == dataclasses.astuple(plain), header

    parse = challenges.parse_www_authenticate

    def ours() -> None:
        for header in HEADERS:
            parse(header)

    def baseline() -> None:
        for header in HEADERS:
            plain_parse(header)

    t_ours, t_base = compare(ours, baseline, number=20000)
    report("parse_www_authenticate (4 headers)", t_ours, t_base, ">= 1.2x")


if __name__ == "__main__":
    main()
