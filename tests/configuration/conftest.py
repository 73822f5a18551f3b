from __future__ import annotations

import pytest

from tolvane_runtime import settlebook


class RecordingFactory:
    """A connector factory that only remembers what it was told."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, str, list[str]]] = []

    def invalidate_configs(self, tenant_id, connector_id, names):
        self.calls.append((tenant_id, connector_id, names))


@pytest.fixture
def factory() -> RecordingFactory:
    return RecordingFactory()


@pytest.fixture
def store(factory: RecordingFactory):
    s = settlebook.ConnectorSettlebook()
    s.attach_factory(factory)
    return s
