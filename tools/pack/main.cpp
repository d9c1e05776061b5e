// korvalen-pack --out FILE DIR
//
// Builds the image pack resource from the pictures DIR/<id>.png, where <id> is a decimal
// identifier (a leading minus allowed). Pictures are stored in ascending order of id. Every
// picture is decoded once here, because the launcher trusts the pack it carries: a damaged
// picture found now is a build error instead of a broken button later.
//
// Exit status: 0 written, 1 the pictures or the output failed, 2 a bad command line.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "skin/PackWriter.h"

namespace {

constexpr int kUsageError = 2;

int usage(const QString& why) {
    std::fprintf(stderr, "korvalen-pack: %s\n", qUtf8Printable(why));
    std::fputs("usage: korvalen-pack --out FILE DIR (see --help)\n", stderr);
    return kUsageError;
}

// Every failure after the command line is accepted leaves through this exception, which main turns
// into a message and exit status 1.
[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

// Returns the file's bytes exactly as read; the decoded image serves only as a check and is
// dropped.
QByteArray readPicture(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    QByteArray png = file.readAll();
    // The length is given explicitly and the signature is compared on the raw bytes, so a picture
    // of another format under a .png name is refused.
    static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
    QImage decoded;
    if (!png.startsWith(signature) || !decoded.loadFromData(png, "png")) {
        fail(QStringLiteral("%1 is not a PNG picture").arg(path));
    }
    return png;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-pack"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Builds the launcher's image pack from the pictures DIR/<id>.png, <id> a decimal "
                       "identifier."));
    const QCommandLineOption outOption(QStringLiteral("out"),
                                       QStringLiteral("The pack resource to write (replaced whole)."),
                                       QStringLiteral("FILE"));
    parser.addOption(outOption);
    parser.addPositionalArgument(QStringLiteral("DIR"), QStringLiteral("The folder of pictures."));
    const QCommandLineOption help = parser.addHelpOption();
    // parse() only reports a bad command line, whereas process() would print and exit by itself
    // with status 1, which here means that the pictures or the output failed.
    if (!parser.parse(QCoreApplication::arguments())) {
        return usage(parser.errorText());
    }
    // Tested before the required arguments, so that --help works alone.
    if (parser.isSet(help)) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    if (!parser.isSet(outOption) || parser.positionalArguments().size() != 1) {
        return usage(QStringLiteral("--out FILE and one folder DIR are required"));
    }
    const QString out = parser.value(outOption);
    const QDir dir(parser.positionalArguments().first());
    try {
        if (!dir.exists()) {
            fail(QStringLiteral("no such folder: %1").arg(dir.path()));
        }
        // Anchored at both ends, so names such as 50a.png or +5.png stop the build instead of
        // being skipped.
        static const QRegularExpression idName(QStringLiteral("^(-?[0-9]+)\\.png$"));
        std::map<int, QString> byId;
        // The name filter ignores case by default, so 50.PNG is listed too and then refused by the
        // stricter pattern.
        const QStringList names = dir.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
        for (const QString& name : names) {
            const QRegularExpressionMatch m = idName.match(name);
            bool ok = false;
            // ok stays false when the name does not match, and toInt clears it when the number
            // does not fit an int, as in 99999999999.png; both end in the same message.
            const int id = m.hasMatch() ? m.captured(1).toInt(&ok) : 0;
            if (!ok) {
                fail(QStringLiteral("%1: a pack picture is named by its decimal id, like 50.png").arg(name));
            }
            // Different names can give one number: 7.png and 007.png both become 7. emplace keeps
            // the first entry, so the message can name both files.
            const auto [it, added] = byId.emplace(id, name);
            if (!added) {
                fail(QStringLiteral("%1 and %2 carry the same id").arg(it->second, name));
            }
        }
        if (byId.empty()) {
            fail(QStringLiteral("no pictures in %1").arg(dir.path()));
        }
        std::vector<korvalen::PackPicture> pictures;
        // The map yields ids in numeric order, which the directory's name order does not: there
        // 10.png comes before 9.png.
        for (const auto& [id, name] : byId) {
            pictures.push_back({id, readPicture(dir.filePath(name))});
        }
        const QByteArray resource = korvalen::buildPackResource(pictures);
        // QSaveFile writes to a temporary file and replaces the target only in commit(), so a
        // failed or short write leaves an earlier pack as it was.
        QSaveFile file(out);
        if (!file.open(QIODevice::WriteOnly) || file.write(resource) != resource.size() || !file.commit()) {
            fail(QStringLiteral("cannot write %1: %2").arg(out, file.errorString()));
        }
    } catch (const std::exception& e) {
        // Exceptions thrown while the resource is built end here as well, provided they derive
        // from std::exception.
        std::fprintf(stderr, "korvalen-pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
