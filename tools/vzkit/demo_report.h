// The rows of `vzkit demo` and how they are printed: a table, or one JSON line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vzdemo {

constexpr uint64_t kMiB = 1024 * 1024;

// One job of the demo and its outcome.
struct Row {
    std::string job;
    uint64_t bytes = 0;
    double seconds = 0;
    bool ok = false;     // the job reported success
    bool match = false;  // the copy's SHA-256 equals the original's
    uint64_t resumedFrom = 0;
    std::string note;
    bool reference = false;  // the original every copy is compared with
};

// "12.50 MiB".
std::string Mib(uint64_t bytes);

// Adds "; text" (or just text) to the row's note.
void AddNote(Row& row, const std::string& text);

// Compares the copy at path with the original's SHA-256 and notes why when it differs.
void CheckCopy(Row& row, const std::string& path, const std::string& wantSha);

void PrintTable(const std::vector<Row>& rows, uint64_t size, double lossPct,
                const std::string& sha);
// dir: the kept folder ("" when it was removed).
void PrintJson(const std::vector<Row>& rows, uint64_t size, double lossPct, const std::string& sha,
               int code, const std::string& dir);

}  // namespace vzdemo
