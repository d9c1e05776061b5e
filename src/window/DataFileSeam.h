// data.dat as start-up reads it. The update library owns data.dat (where it lies, how it is read
// and written); start-up reaches it only through these two calls.
#pragma once

#include <QString>

#include "update/DownloaderThread.h"  // dataFilePath(exeDir, gameExe)

namespace korvalen {

// The stored timestamp: 0 when no file is there; a short file gives its bytes as the low bytes.
// Throws std::runtime_error when a file is there but cannot be read.
quint64 readDataFile(const QString& path);

}  // namespace korvalen
