"""REST connector base: typed input models encoded by OpenAPI parameter rules, one request per action through the outbound gate, and the response as an envelope or a validated model."""

import logging
from collections.abc import Mapping
from typing import Any, ClassVar

from pydantic import BaseModel

from .base_connector import BaseConnector
from .egressguard import SsrfBlockedError as SsrfBlockedError
from .egressguard import assert_safe_destination as assert_safe_destination
from .egressguard import rest_trust_env as rest_trust_env
from .egressguard import sanitize_url_for_log as sanitize_url_for_log

__all__ = [
    "RestResponseOutput",
    "RestConnector",
    "SsrfBlockedError",
    "encode_param_value",
    "split_params_by_location",
]

logger: logging.Logger

_ParamEntry = tuple[Any, str | None, bool | None]

class RestResponseOutput(BaseModel):
    status_code: int
    headers: dict[str, str] = ...
    body: Any = None

class RestConnector(BaseConnector):
    _tv_abstract_base: ClassVar[bool]
    default_base_url: ClassVar[str]
    output_model: ClassVar[type[BaseModel]]
    _base_url_override: str | None
    def __init__(
        self,
        *,
        secret_provider: Any = None,
        policy_hook: Any = None,
        auth_provider: Any = None,
        auth_providers: Mapping[str, Any] | None = None,
        config: Mapping[str, Any] | None = None,
        base_url: str | None = None,
        tenant_id: str | None = None,
        config_name: str | None = None,
    ) -> None: ...
    def resolve_base_url(self) -> str: ...
    async def execute_rest(
        self,
        method: str,
        path_template: str,
        params: BaseModel,
        *,
        output_model: type[BaseModel],
        trace_id: str,
        auth: bool = True,
        auth_scheme: str | None = None,
    ) -> Any: ...

def split_params_by_location(
    params: BaseModel,
) -> tuple[dict[str, _ParamEntry], dict[str, _ParamEntry], dict[str, _ParamEntry], Any, str | None]: ...
def encode_param_value(
    value: Any, *, style: str | None, explode: bool | None, location: str
) -> str | list[str] | list[tuple[str, str]]: ...
