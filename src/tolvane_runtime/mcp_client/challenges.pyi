import re
from dataclasses import dataclass
from typing import Final

from .discovery import parse_resource_metadata_url as parse_resource_metadata_url

_ERROR_RE: Final[re.Pattern[str]]
_SCOPE_RE: Final[re.Pattern[str]]

@dataclass(frozen=True)
class WwwAuthenticateChallenge:
    scheme: str
    error: str | None
    error_description: str | None
    resource_metadata: str | None
    scope: str | None
    raw: str
    @property
    def is_invalid_token(self) -> bool: ...
    @property
    def is_insufficient_scope(self) -> bool: ...
    @property
    def treat_as_unauthorized(self) -> bool: ...

def parse_www_authenticate(header_value: str | None) -> WwwAuthenticateChallenge | None: ...
