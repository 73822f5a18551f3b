"""MCP client authorization."""
