// file_upload and file_download: whole files between this machine and the
// daemon's container. Paths are passed on exactly as given.
#include <string>

#include "mcp/tools/tools.h"

namespace velvane::tools {
namespace {

using nlohmann::json;

// Only `local_path` is required. `container_path` may be empty and is then passed on as an empty
// string.
Result<std::string> Upload(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string localPath = getStringParam(args, "local_path", "");
  const std::string containerPath = getStringParam(args, "container_path", "");

  // This code never fills in a default container path. The "/tmp/filename" in the schema text is
  // left to the daemon.
  if (localPath.empty()) return Fail("local_path parameter is required");

  // An empty container path lets the daemon choose; the reply names the
  // place actually used, which is what later calls must refer to.
  auto target = server.client->UploadFileToContainer(localPath, containerPath);
  // The reply quotes the client's returned path, not `containerPath`, so it stays correct even
  // when the argument was empty.
  if (!target) return FailWrap("failed to upload file", std::move(target.error()));
  return "File uploaded successfully to container at: " + *target;
}

// Both paths are required. They are checked in order, so a call missing both reports
// `container_path`.
Result<std::string> Download(VelvaneServer& server, const json& args) {
  if (auto valid = RequireArgumentsObject(args); !valid) return Fail(valid.error());
  const std::string containerPath = getStringParam(args, "container_path", "");
  const std::string localPath = getStringParam(args, "local_path", "");

  if (containerPath.empty()) return Fail("container_path parameter is required");
  if (localPath.empty()) return Fail("local_path parameter is required");

  // The client returns only success or an error, so nothing is learned about where the file really
  // landed.
  if (auto saved = server.client->DownloadFileFromContainer(containerPath, localPath); !saved) {
    return FailWrap("failed to download file", std::move(saved.error()));
  }
  // Echoes `localPath` exactly as given; a relative "out.pdf" is reported as "out.pdf", not
  // resolved.
  return "File downloaded successfully from container to: " + localPath;
}

}  // namespace

// The schema's required list matches the check in `Upload`: only `local_path`.
mcp::Tool FileUploadTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "file_upload",
      .description = "Upload a file from the client to the container for use in form uploads",
      .inputSchema = {{"type", "object"},
                      {"properties",
                       {{"local_path",
                         {{"type", "string"},
                          {"description", "Path to the file on the client machine"}}},
                        {"container_path",
                         {{"type", "string"},
                          {"description",
                           "Optional path where to store the file in the container (defaults to "
                           "/tmp/filename)"}}}}},
                      {"required", json::array({"local_path"})}},
      .handler = [&server](const json& args) { return Upload(server, args); },
  };
}

// Both paths are listed as required, matching the two checks in `Download`.
mcp::Tool FileDownloadTool(VelvaneServer& server) {
  return mcp::Tool{
      .name = "file_download",
      .description =
          "Download a file from the container to the client (e.g., downloaded files from browser)",
      .inputSchema = {{"type", "object"},
                      {"properties",
                       {{"container_path",
                         {{"type", "string"},
                          {"description", "Path to the file in the container"}}},
                        {"local_path",
                         {{"type", "string"},
                          {"description", "Path where to save the file on the client machine"}}}}},
                      {"required", json::array({"container_path", "local_path"})}},
      .handler = [&server](const json& args) { return Download(server, args); },
  };
}

}  // namespace velvane::tools
