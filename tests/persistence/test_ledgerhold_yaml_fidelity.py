"""The tenants file is exactly what the YAML library writes, and reads as it reads.

Saving and loading take a direct route for plain data; these tests hold that
route to the library's own output and parse, byte for byte and type for type,
and check that anything beyond it still gets the library's answer.
"""

from __future__ import annotations

import copy
import datetime
import enum
import math
import random
import re
import string
from collections import OrderedDict, defaultdict

import pytest
import yaml

from tolvane_runtime import ledgerhold, settlebook

DUMP_OPTIONS = {"default_flow_style": False, "sort_keys": False, "allow_unicode": True}

# Texts that YAML 1.1 reads as something else, needs quoted or escaped, or
# folds: the cases a writer of its own is most likely to get wrong.
TRICKY = [
    "yes", "No", "ON", "off", "y", "true", "False", "null", "Null", "~", "", " ", "1e3", "1.5", "0o7",
    "0x1F", "0b101", "012", "08", "1_000", "1:30", "1:30.5", "-.inf", ".NaN", "+12", "-0",
    "2024-01-01", "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 Z", "<<", "=", "!", "&",
    "*", "-", "--", "---", "...", "- x", "? x", ": x", "?x", ":x", "a: b", "a:b", "a #b", "#c",
    "a#b", "@x", "`x", "%x", "|", ">", "'q'", '"dq"', "[1]", "{a}", ",", "\t", "tab\there", "\n",
    "line\nbreak", "trail\n", "\n\nlead", "a \nb", "a\n b", "  lead", "trail  ", "é", "日本語",
    "😀", "\x85", "\u2028", "a\u2029b", "\ufeff", "\x00", "\x07", "\x1b", "\x7f", "\x80", "\xa0",
    "\ufffe", "\ud7ff", "\ue000", "\\", "\\n", "\r", "a\r\nb", "x" * 130,
    "https://example.org/path?q=1&r=2#frag",
]
NUMBERS = [None, True, False, 0, -1, 7, 10**30, -(10**20), 0.5, -0.0, 1e17, 1.5e-7, math.inf,
           -math.inf, math.nan, 123456789.125, 3.0]
WORD_CHARS = string.ascii_letters + string.digits + " -_:#'\"\\.,é\t\n"


def text(r: random.Random) -> str:
    k = r.random()
    if k < 0.35:
        return r.choice(TRICKY)
    if k < 0.55:
        return "".join(r.choice(TRICKY) for _ in range(r.randint(1, 3)))
    if k < 0.8:
        # Long enough to be folded at the line width, at every kind of separator.
        words = ["".join(r.choices(string.ascii_lowercase, k=r.randint(1, 12)))
                 for _ in range(r.randint(1, 20))]
        s = r.choice([" ", " ", "  ", " - ", ": ", "\n", " \\ "]).join(words)
        return r.choice(TRICKY) + s + r.choice(TRICKY) if r.random() < 0.3 else s
    return "".join(r.choices(WORD_CHARS, k=r.randint(0, 40)))


def value(r: random.Random, depth: int):
    k = r.random()
    if depth > 3 or k < 0.5:
        return text(r) if r.random() < 0.6 else r.choice(NUMBERS)
    if k < 0.75:
        return {text(r) if r.random() < 0.85 else r.choice(NUMBERS[:8]): value(r, depth + 1)
                for _ in range(r.randint(0, 3))}
    return [value(r, depth + 1) for _ in range(r.randint(0, 3))]


def fill_randomly(r: random.Random, store) -> dict:
    """Random configuration documents into the store; returns a random secrets mirror."""
    for t in range(r.randint(0, 2)):
        for c in range(r.randint(1, 2)):
            tenant_id, connector_id = f"{text(r)}{t}", f"{text(r)}{c}"
            for n in range(r.randint(1, 2)):
                document = {"name": f"{text(r)}{n}"}
                for _ in range(r.randint(0, 3)):
                    document[text(r)] = value(r, 1)
                if r.random() < 0.15:  # written once with an anchor, then referred to
                    shared = value(r, 3) if r.random() < 0.5 else [value(r, 3)]
                    document["first"], document["again"] = shared, shared
                store.create(tenant_id, connector_id, document)
    return {
        text(r): {text(r): {text(r): {text(r): text(r) for _ in range(r.randint(1, 2))}}}
        for _ in range(r.randint(0, 2))
    }


def same(a, b) -> bool:
    """Equal and of the same types throughout (1 is not True, nan is nan, key order counts,
    and a set's order too, which the next save writes)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return len(a) == len(b) and all(same(ka, kb) and same(va, vb)
                                        for (ka, va), (kb, vb) in zip(a.items(), b.items()))
    if isinstance(a, (list, set)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return repr(a) == repr(b)
    return a == b


def loaded(path) -> tuple[dict, dict]:
    """A fresh store's export and the mirror after load_tenants."""
    store = settlebook.ConnectorSettlebook()
    ledgerhold._nested_secrets_mirror = {}
    ledgerhold.load_tenants(store)
    return store.export_all(), ledgerhold._nested_secrets_mirror


def as_load_keeps_it(document) -> tuple[dict, dict]:
    """What a load keeps of a parsed document: non-empty scopes, secrets as text, and
    each configuration as the store's copy of it (a set's copy may list its items in
    another order where their hashes collide)."""
    tenants, secrets = {}, {}
    for t, connectors in (document.get("tenants") or {}).items():
        for c, docs in connectors.items():
            kept = [copy.deepcopy(d) for d in docs if isinstance(d, dict) and d.get("name")]
            if kept:
                tenants.setdefault(t, {})[c] = kept
    for t, connectors in (document.get("secrets") or {}).items():
        for c, configs in connectors.items():
            for n, entries in configs.items():
                for k, v in entries.items():
                    secrets.setdefault(t, {}).setdefault(c, {}).setdefault(str(n), {})[str(k)] = str(v)
    return tenants, secrets


@pytest.fixture
def tenants_file(tmp_path, monkeypatch):
    path = tmp_path / "tenants.yaml"
    monkeypatch.setenv("TV_TENANTS_PATH", str(path))
    return path


def test_random_documents_are_written_and_read_as_the_library_does(tenants_file, overlay):
    r = random.Random(20240611)
    for i in range(2000):
        store = settlebook.ConnectorSettlebook()
        ledgerhold._nested_secrets_mirror = fill_randomly(r, store)
        document = {"tenants": store.export_all(), "secrets": ledgerhold._export_secrets_mirror()}
        ledgerhold.save_tenants(store)
        written = tenants_file.read_bytes()
        assert written == yaml.dump(document, Dumper=yaml.CSafeDumper, **DUMP_OPTIONS).encode(), i

        tenants, secrets = loaded(tenants_file)
        expected = as_load_keeps_it(yaml.safe_load(written.decode("utf-8")))
        assert same(tenants, expected[0]), i
        assert same(secrets, expected[1]), i


# Files as a person edits them: each is read as the safe loader reads it.
HAND_EDITED = {
    "flow style": """
tenants: {acme: {slack: [{name: main, config: {retries: 3, hosts: [a, b]}}]}}
secrets: {acme: {slack: {main: {TOKEN: xoxb-1}}}}
""",
    "comments and blank lines": """
# tenants of the test host
tenants:

  acme:   # the first tenant
    slack:
    - name: main   # default config
      config:
        channel: '#general'  # quoted, so not a comment
secrets: {}
""",
    "anchors, aliases and merge keys": """
base: &base {timeout: 30, verify: yes}
tenants:
  acme:
    slack:
    - name: one
      config: &shared
        <<: *base
        url: https://one.example
    - name: two
      config: *shared
  beta:
    slack:
    - &doc
      name: three
      labels: &labels [x, y]
      again: *labels
secrets:
  acme: {slack: {one: {K: &k v1}, two: {K: *k}}}
""",
    "implicit types of YAML 1.1, in block style": """
tenants:
  acme:
    slack:
    - name: types
      config:
        bools:
        - yes
        - No
        - on
        - OFF
        - y
        - True
        ints:
        - 0o17
        - 017
        - 0x_1F
        - 0b1_0
        - 1_000
        - 190:20:30
        - -0
        - +12
        - 123456789012345678901234567890
        floats:
        - 1.5e+3
        - 6.8523015e+5
        - 685_230.15
        - 190:20:30.15
        - -.inf
        - .NaN
        - 1.
        - .5
        - -0.0
        nulls:
        - ~
        - null
        - NULL
        empty:
        dates:
        - 2002-12-14
        - 2001-12-14t21:59:43.10-05:00
        - 2001-12-14 21:59:43.10 Z
        not_numbers:
        - 08
        - 1e3
        - 0o8
        - 1_
        - 12:60
        - 2002-12-14x
        1: int key
        1.5: float key
        true: bool key
        ~: null key
        2024-01-01: date key
secrets:
  acme:
    slack:
      types:
        PORT: 5432
        ON: yes
        RATIO: 0.5
        WHEN: 2024-01-01
""",
    "tags, block scalars and complex keys": """
tenants:
  acme:
    slack:
    - name: !!str 123
      config:
        pem: |
          -----BEGIN KEY-----
          abc
        folded: >-
          one
          two
        ? a complex
          key
        : its value
        set: !!set {a, b}
secrets: {}
""",
    "indentation, folding and quoting of its own": """
tenants:
    acme:
        slack:
            -   name: 'it''s'
                config:
                    plain: one
                        two
                    single: 'three
                      four

                      five'
                    double: "six \\
                      seven\\tend \\x41\\u00e9\\U0001F600"
                    dash: -x
                    colon: a:b
secrets:
    acme:
        slack:
            "it's":
                "K 1": " spaced "
""",
    "line endings, byte order mark and tabs": (
        "\ufefftenants:\r\n  acme:\r\n    slack:\r\n    - name: crlf\r\n"
        "      config: {t: \"a\tb\"}\r\nsecrets: {}\r\n"
    ),
    "document markers": "%YAML 1.1\n---\ntenants:\n  acme:\n    slack:\n    - name: marked\n...\n",
    "bytes and sets in forms of one's own": """
tenants:
  acme:
    slack:
    - name: forms
      config:
        quoted: !!binary "YWJj"
        stripped: !!binary |-
          YWJj
        spaced: !!binary |
          YWJj
           ZGVm
        ignored: !!binary |
          YW Jj
        anchored: &b !!binary |
          YWJj
        again: *b
        valued: !!set
          a: 1
          b: null
        flow: !!set {a, b}
        shallow: !!set
         x: null
        ? !!binary |
          YWJj
        : !!set
          ? !!binary |
              YWJj
          : null
secrets: {}
""",
}


@pytest.mark.parametrize("content", HAND_EDITED.values(), ids=HAND_EDITED.keys())
def test_hand_edited_files_read_as_the_safe_loader_reads_them(tenants_file, overlay, content):
    tenants_file.write_bytes(content.lstrip("\n").encode("utf-8"))
    expected = as_load_keeps_it(yaml.safe_load(tenants_file.read_text(encoding="utf-8")))
    tenants, secrets = loaded(tenants_file)
    assert same(tenants, expected[0])
    assert same(secrets, expected[1])


# Files in the writer's shapes that the library's C loader refuses (its
# pure-Python loader reads the surrogates and the byte order mark): the load
# must fail as the library's own path fails, whatever the rest of the file
# looks like.
REFUSED_BY_THE_C_LOADER = {
    "escaped surrogate": 'tenants: {}\nsecrets:\n  acme:\n    slack:\n      main:\n        K: "\\ud800"\n',
    "escaped surrogate pair": 'tenants: {}\nsecrets:\n  "\\ud83d\\ude00":\n    slack:\n      main:\n        K: v\n',
    "byte order mark at a line's start": (
        "tenants: {}\nsecrets:\n  acme:\n    slack:\n      main:\n        K: v\n\ufeffextra: x\n"
    ),
    "bytes whose base64 is cut short": (
        "tenants:\n  acme:\n    slack:\n    - name: main\n      config:\n        b: !!binary |\n          YWJ\n"
    ),
    "a set's alias as a key": (
        "tenants:\n  acme:\n    slack:\n    - name: main\n      config:\n        s: &a !!set\n          x: null\n"
        "        m:\n          *a : 1\n"
    ),
}


@pytest.mark.parametrize("content", REFUSED_BY_THE_C_LOADER.values(), ids=REFUSED_BY_THE_C_LOADER.keys())
def test_files_the_library_refuses_fail_to_load_whatever_their_shape(tenants_file, overlay, content):
    with pytest.raises(yaml.YAMLError):
        yaml.load(content, Loader=yaml.CSafeLoader)
    before = {"acme": {"slack": {"main": {"K": "kept"}}}}
    for variant in (content, "# edited by hand\n" + content):
        tenants_file.write_bytes(variant.encode("utf-8"))
        ledgerhold._nested_secrets_mirror = before
        with pytest.raises(yaml.YAMLError):
            ledgerhold.load_tenants(settlebook.ConnectorSettlebook())
        assert ledgerhold._nested_secrets_mirror is before


# Texts of `levels` levels of block indentation, the root mapping's included,
# in the ways the writer nests collections.
NESTINGS = {
    "mappings": lambda levels: "deep:\n" + "".join("  " * i + "a:\n" for i in range(1, levels - 1))
    + "  " * (levels - 1) + "a: 1\n",
    "sequences in sequences": lambda levels: "deep:\n" + "- " * levels + "1\n",
    # Under a plain key a sequence stands at the key's column: two containers a level.
    "mappings in sequences under keys": lambda levels: "deep:\n"
    + "".join("  " * i + "- a:\n" for i in range(levels - 2)) + "  " * (levels - 2) + "- a: 1\n",
    "mappings after explicit keys": lambda levels: "? k\n" + "".join("  " * i + ": ? k\n" for i in range(levels - 1))
    + "  " * (levels - 1) + ": 1\n",
}


@pytest.mark.parametrize("levels", [999, 1000])
@pytest.mark.parametrize("nesting", NESTINGS.values(), ids=NESTINGS.keys())
def test_files_are_read_exactly_as_deep_as_the_library_reads_them(tenants_file, overlay, nesting, levels):
    content = nesting(levels)
    tenants_file.write_text(content, encoding="utf-8")
    if levels < 1000:
        yaml.load(content, Loader=yaml.CSafeLoader)
        ledgerhold.load_tenants(settlebook.ConnectorSettlebook())
    else:
        with pytest.raises(yaml.YAMLError, match="block level"):
            yaml.load(content, Loader=yaml.CSafeLoader)
        with pytest.raises(yaml.YAMLError, match="block level"):
            ledgerhold.load_tenants(settlebook.ConnectorSettlebook())


def test_every_shape_the_writer_produces_is_read_back_directly(tenants_file, overlay, monkeypatch):
    shared = {"levels": [1, {"deep": []}]}
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {
        "name": "main",
        "config": {
            "nested": {"list": [[1, [2]], {"a": {}, "b": []}, "- x"], "empty": {}},
            "one": shared, "two": shared, "self": [shared, shared],
            "long plain": " ".join(["word"] * 40),
            "long quoted": "yes " + " ".join(["it's"] * 40) + " \u2028 end",
            "long escaped": "\t" + " ".join(["tab\t"] * 40),
            "multi\nline key": "x" * 200, "k" * 140: {"complex": ["value"]},
            1: None, 2.5: True, False: -0.0, None: 10**40,
            "types": ["1", "1.5", "true", "~", "2024-01-01", "", "日本語", "😀"],
        },
    })
    ledgerhold._nested_secrets_mirror = {"acme": {"slack": {"main": {"K": "v: #x", "L": "\n"}}}}
    document = {"tenants": store.export_all(), "secrets": ledgerhold._export_secrets_mirror()}
    expected_bytes = yaml.dump(document, Dumper=yaml.CSafeDumper, **DUMP_OPTIONS).encode()

    def general_path(*args, **kwargs):
        raise AssertionError("the plain document took the YAML library's general path")

    monkeypatch.setattr(yaml.CSafeDumper, "serialize", general_path)
    monkeypatch.setattr(yaml, "load", general_path)
    ledgerhold.save_tenants(store)
    assert tenants_file.read_bytes() == expected_bytes
    tenants, secrets = loaded(tenants_file)
    monkeypatch.undo()
    assert same(tenants, document["tenants"]) and same(secrets, document["secrets"])
    config = tenants["acme"]["slack"][0]["config"]
    assert config["one"] is config["two"] is config["self"][0] is config["self"][1]


AT = datetime.datetime(2024, 1, 2, 3, 4, 5, 123, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30)))
DAY = datetime.date(2024, 1, 2)
SHARED_SET, SHARED_EMPTY_SET = {"tls", 1}, set()


class PlusHalf(datetime.tzinfo):
    """A tzinfo of the host's own, whose offset Python code gives."""

    def utcoffset(self, when):
        return datetime.timedelta(hours=5, minutes=30)

    def dst(self, when):
        return None


def deep(levels: int, leaf):
    """`leaf` under `levels` mappings, each holding a list."""
    for _ in range(levels):
        leaf = {"a": [leaf]}
    return leaf


# Bytes, sets and dates wherever a document can hold them, each in the forms
# the writer gives it: a literal block of base64 (folded every 76 characters)
# or "" for no bytes, a mapping of elements to nulls or {} for an empty set,
# and a timestamp in its isoformat text.
FORMS = {
    "bytes values": {"long": bytes(range(256)) * 2, "short": b"x", "empty": b""},
    "bytes as list items": [b"\x00\xff", b"", [b"y", [b""]]],
    "bytes keys": {b"kk": 1, b"": 2, b"l" * 200: [1, [2]], b"z": {"a": b"v"}, b"s": {3}},
    "a set of every scalar kind": {None, True, 7, 2.5, -0.0, math.inf, math.nan, 10**50, 10**200, "x", "", "yes", "~",
                                   "a b: c", "multi\nline", "y" * 200, b"kk", b"", b"q" * 100,
                                   datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5), AT},
    "empty sets": {"value": set(), "in a list": [set(), {7}]},
    "sets as list items": [{3}, [{"a", "b"}], {"k": {4}}],
    "shared sets": {"one": SHARED_SET, "two": SHARED_SET, "empty": SHARED_EMPTY_SET,
                    "in a list": [SHARED_SET, SHARED_EMPTY_SET]},
    "under question-form keys": {"k" * 130: {"x"}, "line\nbreak": b"abc", "kk" * 70: b"", "k" * 150: [b"x", {1}],
                                 "d" * 140: DAY, "e" * 140: DAY},
    "in mappings in lists": [{"b": b"x" * 100, "s": {1, 2}}, [[{b"": {2}}]]],
    "in tuples": (b"t", {2}, (b"u", set())),
    "deep down": deep(120, {b"k": {b"v"}, "b": [b"x"]}),
    "timestamps": {"naive": datetime.datetime(2024, 1, 2, 3, 4, 5), "microseconds": datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
                   "utc": datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), "year one": datetime.date(1, 1, 1),
                   "latest": datetime.datetime(9999, 12, 31, 23, 59, 59, 999999,
                                               tzinfo=datetime.timezone(datetime.timedelta(hours=14))),
                   "the host's tzinfo": datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=PlusHalf())},
    # Dates are the scalars the writer anchors where they are met again.
    "dates met again": {DAY: AT, "at": AT, "day": DAY, "in a set": {AT, DAY}, "in a list": [DAY, {AT: DAY}],
                        "b": b"x"},
}


@pytest.mark.parametrize("connector", ["slack", "c" * 140], ids=["short connector id", "long connector id"])
@pytest.mark.parametrize("value", FORMS.values(), ids=FORMS.keys())
def test_bytes_and_sets_are_read_back_directly_as_the_library_reads_them(tenants_file, overlay, monkeypatch,
                                                                          value, connector):
    store = settlebook.ConnectorSettlebook()
    store.create("acme", connector, {"name": "main", "config": {"v": value}})
    ledgerhold.save_tenants(store)
    written = tenants_file.read_bytes()

    def general_path(*args, **kwargs):
        raise AssertionError("the file took the YAML library's general path")

    with monkeypatch.context() as patched:
        patched.setattr(yaml, "load", general_path)
        direct, _ = loaded(tenants_file)
    # The same file as the library reads it, which an edit sends it to.
    tenants_file.write_bytes(b"# edited by hand\n" + written)
    general, _ = loaded(tenants_file)
    assert same(direct, general)
    config = direct["acme"][connector][0]["config"]
    if value is FORMS["shared sets"]:
        assert config["v"]["one"] is config["v"]["two"] is config["v"]["in a list"][0]
        assert config["v"]["empty"] is config["v"]["in a list"][1]
    if value is FORMS["dates met again"]:
        assert config["v"]["day"] is config["v"]["in a list"][0]


def assert_written_directly_as_the_general_path_writes(tenants_file, store, monkeypatch) -> None:
    """Saves the store directly, then down the YAML library's general path:
    the two files are the same, byte for byte."""

    def general_path(*args, **kwargs):
        raise AssertionError("the document took the YAML library's general path")

    with monkeypatch.context() as patched:
        patched.setattr(yaml.CSafeDumper, "serialize", general_path)
        ledgerhold.save_tenants(store)
    direct = tenants_file.read_bytes()

    # A representer of the host's own, even one that writes None as the
    # library does, sends every save down the general path.
    with monkeypatch.context() as patched:
        patched.setattr(yaml.CSafeDumper, "yaml_representers",
                        {**yaml.CSafeDumper.yaml_representers, type(None): lambda d, v: d.represent_none(v)})
        ledgerhold.save_tenants(store)
    assert tenants_file.read_bytes() == direct


# Ids of every kind the store takes: a long connector id moves its documents
# a level down, bytes as an id take the "? key" form, and a date tenant id is
# met again in the secrets section, where it is written as an alias.
IDS = {
    "short ids": ("acme", "slack"),
    "long connector id": ("acme", "c" * 140),
    "a date and bytes as ids": (datetime.date(2020, 5, 6), b"connector"),
}


@pytest.mark.parametrize(("tenant", "connector"), IDS.values(), ids=IDS.keys())
@pytest.mark.parametrize("value", FORMS.values(), ids=FORMS.keys())
def test_bytes_sets_and_dates_are_written_directly_as_the_general_path_writes_them(tenants_file, overlay,
                                                                                   monkeypatch, value,
                                                                                   tenant, connector):
    store = settlebook.ConnectorSettlebook()
    store.create(tenant, connector, {"name": "main", "config": {"v": value}})
    ledgerhold._nested_secrets_mirror = {tenant: {connector: {"main": {"K": "v"}}}}
    assert_written_directly_as_the_general_path_writes(tenants_file, store, monkeypatch)


def the_hosts(dumper, data):
    return dumper.represent_str(f"the host's {type(data).__name__}")


# A representer of the host's own for one of these types: (the value, the
# representers put in place of the library's or taking them away, the
# multi-representers added).
HOST_REPRESENTERS = {
    "for bytes": (b"x", {bytes: the_hosts}, {}),
    "for sets": ({1}, {set: the_hosts}, {}),
    "for dates": (DAY, {datetime.date: the_hosts}, {}),
    "for a datetime's base class": (AT, {datetime.datetime: None}, {datetime.date: the_hosts}),
    "for every object": (b"x", {bytes: None}, {object: the_hosts}),
}


@pytest.mark.parametrize(("value", "representers", "multi_representers"), HOST_REPRESENTERS.values(),
                         ids=HOST_REPRESENTERS.keys())
def test_a_representer_of_the_hosts_own_for_bytes_sets_or_dates_is_honoured(tenants_file, overlay, monkeypatch,
                                                                             value, representers,
                                                                             multi_representers):
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {"name": "main", "config": {"v": value, "n": 5}})
    table = {**yaml.CSafeDumper.yaml_representers, **representers}
    monkeypatch.setattr(yaml.CSafeDumper, "yaml_representers", {k: v for k, v in table.items() if v is not None})
    monkeypatch.setattr(yaml.CSafeDumper, "yaml_multi_representers",
                        {**yaml.CSafeDumper.yaml_multi_representers, **multi_representers})
    ledgerhold.save_tenants(store)
    assert f"  v: the host's {type(value).__name__}\n        n: 5\n" in tenants_file.read_text(encoding="utf-8")


class Colour(enum.StrEnum):
    RED = "red"


class Size(enum.IntEnum):
    LARGE = 3


class Label(str):
    def __str__(self):
        return "not the characters"


class Count(int):
    def __repr__(self):
        return "not the digits"

    __str__ = __repr__


class Ratio(float):
    def __repr__(self):
        return "not the digits"


class Settings(dict):
    pass


class Hosts(list):
    pass


SHARED_SETTINGS, SHARED_TUPLE = Settings(region="eu"), (1, Colour.RED)

# Values the general path writes as the plain values they hold, or, for
# tuples, as lists. Each goes into a document twice, so that a container is
# written once with an anchor and then as its alias.
SUBCLASS_VALUES = {
    "str enum": Colour.RED,
    "int enum": Size.LARGE,
    "str subclass needing quotes": Label("yes"),
    "str subclass folded": Label(" ".join(["word"] * 40)),
    "int subclass": Count(10**30),
    "float subclass": Ratio(0.1),
    "OrderedDict": OrderedDict([("b", 1), ("a", Colour.RED)]),
    "defaultdict": defaultdict(list, {"k": [Size.LARGE]}),
    "dict subclass": Settings(region=Label("eu")),
    "list subclass": Hosts(["a", Count(2), Hosts()]),
    "tuple": (1, "a", (2.5, None)),
    "empty tuple": (),
    "enum members and a bool in a tuple": (Colour.RED, Size.LARGE, True),
    "subclass keys": {Size.LARGE: "int", Colour.RED: "str", Label("k" * 140): "explicit", Ratio(0.5): "float"},
    "shared subclass containers": [SHARED_SETTINGS, SHARED_SETTINGS, SHARED_TUPLE, SHARED_TUPLE, (), ()],
}


@pytest.mark.parametrize("value", SUBCLASS_VALUES.values(), ids=SUBCLASS_VALUES.keys())
def test_subclass_values_are_written_directly_as_the_general_path_writes_them(tenants_file, overlay,
                                                                              monkeypatch, value):
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {"name": "main", "config": {"one": value, "two": value}})
    assert_written_directly_as_the_general_path_writes(tenants_file, store, monkeypatch)


def test_a_customised_yaml_library_is_honoured(tenants_file, overlay, monkeypatch):
    """A host that taught the library's safe classes a new implicit type or a
    new constructor gets the library's own output and parse."""
    for cls in (yaml.CSafeDumper, yaml.CSafeLoader):
        monkeypatch.setattr(cls, "yaml_implicit_resolvers",
                            {k: list(v) for k, v in cls.yaml_implicit_resolvers.items()})
    yaml.add_implicit_resolver("tag:example.org,2024:colour", re.compile(r"^(?:red|green)$"),
                               list("rg"), Loader=yaml.CSafeLoader, Dumper=yaml.CSafeDumper)
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {"name": "main", "config": {"colour": "red", "n": 5}})
    ledgerhold.save_tenants(store)
    text = tenants_file.read_text(encoding="utf-8")
    assert "colour: 'red'" in text  # quoted, as the customised resolver requires

    monkeypatch.setattr(yaml.CSafeLoader, "yaml_constructors", dict(yaml.CSafeLoader.yaml_constructors))
    yaml.CSafeLoader.add_constructor("tag:yaml.org,2002:int", lambda loader, node: f"int {node.value}")
    tenants, _ = loaded(tenants_file)
    assert tenants["acme"]["slack"][0]["config"] == {"colour": "red", "n": "int 5"}


@pytest.mark.parametrize(("tag", "value"), [("tag:yaml.org,2002:binary", b"x"), ("tag:yaml.org,2002:set", {1})],
                         ids=["bytes", "set"])
def test_a_constructor_of_the_hosts_own_for_bytes_or_sets_is_honoured(tenants_file, overlay, monkeypatch,
                                                                      tag, value):
    store = settlebook.ConnectorSettlebook()
    store.create("acme", "slack", {"name": "main", "config": {"v": value, "n": 5}})
    ledgerhold.save_tenants(store)
    monkeypatch.setattr(yaml.CSafeLoader, "yaml_constructors", dict(yaml.CSafeLoader.yaml_constructors))
    yaml.CSafeLoader.add_constructor(tag, lambda loader, node: f"{node.tag} as the host builds it")
    tenants, _ = loaded(tenants_file)
    assert tenants["acme"]["slack"][0]["config"] == {"v": f"{tag} as the host builds it", "n": 5}
