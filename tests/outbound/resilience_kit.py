"""Shared pieces of the resilience tests: the SDK metric reader, a record
collector, unique metric labels and a loopback HTTP server that answers with
the status named in its path."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import logging
from collections.abc import AsyncIterator

from opentelemetry import metrics
from opentelemetry.sdk.metrics import MeterProvider
from opentelemetry.sdk.metrics.export import InMemoryMetricReader

READER = InMemoryMetricReader()
metrics.set_meter_provider(MeterProvider(metric_readers=[READER]))
assert isinstance(metrics.get_meter_provider(), MeterProvider)

RETRIES = "connector.retries"
REJECTIONS = "connector.circuit_breaker_rejections"

_ids = itertools.count()


def labels() -> tuple[str, str]:
    """A connector id and action that no other test uses, so that counts stay apart."""
    n = next(_ids)
    return f"conn-{n}", f"action-{n}"


def points(name: str, connector_id: str) -> list[tuple[list[tuple[str, object]], int]]:
    """(attributes in order, value) of each data point of counter `name` for `connector_id`."""
    found = []
    data = READER.get_metrics_data()
    for rm in data.resource_metrics if data else ():
        for sm in rm.scope_metrics:
            if sm.scope.name != "runtime":
                continue
            for metric in sm.metrics:
                if metric.name != name:
                    continue
                for p in metric.data.data_points:
                    if p.attributes.get("connector.id") == connector_id:
                        found.append((list(p.attributes.items()), p.value))
    return found


def total(name: str, connector_id: str) -> int:
    return sum(value for _, value in points(name, connector_id))


_STANDARD = set(logging.LogRecord("n", logging.INFO, "p", 1, "m", (), None).__dict__)


class Records(logging.Handler):
    """Collects the module's records with their extras in the order they were set."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.seen: list[tuple[logging.LogRecord, list[tuple[str, object]]]] = []

    def emit(self, record: logging.LogRecord) -> None:
        extras = [(k, v) for k, v in record.__dict__.items() if k not in _STANDARD]
        self.seen.append((record, extras))

    def messages(self) -> list[str]:
        return [r.msg for r, _ in self.seen]

    def extras(self) -> list[list[tuple[str, object]]]:
        return [e for _, e in self.seen]


@contextlib.contextmanager
def collect():
    logger = logging.getLogger("runtime.resilience")
    handler = Records()
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)


@contextlib.asynccontextmanager
async def status_server() -> AsyncIterator[str]:
    """Serves GET /<status>/... on 127.0.0.1 with that status; yields "host:port"."""

    async def handle(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        head = await reader.readuntil(b"\r\n\r\n")
        status = int(head.split(b" ")[1].split(b"/")[1])
        writer.write(f"HTTP/1.1 {status} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
        await writer.drain()
        writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    host, port = server.sockets[0].getsockname()[:2]
    try:
        yield f"{host}:{port}"
    finally:
        server.close()
        await server.wait_closed()
