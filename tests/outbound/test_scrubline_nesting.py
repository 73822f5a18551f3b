"""Values that contain themselves, or nest very deep, never bring the process down.

Each case runs in a child interpreter: a fault there would be a crash, which
the test must see as a failed exit rather than lose the whole run to it.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

from tvpaths import PACKAGE_ROOT

PRELUDE = """
import io, logging, threading
from tolvane_runtime import scrubline as sl

log = logging.Logger("runtime.nesting")
log.propagate = False
stream = io.StringIO()
handler = logging.StreamHandler(stream)
handler.setFormatter(logging.Formatter("%(message)s %(data)s"))
log.addHandler(handler)
log.addFilter(sl.SanitizingLogFilter())

def logged(value):
    stream.seek(0)
    stream.truncate()
    log.info("m", extra={"data": value})
    return stream.getvalue()
"""


def run_child(body: str) -> str:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT))
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_self_containing_values_are_logged_with_the_loop_masked():
    out = run_child("""
        l = ["secret-canary-l"]; l.append(l)
        print(repr(logged(l)))
        d = {"k": "v"}; d["self"] = d; d["list"] = [d]
        print(repr(logged(d)))
        inner = []; t = (inner, "x"); inner.append(t)
        print(repr(logged(t)))
        # A sensitive key stops the walk before the loop is met.
        print(repr(sl.sanitize_value("payload", d)))
        print(repr(sl.sanitize_mapping(d)))
    """)
    assert out.splitlines() == [
        repr("m ['secret-canary-l', '***REDACTED***']\n"),
        repr("m {'k': 'v', 'self': '***REDACTED***', 'list': ['***REDACTED***']}\n"),
        repr("m (['***REDACTED***'], 'x')\n"),
        repr("***REDACTED***"),
        repr({"k": "v", "self": "***REDACTED***", "list": ["***REDACTED***"]}),
    ]


def test_deep_values_are_masked_at_the_bottom_or_refused():
    out = run_child("""
        def nest(levels, bottom):
            value = bottom
            for i in range(levels):
                value = {"level": [value]} if i % 2 else (value,)
            return value

        canary = nest(300, {"ssn": "bottom-canary"})
        text = logged(canary)
        print("canary" in text, text.count("***REDACTED***"))

        def deep_in(thread_name):
            try:
                logged(nest(200_000, "x"))
            except RecursionError as e:
                print(thread_name, "RecursionError", "redacting a log value" in str(e))

        deep_in("main")
        worker = threading.Thread(target=deep_in, args=("thread",))
        worker.start()
        worker.join()
        # The interpreter is still sound afterwards.
        print(logged({"email": "e"}).strip())
    """)
    assert out.splitlines() == [
        "False 1",
        "main RecursionError True",
        "thread RecursionError True",
        "m {'email': '***REDACTED***'}",
    ]



def test_walks_nested_as_deep_as_the_interpreters_own_fit_a_small_thread_stack():
    # Each walk keeps its own stack: on a 512 KiB thread, a value that repr()
    # and json.dumps() still walk is walked too, and a deeper one raises
    # RecursionError as theirs do, instead of overflowing the stack.
    out = run_child("""
        import json
        from tolvane_runtime import rest, settlebook

        def nest(levels, shape):
            value = "x"
            for _ in range(levels):
                value = {"level": value} if shape == "dict" else [value] if shape == "list" else (value,)
            return value

        store = settlebook.ConnectorSettlebook()
        store.create("t", "c", {"name": "deep"})
        walks = {
            "interpreter": lambda v: (repr(v), json.dumps(v)),
            "sanitize_value": lambda v: sl.sanitize_value("details", v),
            "sanitize_mapping": lambda v: sl.sanitize_mapping({"details": v}),
            "log_filter": logged,
            "json_body": lambda v: rest._encode_request_body(v, "application/json"),
            "header_value": lambda v: rest.encode_param_value(v, style=None, explode=None, location="header"),
            "document_copy": lambda v: store.update("t", "c", "deep", {"name": "deep", "config": {"v": v}}),
        }

        def walk_all(levels):
            for shape in ("dict", "list", "tuple"):
                value = nest(levels, shape)
                for name, walk in walks.items():
                    if name == "document_copy" and shape == "tuple":
                        continue  # not JSON: copy.deepcopy copies it, with its own limit
                    try:
                        walk(value)
                        print(levels, shape, name, "ok")
                    except RecursionError:
                        print(levels, shape, name, "RecursionError")

        threading.stack_size(512 * 1024)
        for levels in (1_490, 200_000):
            worker = threading.Thread(target=walk_all, args=(levels,))
            worker.start()
            worker.join()
    """)
    outcomes = [line.rsplit(" ", 1) for line in out.splitlines()]
    assert len(outcomes) == 2 * (3 * 7 - 1)
    assert all(outcome == ("ok" if walk.startswith("1490 ") else "RecursionError") for walk, outcome in outcomes)
