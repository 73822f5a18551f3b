"""How a host's typed code uses the REST connector base and its envelope.

Nothing here runs at import: each function is one host-side use.
"""

from __future__ import annotations

from pydantic import BaseModel, Field

from tolvane_runtime.rest import RestConnector, RestResponseOutput


class GetContact(BaseModel):
    contact_id: int = Field(json_schema_extra={"tv_in": "path", "tv_wire_name": "id"})


class Vendor(RestConnector):
    default_base_url = "https://api.vendor.example/v1"

    async def get_contact(self, params: GetContact) -> RestResponseOutput:
        result: RestResponseOutput = await self.execute_rest(
            "GET", "/contacts/{id}", params, output_model=RestResponseOutput, trace_id="t"
        )
        return result


def empty_envelope(status: int) -> RestResponseOutput:
    # The headers map and the body have defaults.
    envelope = RestResponseOutput(status_code=status)
    headers: dict[str, str] = envelope.headers
    assert not headers
    return envelope
