"""A save killed at any moment leaves a complete tenants file behind."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import yaml

from tvpaths import PACKAGE_ROOT

# The child saves one snapshot after another; snapshot i is fully determined
# by i, and a large secret makes every write take a while.
SAVER = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, sys.argv[1])
    from tolvane_runtime import ledgerhold, settlebook

    store = settlebook.ConnectorSettlebook()
    store.create("acme", "smtp", {"name": "mail", "config": {"i": 0}})
    blob = "s3cr3t-" + "x" * 400_000
    ledgerhold.save_tenants(store)
    print("ready", flush=True)
    i = 0
    while True:
        i += 1
        store.update("acme", "smtp", "mail", {"name": "mail", "config": {"i": i}})
        ledgerhold.upsert_tenant_secrets(
            "acme", "smtp", {"SMTP_PASSWORD": f"{blob}-{i}"}, config_name="mail")
        ledgerhold.save_tenants(store)
    """
)


def expected_snapshot(i: int) -> dict:
    document = {"tenants": {"acme": {"smtp": [{"name": "mail", "config": {"i": i}}]}}, "secrets": {}}
    if i:
        password = "s3cr3t-" + "x" * 400_000 + f"-{i}"
        document["secrets"] = {"acme": {"smtp": {"mail": {"SMTP_PASSWORD": password}}}}
    return document


def test_killed_saves_never_leave_a_broken_file(tmp_path):
    path = tmp_path / "tenants.yaml"
    env = {**os.environ, "TV_TENANTS_PATH": str(path)}
    rng = random.Random(7)
    deadline = time.monotonic() + 120
    for _ in range(20):
        assert time.monotonic() < deadline, "the crash test ran out of time"
        child = subprocess.Popen(
            [sys.executable, "-c", SAVER, str(PACKAGE_ROOT)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            assert child.stdout.readline().strip() == "ready", child.stderr.read()
            time.sleep(rng.uniform(0.0, 0.3))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(30)
            child.stdout.close()
            child.stderr.close()
        document = yaml.safe_load(path.read_text(encoding="utf-8"))
        i = document["tenants"]["acme"]["smtp"][0]["config"]["i"]
        assert document == expected_snapshot(i)
