"""Host module (stand-in for the host package): shared models of connector results."""

from __future__ import annotations

from enum import Enum


class ErrorCategory(str, Enum):
    """How the host classes a failed connector action.

    Only ``RETRYABLE`` means that another attempt may succeed; the others tell
    the transports how to answer.
    """

    RETRYABLE = "retryable"
    AUTH = "auth"
    CLIENT = "client"
    UNAVAILABLE = "unavailable"
    INTERNAL = "internal"
