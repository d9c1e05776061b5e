// One patch of a publication: the old version unpacked from its archive into a temporary file
// (on every thread of a decode pool, memory bounded by the blocks in flight), the patch made from
// it to the new source through mappings, and its SHA-256 taken for the manifest. The temporary
// file is gone when make() returns, however it returns.
//
// Thread contract: one PatchMaker may be used from any number of threads at once, none of them
// the decode pool's.
#pragma once

#include "PatchState.h"

#include <QString>

namespace korvalen {

class DecodePool;

class PatchMaker {
public:
    // temporary is a folder on the file system of OUT for the unpacked old versions.
    PatchMaker(DecodePool& pool, QString temporary);

    // The patch from the version in baseArchive, whose bytes must have archiveSha256, to source,
    // written to patchPath. Throws std::runtime_error (the publication goes on without it).
    MadePatch make(const QString& baseArchive, const QString& archiveSha256, const QString& baseMd5,
                   const QString& source, const QString& patchPath) const;

private:
    DecodePool& pool_;
    QString temporary_;
};

}  // namespace korvalen
