from __future__ import annotations

import sys
from collections.abc import Iterator

import pytest
from mcp_loopback import CannedApp, LoopbackServer, authorization_server_metadata, serve, well_known_path
from tvpaths import REPO_ROOT

from tolvane_runtime.mcp_client import storage

# The demo's MCP server and authorization server (local_services.McpWorld).
sys.path.append(str(REPO_ROOT / "demo"))


@pytest.fixture(autouse=True)
def _forget_registrations() -> None:
    """Registrations kept in the process's memory live as long as the process; a test
    starts without those of earlier tests, whose servers may have had its ports."""
    storage._process_registrations.clear()


@pytest.fixture
def http_server() -> Iterator[LoopbackServer]:
    """A canned-response server on 127.0.0.1; its ``app`` is a CannedApp."""
    with serve(CannedApp()) as server:
        yield server


@pytest.fixture
def metadata_server(http_server: LoopbackServer) -> LoopbackServer:
    """A server that publishes authorization server metadata for its own origin."""
    http_server.app.json(well_known_path(), authorization_server_metadata(http_server.base_url))
    return http_server
