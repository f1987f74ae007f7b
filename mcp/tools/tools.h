// Registration records of the ten velvane-mcp tools, one per source file in
// this folder. VelvaneTools (mcp/session.cpp) assembles them in catalogue
// order; nothing else should need this header.
//
// Concurrency: each handler holds a reference to the one VelvaneServer and
// may run on any thread, concurrently with every other handler.
#pragma once

#include "mcp/protocol/server.h"
#include "mcp/session.h"

namespace velvane::tools {

mcp::Tool NavigateTool(VelvaneServer& server);
mcp::Tool InteractTool(VelvaneServer& server);
mcp::Tool ExtractTool(VelvaneServer& server);
mcp::Tool ScreenshotTool(VelvaneServer& server);
mcp::Tool ManageTabsTool(VelvaneServer& server);
mcp::Tool IframeTool(VelvaneServer& server);
mcp::Tool FileUploadTool(VelvaneServer& server);
mcp::Tool FileDownloadTool(VelvaneServer& server);
mcp::Tool ConsoleLogsTool(VelvaneServer& server);
mcp::Tool ConsoleCommandTool(VelvaneServer& server);

}  // namespace velvane::tools
