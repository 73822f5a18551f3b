"""Vendor SDK actions described as data: the Callshape record, its default strategies, and its synchronous, worker-thread and event-loop execution."""

from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from typing import Any

from pydantic import BaseModel

@dataclass(frozen=True)
class Callshape:
    resource_segments: tuple[str, ...]
    method_name: str
    kwargs_from_model: Mapping[str, str] = field(default_factory=dict)
    body_from_model: Mapping[str, str] | None = None
    body_constant: Mapping[str, Any] | None = None
    constant_kwargs: Mapping[str, Any] = field(default_factory=dict)
    computed_kwargs: Mapping[str, Callable[[Any], Any]] = field(default_factory=dict)
    include_empty_body: bool = False
    build_kwargs: Callable[[Any, Any], Mapping[str, Any]] | None = None
    post_process: Callable[[Any, Any], Any] | None = None
    call_segments: bool = True
    resolve_method: Callable[[Callshape, Any], Callable[..., Any]] | None = None
    invoke: Callable[[Callable[..., Any], Mapping[str, Any]], Any] | None = None
    input_model: Any = None
    output_model: Any = None
    alias_tolerant: bool = False
    mcp_normalize: Callable[[dict[str, Any]], None] | None = None
    requires_auth: bool = True
    scopes: list[str] | None = None
    rate_limit: dict[str, Any] | None = None
    deprecated: bool = False
    def __post_init__(self) -> None: ...

def default_resolve_method(spec: Callshape, client: Any) -> Callable[..., Any]: ...
def default_invoke(method: Callable[..., Any], kwargs: Mapping[str, Any]) -> Any: ...
def default_build_kwargs(
    *,
    kwargs_from_model: Mapping[str, str],
    body_from_model: Mapping[str, str] | None,
    body_constant: Mapping[str, Any] | None,
    constant_kwargs: Mapping[str, Any],
    computed_kwargs: Mapping[str, Callable[[Any], Any]],
    include_empty_body: bool,
    model: BaseModel,
) -> dict[str, Any]: ...
def navigate_resource(client: Any, segments: tuple[str, ...]) -> Any: ...
def build_method_kwargs(spec: Callshape, client: Any, model: BaseModel) -> Mapping[str, Any]: ...
def _resolve_and_invoke(client: Any, spec: Callshape, model: BaseModel) -> Any: ...
def execute_spec_sync(client: Any, spec: Callshape, model: BaseModel) -> Any: ...
async def execute_spec_in_thread(client: Any, spec: Callshape, model: BaseModel) -> Any: ...
async def execute_spec_async(client: Any, spec: Callshape, model: BaseModel) -> Any: ...
