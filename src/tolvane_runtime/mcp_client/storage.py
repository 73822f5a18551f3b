"""Host module (stand-in for the host package): client registrations and tokens at rest.

A :class:`RegistrationStore` keeps one :class:`ClientRegistration` per
authorization server issuer. With a path it keeps them in a JSON file that
every change rewrites as a new private (0600) file which atomically replaces
the old one, because the registrations hold client secrets; with ``None`` it
keeps them in the process's memory, shared by every store without a path, for
the life of the process: as stores of one file share what it holds, so that
flows of one process register with a server once, not once each.
"""

from __future__ import annotations

import contextlib
import json
import os
import tempfile
import threading
from dataclasses import dataclass, field
from typing import Any

__all__ = ["ClientRegistration", "RegistrationStore", "TokenManager"]

_FORMAT_VERSION = 1

# What the stores without a path hold, and the lock that serialises them.
_process_registrations: dict[str, dict[str, Any]] = {}
_process_lock = threading.Lock()


@dataclass(frozen=True)
class ClientRegistration:
    """An OAuth client registered with one authorization server."""

    issuer: str
    client_id: str
    client_secret: str | None = field(default=None, repr=False)
    redirect_uris: tuple[str, ...] = ()
    token_endpoint_auth_method: str = "none"
    registered_at: str = ""


def _to_json(registration: ClientRegistration) -> dict[str, Any]:
    return {
        "client_id": registration.client_id,
        "client_secret": registration.client_secret,
        "redirect_uris": list(registration.redirect_uris),
        "token_endpoint_auth_method": registration.token_endpoint_auth_method,
        "registered_at": registration.registered_at,
    }


def _from_json(issuer: str, entry: Any) -> ClientRegistration:
    if (
        not isinstance(entry, dict)
        or not isinstance(entry.get("client_id"), str)
        or not isinstance(entry.get("redirect_uris"), list)
    ):
        raise ValueError("registration store entry is malformed")
    return ClientRegistration(
        issuer=issuer,
        client_id=entry["client_id"],
        client_secret=entry.get("client_secret"),
        redirect_uris=tuple(entry["redirect_uris"]),
        token_endpoint_auth_method=entry.get("token_endpoint_auth_method", "none"),
        registered_at=entry.get("registered_at", ""),
    )


class RegistrationStore:
    """Client registrations keyed by issuer, in a JSON file or, for ``None``, in the
    process's memory.

    The file is read anew by every ``get``, so a registration saved by another
    process is seen. Writes within one process are serialised; two processes
    saving at the same moment may lose one of the two updates, never the file.
    """

    def __init__(self, path: str | os.PathLike[str] | None) -> None:
        self._path = None if path is None else os.fspath(path)
        self._lock = _process_lock if path is None else threading.Lock()

    @property
    def path(self) -> str | None:
        """The file's path, or ``None`` for a store in the process's memory."""
        return self._path

    def get(self, issuer: str) -> ClientRegistration | None:
        """The registration stored for ``issuer``, or ``None``.

        Raises ValueError when the file is not a registration store, and
        OSError when it cannot be read.
        """
        with self._lock:
            entry = self._load().get(issuer)
        return None if entry is None else _from_json(issuer, entry)

    def save(self, registration: ClientRegistration) -> None:
        """Store ``registration`` under its issuer, replacing any earlier one.

        Raises OSError when the file cannot be written; the old file is then
        left as it was.
        """
        with self._lock:
            entries = self._load()
            entries[registration.issuer] = _to_json(registration)
            if self._path is None:
                _process_registrations.update(entries)
            else:
                self._write(entries)

    def _load(self) -> dict[str, dict[str, Any]]:
        if self._path is None:
            return dict(_process_registrations)
        try:
            with open(self._path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return {}
        try:
            document = json.loads(data.decode("utf-8"))
            readable = True
        except ValueError:
            readable = False
        if not readable:
            # Raised outside the handler: the decoders' errors carry the whole
            # document, secrets included, and would stay attached as context.
            raise ValueError(f"registration store {self._path!r} is not valid UTF-8 JSON")
        entries = document.get("registrations") if isinstance(document, dict) else None
        if not isinstance(entries, dict):
            raise ValueError(f"registration store {self._path!r} has no registrations object")
        return entries

    def _write(self, entries: dict[str, dict[str, Any]]) -> None:
        assert self._path is not None
        directory = os.path.dirname(os.path.abspath(self._path))
        os.makedirs(directory, mode=0o700, exist_ok=True)
        text = json.dumps({"version": _FORMAT_VERSION, "registrations": entries}, indent=2)
        # mkstemp creates the file 0600 with O_EXCL, so the secrets are never
        # readable by others, not even for a moment, and a planted link is
        # not followed.
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".registrations-", suffix=".tmp")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self._path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(tmp)
            raise
        with contextlib.suppress(OSError):
            dir_fd = os.open(directory, os.O_RDONLY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)


class TokenManager:
    """The host's store of obtained MCP tokens.

    An empty holder here: the library hands every token set back to its
    caller and never calls this class.
    """
