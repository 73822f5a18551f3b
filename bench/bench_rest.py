"""REST actions against bare httpx requests, and the parameter encoding
against the same algorithm in plain Python.

A small HTTP/1.1 server on 127.0.0.1, in its own process, answers every
request with the same JSON body. The action's host name resolves, for the
outbound gate, to a public address, and for the connection to 127.0.0.1,
through a resolver installed on the loop (the gate asks with text, anyio
with IDNA-encoded bytes); the baselines connect through the same resolver.

The JSON body encoding is timed with the HTTP client's own encoding of the
body it gives: a body the encoder takes as it stands against that encoding
alone, and a model against pydantic's JSON-mode dump of it.

Run with the project's interpreter: .venv/bin/python bench/bench_rest.py
"""

from __future__ import annotations

import asyncio
import multiprocessing
import socket
from urllib.parse import quote

from benchutil import compare, report

import httpx  # noqa: E402
from pydantic import BaseModel, Field  # noqa: E402

from tolvane_runtime import rest  # noqa: E402
from tolvane_runtime.rest import RestConnector, RestResponseOutput  # noqa: E402

HOST = "api.vendor.example"
BATCH = 50

_BODY = b'{"id": 7, "name": "widget"}'
_RESPONSE = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
    + str(len(_BODY)).encode() + b"\r\n\r\n" + _BODY
)


async def _answer(reader, writer):
    # Requests without a body: answer each header block, keep the connection.
    try:
        while True:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(_RESPONSE)
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def serve(ready) -> None:
    async def run() -> None:
        server = await asyncio.start_server(_answer, "127.0.0.1", 0)
        ready.put(server.sockets[0].getsockname()[1])
        await server.serve_forever()

    asyncio.run(run())


async def split_resolver(host, port, *, family=0, type=0, proto=0, flags=0):
    address = "93.184.216.34" if isinstance(host, str) else "127.0.0.1"
    return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, port))]


def at(where, **more):
    return {"tv_in": where, **more}


class GetItem(BaseModel):
    action: str = "get_item"
    tenant: str = Field(json_schema_extra=at("path"))
    item_id: int = Field(json_schema_extra=at("path", tv_wire_name="id"))
    page: int = Field(json_schema_extra=at("query"))
    tags: list[str] = Field(json_schema_extra=at("query"))
    sort: str = Field(json_schema_extra=at("query"))
    request_id: str = Field(json_schema_extra=at("header", tv_wire_name="X-Request-Id"))
    langs: list[str] = Field(json_schema_extra=at("header", tv_wire_name="Accept-Language"))


class Line(BaseModel):
    sku: str = Field(alias="SKU")
    quantity: int
    note: str | None = None


class Order(BaseModel):
    order_id: str = Field(alias="orderId")
    lines: list[Line]
    tags: list[str]
    comment: str | None = None


def httpx_json(value) -> bytes:
    return httpx.Request("POST", "http://h", json=value).content


class TenFields(BaseModel):
    action: str = "search"
    org: str = Field(json_schema_extra=at("path"))
    repo: str = Field(json_schema_extra=at("path", tv_wire_name="repository"))
    page: int = Field(json_schema_extra=at("query"))
    per_page: int = Field(json_schema_extra=at("query"))
    labels: list[str] = Field(json_schema_extra=at("query"))
    filter: dict[str, str] = Field(json_schema_extra=at("query", tv_explode=False))
    state: str | None = Field(None, json_schema_extra=at("query"))
    request_id: str = Field(json_schema_extra=at("header", tv_wire_name="X-Request-Id"))
    accept: list[str] = Field(json_schema_extra=at("header", tv_wire_name="Accept"))
    note: str = "not sent"


# --- The parameter algorithm in plain Python, as a baseline ------------------


def py_field_extra(model, name):
    field = type(model).model_fields.get(name)
    if field is None:
        return {}
    extra = field.json_schema_extra
    if callable(extra):
        return {}
    return extra if isinstance(extra, dict) else {}


def py_split(params):
    path, query, header = {}, {}, {}
    body = media_type = None
    for name, value in params.model_dump(by_alias=False, exclude_none=True).items():
        if name == "action":
            continue
        meta = py_field_extra(params, name)
        where = meta.get("tv_in")
        wire = meta.get("tv_wire_name") or name
        style, explode = meta.get("tv_style"), meta.get("tv_explode")
        if where == "path":
            path[wire] = (value, style, explode)
        elif where == "query":
            query[wire] = (value, style, explode)
        elif where == "header":
            header[wire] = (value, style, explode)
        elif where == "body":
            body = getattr(params, name, value)
            media_type = meta.get("tv_media_type") or "application/json"
    return path, query, header, body, media_type


def py_encode(value, *, style, explode, location):
    if location == "path":
        style = style or "simple"
        explode = False if explode is None else bool(explode)
        if style != "simple":
            raise ValueError(f"unsupported path style: {style}")
        if isinstance(value, (list, tuple)):
            text = ",".join(str(v) for v in value)
        elif isinstance(value, dict):
            sep = "=" if explode else ","
            text = ",".join(f"{k}{sep}{v}" for k, v in value.items())
        else:
            text = str(value)
        return quote(text, safe="")
    if location == "header":
        style = style or "simple"
        if style != "simple":
            raise ValueError(f"unsupported header style: {style}")
        if isinstance(value, (list, tuple)):
            return ",".join(str(v) for v in value)
        return value if isinstance(value, str) else str(value)
    style = style or "form"
    explode = True if explode is None else bool(explode)
    if style != "form":
        raise ValueError(f"unsupported query style: {style}")
    if isinstance(value, (list, tuple)):
        return [str(v) for v in value] if explode else ",".join(str(v) for v in value)
    if isinstance(value, dict):
        if explode:
            return [(str(k), str(v)) for k, v in value.items()]
        return ",".join(f"{k},{v}" for k, v in value.items())
    return str(value)


def py_path(template, path_params):
    for wire, (value, style, explode) in path_params.items():
        template = template.replace("{" + wire + "}", py_encode(value, style=style, explode=explode, location="path"))
    return template


def py_query(query_params):
    pairs = []
    for wire, (value, style, explode) in query_params.items():
        encoded = py_encode(value, style=style, explode=explode, location="query")
        if isinstance(encoded, list):
            for item in encoded:
                pairs.append((str(item[0]), str(item[1])) if isinstance(item, tuple) else (wire, str(item)))
        else:
            pairs.append((wire, str(encoded)))
    return pairs


def py_headers(header_params):
    return {
        wire: str(py_encode(value, style=style, explode=explode, location="header"))
        for wire, (value, style, explode) in header_params.items()
    }


def py_place(params):
    path, query, header, _, _ = py_split(params)
    return py_path("/repos/{org}/{repository}/issues", path), py_query(query), py_headers(header)


def native_place(params):
    path, query, header, _, _ = rest.split_params_by_location(params)
    return (rest._apply_path_template("/repos/{org}/{repository}/issues", path),
            rest._build_query_pairs(query), rest._build_headers(header))


# --- Runs ---------------------------------------------------------------------


def main() -> None:
    # The server runs in its own process, so that it does not compete with
    # the client for the interpreter lock.
    ready = multiprocessing.Queue()
    process = multiprocessing.Process(target=serve, args=(ready,), daemon=True)
    process.start()
    port = ready.get(timeout=30)
    base_url = f"http://{HOST}:{port}/v1"

    loop = asyncio.new_event_loop()
    loop.getaddrinfo = split_resolver
    asyncio.set_event_loop(loop)

    connector = RestConnector(base_url=base_url)
    params = GetItem(tenant="acme", item_id=7, page=2, tags=["a", "b"], sort="name",
                     request_id="r-1", langs=["en", "de"])
    url = f"{base_url}/tenants/acme/items/7"
    query = (("page", "2"), ("tags", "a"), ("tags", "b"), ("sort", "name"))
    headers = {"X-Request-Id": "r-1", "Accept-Language": "en,de"}
    shared = httpx.AsyncClient(timeout=30.0, trust_env=False, follow_redirects=False)

    async def ours():
        for _ in range(BATCH):
            await connector.execute_rest("GET", "/tenants/{tenant}/items/{id}", params,
                                         output_model=RestResponseOutput, trace_id="bench", auth=False)

    async def reused():
        for _ in range(BATCH):
            (await shared.request("GET", url, params=query, headers=headers)).json()

    async def fresh(count):
        for _ in range(count):
            async with httpx.AsyncClient(timeout=30.0, trust_env=False, follow_redirects=False) as client:
                (await client.request("GET", url, params=query, headers=headers)).json()

    # The same request reaches the server either way.
    loop.run_until_complete(ours())
    loop.run_until_complete(reused())

    print(f"one GET action (2 path, 3 query, 2 header parameters), per call, batches of {BATCH}")
    mine, base = compare(lambda: loop.run_until_complete(ours()), lambda: loop.run_until_complete(reused()),
                         number=1, repeat=15)
    report("execute_rest vs one reused AsyncClient", mine / BATCH, base / BATCH, "x0.40 or more (<= 2.5x its cost)")
    fresh_batch = 5
    mine, base = compare(lambda: loop.run_until_complete(ours()), lambda: loop.run_until_complete(fresh(fresh_batch)),
                         number=1, repeat=5)
    report("execute_rest vs a new default client", mine / BATCH, base / fresh_batch, "x10 or more")

    ten = TenFields(org="acme", repo="widgets", page=3, per_page=50, labels=["bug", "ui"],
                    filter={"author": "ann", "since": "2024"}, request_id="r-2",
                    accept=["application/json", "text/plain"])
    assert native_place(ten) == py_place(ten)
    print("parameter split and encoding of a ten-field model, per model")
    mine, base = compare(lambda: native_place(ten), lambda: py_place(ten), number=2000, repeat=15)
    report("split + path + query + headers", mine, base, "x1.50 or more")

    native = {"orderId": "o-1", "lines": [{"SKU": f"s-{i}", "quantity": i} for i in range(10)],
              "tags": ["a", "b"], "total": 12.5, "paid": True, "comment": None}
    order = Order(orderId="o-1", lines=[Line(SKU=f"s-{i}", quantity=i) for i in range(10)], tags=["a", "b"])
    assert rest._encode_request_body(native, "application/json")["json"] is native
    print("JSON request body, per body")
    mine, base = compare(lambda: httpx_json(rest._encode_request_body(native, "application/json")["json"]),
                         lambda: httpx_json(native), number=2000, repeat=15)
    report("JSON-native body + httpx's encoding", mine, base, "x0.90 or more")
    mine, base = compare(lambda: rest._encode_request_body(order, "application/json"),
                         lambda: order.model_dump(mode="json", by_alias=True, exclude_none=True),
                         number=2000, repeat=15)
    report("model body vs model_dump(mode='json')", mine, base, "x0.90 or more")

    loop.run_until_complete(shared.aclose())
    loop.close()
    process.terminate()


if __name__ == "__main__":
    main()
