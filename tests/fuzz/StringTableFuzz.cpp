// The string table over arbitrary bytes, and what start-up does with a table it read: the settings
// unscrambled with the table's own key and data.dat looked for beside the game executable the
// table names (in a game folder that holds data.dat files, a FIFO, a folder, links inside, out of
// the folder and to themselves in the places a name can lead), then every language block read as the window
// reads it, each text formatted. fromBlob reads or raises std::runtime_error, LoadSettings answers true or
// false; anything else, a start-up that blocks included, is a find.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "update/DataFile.h"
#include "update/TextList.h"
#include "window/LoadSettings.h"
#include "window/StringIds.h"
#include "window/StringTable.h"

namespace {

std::unique_ptr<QTemporaryDir> gameFolder;

void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::abort();
    }
}

// exeDir with data.dat in the places the dictionary's folder names lead to.
QString makeGameFolder() {
    gameFolder = std::make_unique<QTemporaryDir>();
    const QString root = gameFolder->path() + QLatin1Char('/');
    QDir dir(root);
    put(root + QStringLiteral("data.dat"), QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    dir.mkpath(QStringLiteral("bin/x"));
    put(root + QStringLiteral("bin/data.dat"), QByteArray("\xff\x7f", 2));
    dir.mkpath(QStringLiteral("fifo"));
    dir.mkpath(QStringLiteral("dir/data.dat"));
    dir.mkpath(QStringLiteral("self"));
    if (::mkfifo(QFile::encodeName(root + QStringLiteral("fifo/data.dat")).constData(), 0600) != 0 ||
        ::symlink("/", QFile::encodeName(root + QStringLiteral("out")).constData()) != 0 ||
        ::symlink("../data.dat", QFile::encodeName(root + QStringLiteral("bin/x/data.dat")).constData()) !=
            0 ||
        ::symlink("data.dat", QFile::encodeName(root + QStringLiteral("self/data.dat")).constData()) != 0 ||
        ::symlink("loop", QFile::encodeName(root + QStringLiteral("loop")).constData()) != 0) {
        std::abort();
    }
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Start-up logs why a table or data.dat was refused. A fatal message (a failed assertion) is a
    // find and is shown.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtFatalMsg) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QString exeDir = makeGameFolder();
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::unique_ptr<korvalen::StringTable> table;
    try {
        table = std::make_unique<korvalen::StringTable>(korvalen::StringTable::fromBlob(bytes));
    } catch (const std::runtime_error&) {
        return 0;
    }

    (void)korvalen::LoadSettings(*table, exeDir, [](const QString& path) {
        return korvalen::readDataFile(korvalen::GameFolder(exeDir), path);
    });

    for (int base = korvalen::stringId::englishBase; base <= 0xffff;
         base += korvalen::stringId::languageStep) {
        QStringList texts;
        for (int id = base; id <= 0xffff && !table->text(static_cast<quint16>(id)).isEmpty(); ++id) {
            texts.append(table->text(static_cast<quint16>(id)));
        }
        if (texts.isEmpty()) {
            break;
        }
        const korvalen::TextList list(texts);
        for (int n = 1; n < texts.size(); ++n) {
            (void)list.format(n, QStringLiteral("data.ini"));
        }
    }
    return 0;
}
