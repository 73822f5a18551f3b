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
            for i in range(levels):
                if shape == "dict" or (shape == "alternating" and i % 2):
                    value = {"level": value}
                elif shape in ("list", "alternating"):
                    value = [value]
                else:
                    value = (value,)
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
            "redact": lambda v: settlebook.redact({"config": v}),
            "document_copy": lambda v: store.update("t", "c", "deep", {"name": "deep", "config": {"v": v}}),
        }

        def walk_all(levels):
            for shape in ("dict", "list", "tuple", "alternating"):
                value = nest(levels, shape)
                for name, walk in walks.items():
                    if name in ("redact", "document_copy") and shape == "tuple":
                        continue  # not JSON: tuples are neither redacted nor copied by the store's own walk
                    try:
                        walk(value)
                        print(levels, shape, name, "ok")
                    except (RecursionError, settlebook.SettlebookError) as e:
                        print(levels, shape, name, type(e).__name__)

        threading.stack_size(512 * 1024)
        for levels in (1_490, 200_000):
            worker = threading.Thread(target=walk_all, args=(levels,))
            worker.start()
            worker.join()
    """)

    def expected(levels: int, shape: str, walk: str) -> str:
        if walk == "document_copy":
            # Deeper than the tenants file holds: refused before it is copied.
            # The copy at the deepest the store accepts is the next test's.
            return "SettlebookError"
        return "ok" if levels == 1_490 else "RecursionError"

    walks = ("interpreter", "sanitize_value", "sanitize_mapping", "log_filter", "json_body", "header_value",
             "redact", "document_copy")
    assert out.splitlines() == [
        f"{levels} {shape} {walk} {expected(levels, shape, walk)}"
        for levels in (1_490, 200_000)
        for shape in ("dict", "list", "tuple", "alternating")
        for walk in walks
        if not (shape == "tuple" and walk in ("redact", "document_copy"))
    ]


def test_the_store_and_the_tenants_file_fit_a_small_thread_stack_at_the_deepest_depth_the_store_accepts(tmp_path):
    # The config blocks the store accepts at their deepest (995 nested
    # mappings, inside the file's own levels; 1,195 containers with lists
    # under keys): validated, copied, redacted, saved and loaded on a 512 KiB
    # thread. A document changed past every limit after
    # it was stored ends the save in RecursionError, with the file kept.
    out = run_child(f"""
        import enum, os
        from tolvane_runtime import ledgerhold, settlebook

        FILE = {str(tmp_path / "tenants.yaml")!r}
        os.environ["TV_TENANTS_PATH"] = FILE
        DEEPEST = 995
        # Lists under keys add no level of the file's but count as containers,
        # of which the file holds 1,200 nested: 1,195 in a config block.
        DEEPEST_WITH_LISTS = 1_195

        def nested(levels, bottom, lists=False):
            # `levels` containers, a mapping outermost; with `lists`, every
            # other one is a list under the key of the mapping around it.
            value = bottom
            for i in range(levels - 1):
                value = [value] if lists and (levels - i) % 2 else {{"level": value}}
            return value

        def bottom(value):
            while "level" in value:
                value = value["level"]
            return value

        class Mode(enum.IntEnum):
            LIVE = 1

        store = settlebook.ConnectorSettlebook()
        document = {{"name": "deep", "config": nested(DEEPEST, {{"api_password": "hunter2"}})}}

        def loaded():
            fresh = settlebook.ConnectorSettlebook()
            ledgerhold.load_tenants(fresh)
            return fresh.export_all() == store.export_all()

        def general_path():
            # A subclass value takes the writer's general path.
            store.update("acme", "deep", "deep", {{**document, "config": nested(DEEPEST, {{"mode": Mode.LIVE}})}})
            ledgerhold.save_tenants(store)
            return loaded()

        def changed_past_every_limit():
            with open(FILE, "rb") as f:
                before = f.read()
            store.resolve("acme", "deep", "deep").raw["config"] = nested(200_000, {{"x": 1}})
            try:
                ledgerhold.save_tenants(store)
            finally:
                with open(FILE, "rb") as f:
                    assert f.read() == before

        steps = {{
            "create": lambda: store.create("acme", "deep", document).name,
            "update": lambda: store.update("acme", "deep", "deep", document).name,
            "redacted read": lambda: bottom(store.get("acme", "deep", "deep")["config"]),
            "save": lambda: ledgerhold.save_tenants(store),
            "load": loaded,
            "save by the general path, load": general_path,
            "one level deeper": lambda: store.update(
                "acme", "deep", "deep", {{**document, "config": nested(DEEPEST + 1, {{"x": 1}})}}),
            "lists under keys, saved and loaded": lambda: (
                store.create("acme", "lists", {{"name": "deep", "config": nested(DEEPEST_WITH_LISTS, {{"x": 1}}, True)}}),
                ledgerhold.save_tenants(store),
                loaded(),
            )[2],
            "lists under keys, one container deeper": lambda: store.update(
                "acme", "lists", "deep", {{"name": "deep", "config": nested(DEEPEST_WITH_LISTS + 1, {{"x": 1}}, True)}}),
            "save of a document changed past every limit": changed_past_every_limit,
        }}

        def run_all():
            for name, step in steps.items():
                try:
                    print(f"{{name}}: {{step()!r}}")
                except (RecursionError, settlebook.SettlebookError) as e:
                    print(f"{{name}}: {{type(e).__name__}}")

        threading.stack_size(512 * 1024)
        worker = threading.Thread(target=run_all)
        worker.start()
        worker.join()
    """)
    assert out.splitlines() == [
        "create: 'deep'",
        "update: 'deep'",
        "redacted read: {'api_password': '••••••••'}",
        "save: None",
        "load: True",
        "save by the general path, load: True",
        "one level deeper: SettlebookError",
        "lists under keys, saved and loaded: True",
        "lists under keys, one container deeper: SettlebookError",
        "save of a document changed past every limit: RecursionError",
    ]
