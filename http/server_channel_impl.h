// Shared constants of the server channel's source files.
#pragma once

// Log tag of every channel line.
inline constexpr char kChnTag[] = "HttpSvrChn";
