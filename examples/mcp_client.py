"""The MCP client's authorization: configuration from the environment, then the
authorization-code flow with PKCE, first in loopback mode, then in
configured-url mode, and what a refused token's challenge says.

The MCP server and its authorization server run on two origins of 127.0.0.1
(demo/local_services.py); the authorization server approves at once. The
user's browser is played by a small stand-in registered with `webbrowser`.
Run with the project's environment after an in-place build:
`.venv/bin/python examples/mcp_client.py`.
"""

from __future__ import annotations

import sys
from pathlib import Path

# The demo's local servers; the package comes from the project's environment.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))

import asyncio  # noqa: E402
import os  # noqa: E402
import webbrowser  # noqa: E402

import httpx  # noqa: E402

from local_services import McpWorld  # noqa: E402
from tolvane_runtime.mcp_client.bootknobs import config_from_env, mcp_oauth_enabled  # noqa: E402
from tolvane_runtime.mcp_client.challenges import parse_www_authenticate  # noqa: E402
from tolvane_runtime.mcp_client.config import RedirectMode  # noqa: E402
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, OAuthTokenSet  # noqa: E402


class ApprovingBrowser(webbrowser.BaseBrowser):
    """The user's browser: opens the authorization URL, where the user approves at once,
    and follows the authorization server's redirect into the loopback listener."""

    def __init__(self) -> None:
        super().__init__("approving-browser")
        self._visits: set[asyncio.Task[None]] = set()

    def open(self, url: str, new: int = 0, autoraise: bool = True) -> bool:
        visit = asyncio.get_running_loop().create_task(self._visit(url))
        self._visits.add(visit)
        visit.add_done_callback(self._visits.discard)
        return True

    async def _visit(self, url: str) -> None:
        async with httpx.AsyncClient(follow_redirects=True) as client:
            await client.get(url)


async def ask_user(url: str) -> str:
    """Configured-url mode: the user opens `url` and pastes the address the browser lands on
    (nothing listens there). Here the authorization server's redirect is read directly."""
    async with httpx.AsyncClient() as client:
        return (await client.get(url)).headers["location"]


async def authorize() -> OAuthTokenSet:
    config = config_from_env()                  # the MCP server's URL from TV_MCP_SERVER_URL
    flow = AuthorizationCodeFlow(config)
    if config.auth.redirect.mode is RedirectMode.LOOPBACK:
        return await flow.run_loopback_authorization()    # opens the browser, awaits its redirect
    url = await flow.start_authorization()                # configured-url mode
    pasted_url = await ask_user(url)
    return await flow.complete_authorization_with_callback_url(pasted_url)


async def call_mcp_server(url: str, tokens: OAuthTokenSet | None) -> httpx.Response:
    headers = {"Authorization": f"Bearer {tokens.access_token}"} if tokens else {}
    async with httpx.AsyncClient() as client:
        response = await client.get(url, headers=headers)
    if response.status_code == 401:           # the challenge says what the server wants
        challenge = parse_www_authenticate(response.headers.get("www-authenticate"))
        print("challenge:", challenge)
    return response


async def main() -> None:
    webbrowser.register("approving-browser", None, ApprovingBrowser(), preferred=True)
    with McpWorld() as mcp:
        os.environ.update({
            "TV_MCP_OAUTH_ENABLED": "1",
            "TV_MCP_SERVER_URL": mcp.mcp_url,
            "TV_MCP_OAUTH_SCOPES": "tools.read",
        })
        print("MCP OAuth enabled:", mcp_oauth_enabled())
        for mode in ("loopback", "configured-url"):
            os.environ["TV_MCP_OAUTH_REDIRECT_MODE"] = mode
            os.environ["TV_MCP_OAUTH_REDIRECT_URL"] = "http://127.0.0.1:8765/callback"
            tokens = await authorize()
            response = await call_mcp_server(mcp.mcp_url, tokens)
            print(f"{mode}: {tokens}; with the token: {response.status_code} {response.json()}")

        response = await call_mcp_server(mcp.mcp_url, None)
        print("without a token:", response.status_code)


if __name__ == "__main__":
    asyncio.run(main())
