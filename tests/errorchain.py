"""The whole chain of an error, as an error reporter walks it."""

from __future__ import annotations


def exception_chain(error: BaseException) -> list[BaseException]:
    """`error` and every error it chains to through `__cause__` and `__context__`,
    suppressed contexts included, each once."""
    seen: list[BaseException] = []
    pending: list[BaseException | None] = [error]
    while pending:
        e = pending.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        pending += [e.__cause__, e.__context__]
    return seen
