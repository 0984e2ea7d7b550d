// Logging of the udp/ module: one macro with named levels and the module's tags (the text of
// a tag is part of each log line).
//   UDP_LOG(ERROR, vz::logtag::udpfsend, "sid[%" PRIu64 "] ...", sid);
// Levels: the VZ_LOG_ names without their prefix (IMPORTANT, ERROR, WARNING, NOTICE, DEBUG).
#pragma once

#include "base/syslog.h"

#define UDP_LOG(LEVEL, tag, ...) vzsyslog(VZ_LOG_##LEVEL, (tag), __LINE__, __VA_ARGS__)

namespace vz::logtag {
inline constexpr const char udpchn[] = "vzudp.chn";                // UDP channel and packets
inline constexpr const char udpfilewriter[] = "vzudp.fileWriter";  // transfer file writer
inline constexpr const char udpfreader[] = "vzudp.freader";        // transfer file reader
inline constexpr const char udpfrecv[] = "vzudp.frecv";            // transfer receiver
inline constexpr const char udpfsend[] = "vzudp.fsend";            // transfer sender
inline constexpr const char udpfservice[] = "vzudp.fservice";      // transfer service
}  // namespace vz::logtag
