"""The suite itself refuses connections outside loopback."""

from __future__ import annotations

import socket

import pytest
import pytest_socket


def test_other_hosts_are_refused_before_any_packet():
    # The guard must be in place before anything is tried, so that a broken
    # set-up fails here instead of sending a packet.
    assert socket.socket.connect.__name__ == "guarded_connect"
    with (
        socket.socket() as s,
        pytest.warns(UserWarning, match="198.51.100.7"),
        pytest.raises(pytest_socket.SocketConnectBlockedError),
    ):
        s.connect(("198.51.100.7", 443))


@pytest.mark.parametrize("host", ["127.0.0.1", "127.8.9.10"])
def test_loopback_stays_reachable(host):
    with socket.socket() as listener:
        listener.bind((host, 0))
        listener.listen()
        with socket.create_connection(listener.getsockname(), timeout=5):
            pass
