"""Host module (stand-in for the host package): request identity helpers."""

from __future__ import annotations


def resolve_config_name(name: str | None) -> str | None:
    """Return the configuration name a call should use.

    ``None`` (or a blank name) stands for the tenant's default configuration.
    """
    if name is None:
        return None
    name = name.strip()
    return name or None
