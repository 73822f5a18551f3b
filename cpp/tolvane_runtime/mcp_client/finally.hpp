// `try: ... finally: await owner.close()` for the C++ coroutines of the MCP
// client modules: the core's tv::finally_await.
#pragma once

#include <tv/async.hpp>

namespace tv::mcp_client {

using tv::finally_await;

}  // namespace tv::mcp_client
