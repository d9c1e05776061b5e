// Replacing the launcher itself when the manifest names another build of it.
#include <cstdio>

#include "DownloaderThread.h"

namespace korvalen {

void TDownloaderThread::selfUpdate(const File& self, QBuffer&, QBuffer&) {
    std::fprintf(stderr,
                 "korvalen: the manifest names another launcher build (%s); replacing it is not built yet\n",
                 qPrintable(self.path));
    status(3);
    outcomeTag_ = 3;
}

}  // namespace korvalen
