// Log tags of the udp/ module (the text is part of each log line).
#pragma once

namespace vz::logtag {
inline constexpr const char udpchn[] = "vzudp.chn";                // UDP channel and packets
inline constexpr const char udpfilewriter[] = "vzudp.fileWriter";  // transfer file writer
inline constexpr const char udpfreader[] = "vzudp.freader";        // transfer file reader
inline constexpr const char udpfrecv[] = "vzudp.frecv";            // transfer receiver
inline constexpr const char udpfsend[] = "vzudp.fsend";            // transfer sender
inline constexpr const char udpfservice[] = "vzudp.fservice";      // transfer service
}  // namespace vz::logtag
