// Registration records of the ten velvane-mcp tools, one per source file in
// this folder. VelvaneTools (mcp/session.cpp) assembles them in catalogue
// order; nothing else should need this header.
//
// Concurrency: each handler holds a reference to the one VelvaneServer and
// may run on any thread, concurrently with every other handler.
#pragma once

#include <string>
#include <vector>

#include "client/client.h"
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

// The tab listing as web_manage_tabs prints it: "[{t1 about:blank true 0}
// {t2 about:blank false -1}]", fields bare and in declared order, tabs in the
// order given; "[]" when there are none.
std::string FormatTabList(const std::vector<TabInfo>& tabs);

}  // namespace velvane::tools
