"""Typed values the REST connector tests send: enum members of each kind that
generated and hand-written models use, and a model of fields that JSON has
no type of its own for."""

from __future__ import annotations

import datetime as dt
import decimal
import enum
import uuid

from pydantic import BaseModel, ConfigDict, Field, field_serializer


class Status(str, enum.Enum):  # the shape generated models use
    ACTIVE = "active"


class Plain(enum.Enum):
    ON = "on-value"


class Kind(enum.StrEnum):
    BULK = "bulk"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 3


class Item(BaseModel):
    model_config = ConfigDict(ser_json_timedelta="float")

    item_id: int = Field(alias="itemId")
    note: str | None = None
    wait: dt.timedelta = dt.timedelta(seconds=90)

    @field_serializer("item_id")
    def _prefixed(self, value: int) -> str:
        return f"item-{value}"


class Order(BaseModel):
    order_id: uuid.UUID = Field(alias="orderId")
    day: dt.date
    at_utc: dt.datetime
    at_offset: dt.datetime
    total: decimal.Decimal
    status: Plain
    codes: set[int]
    comment: str | None = None
    item: Item


UID = uuid.UUID("12345678-1234-5678-1234-567812345678")
# The order's values of types JSON lacks, as the model holds them.
RICH = {
    "day": dt.date(2024, 1, 2), "at_utc": dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.UTC),
    "at_offset": dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    "total": decimal.Decimal("10.50"),
}
ORDER = Order(orderId=UID, status=Plain.ON, codes={2, 1}, item=Item(itemId=7), **RICH)
