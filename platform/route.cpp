// /proc/net/route reader (see route.h).
#include "platform/route.h"

#include <net/route.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vz::platform {

namespace {

// Reads one hexadecimal field of a route line; false when the field is not all hex digits.
bool hex_field(const char* text, unsigned long* value) {
    char* end = nullptr;
    if (text == nullptr || *text == '\0') return false;
    *value = std::strtoul(text, &end, 16);
    return end != text && *end == '\0';
}

}  // namespace

bool parse_default_gateway4(const char* route_text, uint32_t* gw) {
    if (route_text == nullptr || gw == nullptr) return false;
    bool found = false;
    unsigned long best_metric = 0;
    uint32_t best_gw = 0;
    const char* line = route_text;
    bool header = true;
    while (*line != '\0') {
        const char* eol = std::strchr(line, '\n');
        const size_t n = eol != nullptr ? static_cast<size_t>(eol - line) : std::strlen(line);
        std::string copy(line, n);
        line = eol != nullptr ? eol + 1 : line + n;
        if (header) {  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ..."
            header = false;
            continue;
        }
        // Fields: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
        char* fields[8] = {};
        int count = 0;
        char* save = nullptr;
        for (char* tok = strtok_r(copy.data(), " \t\r", &save); tok != nullptr && count < 8;
             tok = strtok_r(nullptr, " \t\r", &save)) {
            fields[count++] = tok;
        }
        if (count < 8) continue;
        unsigned long dest = 0, gateway = 0, flags = 0, metric = 0, mask = 0;
        if (!hex_field(fields[1], &dest) || !hex_field(fields[2], &gateway) ||
            !hex_field(fields[3], &flags) || !hex_field(fields[7], &mask)) {
            continue;
        }
        char* end = nullptr;
        metric = std::strtoul(fields[6], &end, 10);
        if (end == fields[6] || *end != '\0') continue;
        if (dest != 0 || mask != 0) continue;
        if ((flags & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) continue;
        if (!found || metric < best_metric) {
            found = true;
            best_metric = metric;
            best_gw = static_cast<uint32_t>(gateway);
        }
    }
    if (found) *gw = best_gw;
    return found;
}

bool read_default_gateway4(uint32_t* gw) {
    FILE* f = std::fopen("/proc/net/route", "re");
    if (f == nullptr) return false;
    std::string text;
    char buf[4096];
    size_t n;
    // The table of a busy router can be long; cap what is read at a sane size.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (4u << 20)) {
        text.append(buf, n);
    }
    std::fclose(f);
    return parse_default_gateway4(text.c_str(), gw);
}

}  // namespace vz::platform
