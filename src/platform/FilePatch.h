// Binary patches between two versions of a file, in zstd's patch mode: a single zstd frame
// compressed with the old version as its reference prefix, long-distance matching on and a window
// that covers the file, so that `zstd -d --patch-from=OLD --long=31` reads it too. The frame
// carries the new file's size and the checksum of its content.
//
// Memory stays bounded for files of several GiB on both sides: the old and the new file are read
// through read-only mappings, never copied into the heap, and applying writes into a shared
// mapping of the output file, so that what the process holds beyond the page cache is the
// library's tables (making) or a few hundred KiB (applying).
//
// A mapped file that another process truncates while it is read ends the process with SIGBUS;
// the files given here are the caller's own (a work folder, the publisher's temporary files) or
// the player's copy of a game file, which nothing shortens while the launcher runs.
//
// Thread contract: no shared state; any number of patches may be made and applied at once on
// different threads.
#pragma once

#include <QString>
#include <QtGlobal>

#include <stdexcept>

namespace korvalen {

// Every way a patch cannot be made or applied: files that cannot be read or written, a file above
// the reference limit, a patch that is damaged, cut short, made against another reference or
// larger than allowed, a disk without room for the result.
class PatchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FilePatch {
public:
    // The largest old or new file a patch is made for: the library's largest window (2 GiB).
    static constexpr qint64 kReferenceLimit = qint64(1) << 31;

    struct MakeOptions {
        int level = 3;    // zstd's compression level
        int threads = 1;  // the library's worker threads for one patch; 1 for none of its own
    };

    // True when a patch can be made between files of these sizes.
    static bool patchable(qint64 oldSize, qint64 newSize);

    // Writes to patchPath (created or replaced) the patch that turns oldPath into newPath, and
    // returns its size in bytes. Throws PatchError.
    static qint64 make(const QString& oldPath, const QString& newPath, const QString& patchPath,
                       const MakeOptions& options);
    static qint64 make(const QString& oldPath, const QString& newPath, const QString& patchPath) {
        return make(oldPath, newPath, patchPath, MakeOptions{});
    }

    // The heap memory that making a patch between files of these sizes takes, as the library
    // estimates it: what a caller budgets for each patch it makes at once.
    static qint64 makeMemory(qint64 oldSize, qint64 newSize, const MakeOptions& options);

    // Writes to outPath (created or replaced) the file that patchPath makes of oldPath, and
    // returns its size. The file's size is reserved on the disk before anything is written, and a
    // patch whose result would be larger than outputCap bytes is refused before that. Throws
    // PatchError; outPath may then hold part of a result and is the caller's to remove.
    static qint64 apply(const QString& oldPath, const QString& patchPath, const QString& outPath,
                        qint64 outputCap);
};

}  // namespace korvalen
