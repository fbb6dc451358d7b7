#pragma once

namespace velk {

// The version the command line, the MCP client handshake and the module report.
inline constexpr const char* kVersion = "0.5.0";

}  // namespace velk
