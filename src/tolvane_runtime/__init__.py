"""Tolvane runtime: the extension modules that connectors run on.

The deliverables are compiled extension modules of this package. The few
``.py`` modules beside them stand in for the host package's own modules and
say so in their first line.
"""

from typing import TYPE_CHECKING

__version__: str

if not TYPE_CHECKING:

    def __getattr__(name):
        # Read on first use: importing importlib.metadata would add tens of
        # milliseconds to every start-up that imports this package.
        if name != "__version__":
            raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
        from importlib.metadata import PackageNotFoundError, version

        try:
            found = version("tolvane-runtime")
        except PackageNotFoundError:
            # A source tree that was never installed has no metadata: a valid
            # version that sorts below every release, and says it is unknown.
            found = "0+unknown"
        globals()["__version__"] = found
        return found
