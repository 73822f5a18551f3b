"""Tolvane runtime: the extension modules that connectors run on.

The deliverables are compiled extension modules of this package. The few
``.py`` modules beside them stand in for the host package's own modules and
say so in their first line.
"""
