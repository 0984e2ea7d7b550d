// CHttpInfoParser: reading and writing HTTP/1.1 message heads as text.
//
// A head is a request or status line followed by header lines, each ended by CR LF, the
// whole ended by an empty line. No header table is built: each lookup is a bounded text
// search confined to the head (everything up to the first CR LF CR LF, or the whole text when
// there is none), so bytes of a body that follow the head are never taken for headers.
// Header values come from peers and are treated as hostile: every read is bounded by the
// text's length, numbers are decimal digits only and must fit their type.
//
// Thread rule: stateless static functions, safe from any thread.
#pragma once

#include <cstdint>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"

class VZ_API CHttpInfoParser {
public:
    // Outcome of ParseHttpHead.
    enum HeadStatus {
        kHeadIncomplete = 0,  // more bytes are needed
        kHeadComplete = 1,    // the head (and a multipart body's first part head) is there
        kHeadInvalid = 2,     // the head can never be accepted (bad Content-Length, ...)
    };

    // Looks up a header (name without the colon, ASCII case ignored) and returns its value,
    // trimmed of spaces, tabs, CR and LF. The name must follow a line feed, so the first line
    // of the head is never matched; "Name:" is tried first, then "Name :". 1 if found.
    static unsigned char QueryInfo(const vz::strutf8& head, const char* name, vz::strutf8& value);
    // The same, converting the value as decimal digits into a 32-bit number; 1 only when the
    // header was found and its whole value is a decimal number that fits. value is 0 on
    // failure.
    static unsigned char QueryInfo(const vz::strutf8& head, const char* name, uint32_t& value);

    // Reads the start offset of "Range: bytes=START-..." (only the first range's start; the
    // end and further ranges are ignored). 1 when the start is a decimal number that fits 64
    // bits; an empty start (a suffix range "bytes=-500") fails. Whether the start lies within
    // the file is for the caller to check.
    static unsigned char GetRange(const vz::strutf8& head, uint64_t& start);

    // The quoted file name of Content-Disposition (filename="..."), reduced to its last path
    // component so that a name sent by a peer cannot point outside a folder. 0 when there is
    // no quoted name, or nothing usable remains ("", ".", "..").
    static unsigned char GetDispositionFileName(const vz::strutf8& head, vz::strutf8& name);

    // Everything after the last '/' or '\' of path (the whole path when there is none); an
    // empty name when path ends with a separator. 0 only for an empty path.
    static unsigned char GetPureFileName(const vz::strutf16& path, vz::strutf16& name);

    // Splits a request as it arrives. On 1: headLength covers the head (for a
    // multipart/form-data body also the first delimiter line and the first part's head,
    // counted from the caller's headOffset, which the caller sets to 0 beforehand; for other
    // bodies headOffset is set to 0), contentLength is the body length that follows (for a
    // multipart body counted from the first byte of the part's data) and boundary holds the
    // multipart boundary (without "--"; empty otherwise). 0 when the bytes do not yet hold all
    // of that, or when the head is invalid (see ParseHttpHead to tell the two apart).
    static unsigned char GetHttpHeadInfo(const char* data, uint32_t length, uint32_t& headOffset,
                                         uint32_t& headLength, uint64_t& contentLength,
                                         vz::strutf8& boundary);
    // GetHttpHeadInfo with the reason of a failure: kHeadInvalid for a Content-Length that is
    // not a decimal number fitting 64 bits, a multipart head without a usable boundary, or a
    // Content-Length smaller than the part head it must cover.
    static HeadStatus ParseHttpHead(const char* data, uint32_t length, uint32_t& headOffset,
                                    uint32_t& headLength, uint64_t& contentLength,
                                    vz::strutf8& boundary);

    // Builds a response head: status line and server line ("OK" for 200 and 206, else
    // "Error"), "Content-Encoding: gzip" when gzip is set, "Content-Range: bytes S-(T-1)/T"
    // when the range start S is not 0 and lies inside the total T, "Content-Length" of T - S
    // (0 when S is at or past T), the extra header lines verbatim (complete lines ending in
    // CR LF), and the Connection line that ends the head.
    static vz::strutf8 MakeSvrResHead(uint32_t status, const vz::strutf8& extraHeaders,
                                      uint64_t total, unsigned char keepAlive, unsigned char gzip,
                                      int64_t rangeStart);
    static vz::strutf8 MakeSvrResHead(uint32_t status, uint64_t total, unsigned char keepAlive,
                                      unsigned char gzip, int64_t rangeStart);
};
