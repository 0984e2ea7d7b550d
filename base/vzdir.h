// vz::io::CDirectory: directory checks, creation, enumeration and listing.
//
// Paths are UTF-8 and go to the system calls unchanged. Listing never descends into a
// symbolic link to a directory (a link to a parent would otherwise recurse without end); the
// link itself is still listed as a directory entry.
//
// Thread rule: one object belongs to one thread at a time; the static functions are safe
// from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/strutf8.h"
#include "exports/vzkit_export.h"

namespace vz::io {

// Flags of List/ListWin (mask values).
enum : int {
    VZ_LIST_FILES = 1,     // add files
    VZ_LIST_DIRS = 2,      // add directories
    VZ_LIST_DOTNAMES = 4,  // include names that start with '.' (and descend into such folders)
};

class VZ_API CDirectory {
public:
    CDirectory();
    virtual ~CDirectory();  // closes the enumeration

    CDirectory(const CDirectory&) = delete;
    CDirectory& operator=(const CDirectory&) = delete;

    // True when path exists (as the file check of CFile::IsExisted).
    static bool IsExisted(const char* path);
    // Creates path and any missing parents. False with "path [%s] is aready existed!" when it
    // exists, "failed to create path [%s]!" when a level cannot be made, "illegal agurment!"
    // for null or empty.
    static bool Create(const char* path);
    // True for a directory; otherwise logs "opendir fail. sPath:%s, errno:%lld".
    static bool IsDir(const char* path);
    // A path that starts with "%appdata%" gets the user's application-data folder
    // ($XDG_CONFIG_HOME, else $HOME/.config; created when missing) in place of those 9
    // characters; other paths, or a failed lookup, come back unchanged; null or "" gives "".
    static vz::strutf8 ExpandDir(const char* path);

    // Opens path for enumeration (mode is accepted for compatibility and not used). False
    // with "CFile object is under used!" when already open, "failed to open folder [%s]!"
    // when the folder cannot be opened, "illegal agurment!" for null.
    bool Open(const char* path, const char* mode = "r");
    bool IsOpened() const { return m_pDir != nullptr; }
    void Close();
    // Next entry other than "." and ".." (name only, and whether it is a directory; a link
    // counts as what it points to). False at the end or when closed.
    bool Next(vz::strutf8& name, bool* isDir = nullptr);
    // The opened folder as given to Open.
    const vz::strutf8& GetFolderName() const { return m_strFolder; }

    // Appends every entry of path as path + "/" + name, following flags; descends while
    // depth + 1 differs from maxDepth (maxDepth 0 or less: no limit). False when path cannot
    // be enumerated ("opendir fail. sPath:%s, errno:%lld"); a sub-folder that cannot be read
    // is logged and skipped.
    static bool ListWin(const char* path, std::vector<vz::strutf8>& out, int depth, int maxDepth,
                        int flags);
    // ListWin from depth 0, then sorts out ascending in byte order. False for a null or empty
    // path or when the listing fails.
    static bool List(const char* path, std::vector<vz::strutf8>& out, int maxDepth, int flags);

private:
    void* m_pDir;  // DIR*
    vz::strutf8 m_strFolder;
};

}  // namespace vz::io
