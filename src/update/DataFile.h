// data.dat, the state kept between starts: the manifest timestamp of the last completed update as
// 8 bytes, least significant first, beside the game executable. The update run writes it; the
// launcher reads it once at start-up, as does the terminal front end.
//
// Thread contract: free of shared state; any thread may call these.
#pragma once

#include <QString>
#include <QtGlobal>

#include <stdexcept>

#include "update/GameFolder.h"

namespace korvalen {

// data.dat exists but cannot be read, or cannot be written.
class DataFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// exeDir (with its trailing "/") + the folder part of gameExe (up to and including its last "\",
// "/" or ":", with "\" as "/") + "data.dat".
QString dataFilePath(const QString& exeDir, const QString& gameExe);

// 0 when nothing is there (a link to nothing inside the folder included). Otherwise up to its
// first 8 bytes: a shorter file gives the low bytes and leaves the rest 0, bytes after the eighth
// are ignored. It is read through the game folder's walk, and never blocks: a link is followed only
// to a place inside the folder, and only a regular file is opened for reading. Throws
// DataFileError when something is there that cannot be read: a folder, a FIFO, a device or a
// socket, a link that leads out of the folder, no permission.
quint64 readDataFile(const GameFolder& folder, const QString& path);

// Creates or replaces the file with the 8 bytes of timestamp, whole or not at all (through the
// game folder's work folder and a rename, so that a link at path is replaced, never followed).
// Its folder must exist inside the game folder. Throws DataFileError.
void writeDataFile(const GameFolder& folder, const QString& path, quint64 timestamp);

}  // namespace korvalen
