"""execute_spec_sync against the same pipeline written in plain Python, and
against the SDK call written by hand.

The client is a discovery-style fake (two segment calls, the method, then
execute()); the record maps three keywords from the model, adds one constant
and one computed keyword, and builds a two-field body.
Run with the project's interpreter: .venv/bin/python bench/bench_callshape.py
"""

from __future__ import annotations

import asyncio
import warnings

from benchutil import compare, report
from pydantic import BaseModel

from tolvane_runtime.callshape import Callshape, execute_spec_sync


class Request:
    __slots__ = ("kwargs",)

    def __init__(self, kwargs):
        self.kwargs = kwargs

    def execute(self):
        return self.kwargs


class Messages:
    def list(self, **kwargs):
        return Request(kwargs)


class Users:
    def messages(self):
        return Messages()


class Client:
    def users(self):
        return Users()


class Input(BaseModel):
    user_id: str
    query: str | None = None
    max_results: int | None = None
    label: str
    raw: str
    thread_id: str | None = None


def labels(m):
    return [m.label]


SPEC = Callshape(
    ("users", "messages"),
    "list",
    kwargs_from_model={"user_id": "userId", "query": "q", "max_results": "maxResults"},
    constant_kwargs={"fields": "id"},
    computed_kwargs={"labelIds": labels},
    body_from_model={"raw": "raw", "thread_id": "threadId"},
)


# --- the same pipeline in plain Python ------------------------------------


def py_default_resolve_method(spec, client):
    current = client
    for name in spec.resource_segments:
        current = getattr(current, name)
        if spec.call_segments:
            current = current()
    return getattr(current, spec.method_name)


def py_default_invoke(method, kwargs):
    return method(**kwargs).execute()


def py_default_build_kwargs(*, kwargs_from_model, body_from_model, body_constant, constant_kwargs,
                            computed_kwargs, include_empty_body, model):
    kwargs = dict(constant_kwargs)
    for attr, keyword in kwargs_from_model.items():
        value = getattr(model, attr, None)
        if value is not None:
            kwargs[keyword] = value
    for keyword, compute in computed_kwargs.items():
        value = compute(model)
        if value is not None:
            kwargs[keyword] = value
    body = {}
    if body_constant:
        body.update(body_constant)
    if body_from_model:
        for attr, key in body_from_model.items():
            value = getattr(model, attr, None)
            if value is not None:
                body[key] = value
    if (body_from_model is not None or body_constant is not None) and (body or include_empty_body):
        kwargs["body"] = body
    return kwargs


def py_build_method_kwargs(spec, client, model):
    if spec.build_kwargs is not None:
        return spec.build_kwargs(client, model)
    return py_default_build_kwargs(
        kwargs_from_model=spec.kwargs_from_model,
        body_from_model=spec.body_from_model,
        body_constant=spec.body_constant,
        constant_kwargs=spec.constant_kwargs,
        computed_kwargs=spec.computed_kwargs,
        include_empty_body=spec.include_empty_body,
        model=model,
    )


def py_resolve_and_invoke(client, spec, model):
    kwargs = py_build_method_kwargs(spec, client, model)
    resolver = spec.resolve_method or py_default_resolve_method
    method = resolver(spec, client)
    invoker = spec.invoke or py_default_invoke
    return invoker(method, kwargs)


def py_execute_spec_sync(client, spec, model):
    result = py_resolve_and_invoke(client, spec, model)
    if asyncio.iscoroutine(result):
        result.close()
        raise RuntimeError("coroutine on a synchronous path")
    if spec.post_process is not None:
        return spec.post_process(result, model)
    return result


# --- by hand ----------------------------------------------------------------


def by_hand(client, m):
    return client.users().messages().list(
        fields="id", userId=m.user_id, q=m.query, maxResults=m.max_results,
        labelIds=labels(m), body={"raw": m.raw, "threadId": m.thread_id},
    ).execute()


def main() -> None:
    warnings.simplefilter("error")
    client = Client()
    model = Input(user_id="me", query="is:unread", max_results=10, label="INBOX", raw="cmF3",
                  thread_id="t-1")
    expected = by_hand(client, model)
    assert execute_spec_sync(client, SPEC, model) == expected
    assert py_execute_spec_sync(client, SPEC, model) == expected

    number = 20000
    print("execute_spec_sync, discovery-style client, per call")
    ours, python = compare(lambda: execute_spec_sync(client, SPEC, model),
                           lambda: py_execute_spec_sync(client, SPEC, model), number=number)
    report("vs the pipeline in plain Python", ours, python, "x1.50 or more")
    ours, hand = compare(lambda: execute_spec_sync(client, SPEC, model),
                         lambda: by_hand(client, model), number=number)
    report("vs the call written by hand", ours, hand, "for information")


if __name__ == "__main__":
    main()
