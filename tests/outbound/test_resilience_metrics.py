"""The counters reach a host's SDK meter provider whether it is set before or after the import."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import pytest
from tvpaths import PACKAGE_ROOT

SCRIPT = textwrap.dedent(
    """
    import asyncio, json, sys
    from opentelemetry import metrics
    from opentelemetry.sdk.metrics import MeterProvider
    from opentelemetry.sdk.metrics.export import InMemoryMetricReader

    reader = InMemoryMetricReader()

    def install():
        metrics.set_meter_provider(MeterProvider(metric_readers=[reader]))

    if sys.argv[1] == "before":
        install()
    import pybreaker
    from tolvane_runtime import resilience
    if sys.argv[1] == "after":
        install()

    async def refused():
        raise pybreaker.CircuitBreakerError("nope")

    call = resilience.with_resilience(
        pybreaker.CircuitBreaker(fail_max=100), max_attempts=2, base_wait=0, max_wait=0,
        connector_id="c1", action="a1")
    try:
        asyncio.run(call(refused)())
    except pybreaker.CircuitBreakerError:
        pass

    async def flaky():
        raise TimeoutError()
    try:
        asyncio.run(call(flaky)())
    except TimeoutError:
        pass

    found = {}
    for rm in reader.get_metrics_data().resource_metrics:
        for sm in rm.scope_metrics:
            for m in sm.metrics:
                for p in m.data.data_points:
                    found.setdefault(sm.scope.name + "/" + m.name, []).append(
                        [m.unit, m.description, list(p.attributes.items()), p.value])
    print(json.dumps(found))
    """
)


@pytest.mark.parametrize("when", ["before", "after"])
def test_counts_reach_the_provider_set_before_or_after_import(when):
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, when], env=env, capture_output=True, text=True, timeout=60, check=False
    )
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout.splitlines()[-1])
    assert found == {
        "runtime/connector.circuit_breaker_rejections": [
            ["1", "Calls rejected because the tenant circuit breaker was open",
             [["connector.id", "c1"], ["connector.action", "a1"]], 1],
        ],
        "runtime/connector.retries": [
            ["1", "Retryable errors encountered during execution (triggers a retry unless attempts are exhausted)",
             [["connector.id", "c1"], ["connector.action", "a1"], ["error_code", "timeout"]], 2],
        ],
    }

