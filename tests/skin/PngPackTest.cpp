// The image pack against packs made by korvalen-pack and by hand, embedded as real Qt resources
// (an .rcc made by rcc and registered at run time), so the loader reads them as it reads the
// executable's own.
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QResource>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "skin/PackWriter.h"
#include "skin/PngPack.h"

namespace korvalen {
namespace {

// Encodes the picture in memory through a QBuffer. PNG is lossless, so tests can compare decoded
// pixels exactly. The size must be at least 1x1, as pixel (0, 0) is set; with colour 0 that pixel
// is the only one not fully transparent.
QByteArray pngOf(QSize size, QRgb colour) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    // One pixel apart from the rest, so a picture cannot pass for another of the same colour.
    image.setPixel(0, 0, qRgba(1, 2, 3, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return png;
}

// One directory record: three little-endian 32-bit numbers in 12 bytes, id at 0, aux at 4 and
// offset at 8. record(4, 0, 0) is a byte of 4 followed by eleven zero bytes.
QByteArray record(std::int32_t id, std::int32_t aux, std::int32_t offset) {
    QByteArray r(12, '\0');
    qToLittleEndian(id, r.data());
    qToLittleEndian(aux, r.data() + 4);
    qToLittleEndian(offset, r.data() + 8);
    return r;
}

// Writes resources into one .rcc under :/rcdata/<NAME> (upper-case, as the build stores names)
// and registers it for the test's process.
class Resources {
public:
    // Each blob becomes a file listed in a .qrc, which rcc turns into the .rcc registered at the
    // end. The checks are EXPECT_ because ASSERT_ returns from the function and cannot be used in
    // a constructor, so a failed step is reported but the later ones still run.
    explicit Resources(const std::map<QString, QByteArray>& blobs) {
        QString qrc = QStringLiteral("<RCC><qresource prefix=\"/rcdata\">");
        for (const auto& [name, bytes] : blobs) {
            QFile f(dir.filePath(name.toUpper()));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
            qrc += QStringLiteral("<file>%1</file>").arg(name.toUpper());
        }
        qrc += QStringLiteral("</qresource></RCC>");
        QFile q(dir.filePath(QStringLiteral("test.qrc")));
        EXPECT_TRUE(q.open(QIODevice::WriteOnly));
        q.write(qrc.toUtf8());
        // q stays in scope while rcc runs, so it must be closed by hand to get its buffered bytes
        // to disk; the blob files above close at the end of each loop pass.
        q.close();
        rcc = dir.filePath(QStringLiteral("test.rcc"));
        EXPECT_EQ(QProcess::execute(QStringLiteral(KORVALEN_RCC),
                                    {QStringLiteral("--binary"), QStringLiteral("--no-compress"),
                                     QStringLiteral("-o"), rcc, q.fileName()}),
                  0);
        EXPECT_TRUE(QResource::registerResource(rcc));
    }
    // This body runs before the members are destroyed, so the resource is unregistered while its
    // .rcc still exists, and only then does dir remove the folder. Declare a Resources before the
    // pack that loads from it, so that the pack goes first.
    ~Resources() { QResource::unregisterResource(rcc); }

private:
    QTemporaryDir dir;
    QString rcc;
};

// Returns the pack as bytes because the folder holding it is deleted on return. Failures are not
// fatal here: if no pack was written, the caller gets an empty array.
QByteArray runPackTool(const std::map<QString, QByteArray>& files) {
    QTemporaryDir dir;
    for (const auto& [name, bytes] : files) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    const QString out = dir.filePath(QStringLiteral("pack.bin"));
    QProcess tool;
    tool.start(QStringLiteral(KORVALEN_BIN_DIR "/korvalen-pack"), {QStringLiteral("--out"), out, dir.path()});
    EXPECT_TRUE(tool.waitForFinished());
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    QFile f(out);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

TEST(PngPack, PackMadeByTheToolHandsOutEveryPicture) {
    const std::map<int, QByteArray> pictures = {
        {-3, pngOf({5, 4}, qRgb(200, 10, 10))},
        {7, pngOf({120, 31}, qRgb(10, 200, 10))},
        {150, pngOf({146, 109}, qRgb(10, 10, 200))},
    };
    // As strings the names sort "-3.png", "150.png", "7.png", so the numeric order checked below
    // cannot come from the file names.
    std::map<QString, QByteArray> files;
    for (const auto& [id, png] : pictures) {
        files[QStringLiteral("%1.png").arg(id)] = png;
    }
    Resources res({{QStringLiteral("77"), runPackTool(files)}});
    TPngPack pack(QStringLiteral("77"));
    // Stored in ascending order of id, read back from the end.
    ASSERT_EQ(pack.Entries().size(), 3u);
    EXPECT_EQ(pack.Entries()[0].id, 150);
    EXPECT_EQ(pack.Entries()[2].id, -3);
    // Pictures lie in the same order as their records, so the lowest id starts the payload at
    // offset 0 and is the last entry read.
    EXPECT_EQ(pack.Entries()[2].offset, 0);
    for (const auto& [id, png] : pictures) {
        QImage got;
        pack.GetImage(id, got);
        // Both sides are brought to one format, since QImages of different formats compare unequal
        // even when they show the same picture.
        EXPECT_EQ(got.convertToFormat(QImage::Format_ARGB32),
                  QImage::fromData(png).convertToFormat(QImage::Format_ARGB32))
            << "picture " << id;
    }
    // Asking again reads from the same payload: the stream is positioned afresh each time.
    QImage again;
    // The loop ended on 150, the highest id, so this read has to go back in the payload.
    pack.GetImage(7, again);
    EXPECT_EQ(again.size(), QSize(120, 31));
}

TEST(PngPack, ToolRefusesWhatWouldMakeABrokenPack) {
    struct Case {
        const char* name;
        std::map<QString, QByteArray> files;
    } cases[] = {
        {"empty folder", {}},
        {"two names for one id",
         {{QStringLiteral("7.png"), pngOf({2, 2}, 0)}, {QStringLiteral("07.png"), pngOf({2, 2}, 0)}}},
        {"not a number", {{QStringLiteral("start.png"), pngOf({2, 2}, 0)}}},
        {"not a PNG", {{QStringLiteral("5.png"), QByteArray("GIF89a")}}},
    };
    // Each case gets its own folder, so a pack.bin found afterwards can only come from that case.
    // "7.png" and "07.png" are different files that both give id 7.
    for (const Case& c : cases) {
        QTemporaryDir dir;
        for (const auto& [name, bytes] : c.files) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        const QString out = dir.filePath(QStringLiteral("pack.bin"));
        QProcess tool;
        tool.start(QStringLiteral(KORVALEN_BIN_DIR "/korvalen-pack"),
                   {QStringLiteral("--out"), out, dir.path()});
        ASSERT_TRUE(tool.waitForFinished());
        EXPECT_EQ(tool.exitCode(), 1) << c.name;
        EXPECT_FALSE(QFile::exists(out)) << c.name;
    }
}

// The directory is read from the end, giving 5 (second), 9, 5 (first), and the lookup takes the
// first match. The sizes, 4x4 against 3x3, tell which one was handed out.
TEST(PngPack, OfTwoRecordsWithOneIdTheOneStoredNearestTheEndWins) {
    const QByteArray first = pngOf({3, 3}, qRgb(255, 0, 0));
    const QByteArray second = pngOf({4, 4}, qRgb(0, 0, 255));
    Resources res(
        {{QStringLiteral("dup"), buildPackResource({{5, first}, {9, pngOf({1, 1}, 0)}, {5, second}})}});
    TPngPack pack(QStringLiteral("dup"));
    QImage got;
    pack.GetImage(5, got);
    EXPECT_EQ(got.size(), QSize(4, 4));
}

TEST(PngPack, UnknownIdRaisesNoSuchImage) {
    TPngPack empty;
    QImage keep(2, 2, QImage::Format_ARGB32);
    keep.fill(Qt::red);
    // QImage copies share pixels until one is written to, so a write to keep would detach it and
    // leave this copy with the old contents.
    const QImage before = keep;
    try {
        empty.GetImage(50, keep);
        FAIL() << "no exception";
    } catch (const PackError& e) {
        EXPECT_STREQ(e.what(), "No such image!");
    }
    EXPECT_EQ(keep, before);

    Resources res({{QStringLiteral("one"), buildPackResource({{50, pngOf({2, 2}, 0)}})}});
    TPngPack pack(QStringLiteral("one"));
    EXPECT_THROW(pack.GetImage(51, keep), PackError);
    // A null name leaves a loaded pack exactly as it was.
    pack.Load(QString());
    EXPECT_NO_THROW(pack.GetImage(50, keep));
}

// The directory is sound: 16 bytes of text, then one record with id 4 and offset 0. Load therefore
// succeeds, and the error comes only when GetImage tries to decode the text.
TEST(PngPack, BytesThatAreNoPngRaiseThePictureError) {
    QByteArray payload("not a png at all");
    payload.append(record(4, 0, 0));
    Resources res({{QStringLiteral("junk"), scramblePayload(payload)}});
    TPngPack pack(QStringLiteral("junk"));
    QImage got;
    EXPECT_THROW(pack.GetImage(4, got), PackError);
}

// Every way a pack resource can be broken fails Load with a diagnostic naming the resource and
// leaves the pack empty, also a pack that held pictures before.
QByteArray flipped(QByteArray bytes, qsizetype at) {
    // The array is taken by value, so the caller's good pack stays intact for the other cases.
    // Flipping one bit always changes the byte.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

TEST(PngPack, BrokenResourceThrowsAndLeavesThePackEmpty) {
    const QByteArray good = buildPackResource({{50, pngOf({8, 8}, qRgb(9, 9, 9))}, {51, pngOf({6, 6}, 0)}});
    // The last 20 bytes are the digest, so n is the payload's length: n - 1 is the last payload
    // byte and n + 19 the last byte of the resource.
    const qsizetype n = good.size() - 20;
    // A directory without the record of offset 0: the walk would run past the payload's start.
    const QByteArray noZero = record(1, 0, 4) + record(2, 0, 8);
    // The record read first points beyond the payload.
    const QByteArray outside = pngOf({2, 2}, 0) + record(1, 0, 0) + record(2, 0, 0x7fff0000);
    // Each diagnostic is a fragment looked for in the message. "short" is one byte less than a
    // digest. "tiny" has a digest but only 8 payload bytes, too few for a 12-byte record.
    const struct {
        const char* name;
        QByteArray bytes;
        const char* diagnostic;
    } cases[] = {
        {"firstByte", flipped(good, 0), "digest"},
        {"middleByte", flipped(good, n / 2), "digest"},
        {"lastPayloadByte", flipped(good, n - 1), "digest"},
        {"trailerByte", flipped(good, n + 19), "digest"},
        {"short", QByteArray(19, 'x'), "shorter than its digest"},
        {"noZero", scramblePayload(noZero), "no record of offset 0"},
        {"outside", scramblePayload(outside), "outside the payload"},
        {"tiny", scramblePayload(QByteArray(8, '\0')), "no record of offset 0"},
    };
    std::map<QString, QByteArray> blobs = {{QStringLiteral("good"), good}};
    for (const auto& c : cases) {
        blobs[QLatin1String(c.name)] = c.bytes;
    }
    Resources res(blobs);
    TPngPack pack;
    QImage image;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading the good pack before each case means an empty pack afterwards is the work of
        // the failed Load, not left over from the case before.
        pack.Load(QStringLiteral("good"));
        ASSERT_EQ(pack.Entries().size(), 2u);
        try {
            pack.Load(QLatin1String(c.name));
            ADD_FAILURE() << "no exception";
        } catch (const PackLoadError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(":/rcdata/" + QByteArray(c.name).toUpper().toStdString()), std::string::npos)
                << what;
            EXPECT_NE(what.find(c.diagnostic), std::string::npos) << what;
        }
        EXPECT_TRUE(pack.Entries().empty());
        EXPECT_THROW(pack.GetImage(50, image), PackError);
    }
    // The constructor that takes a name loads at once, so a missing resource throws from it, with
    // the name in upper case in the message.
    try {
        TPngPack missing(QStringLiteral("missing"));
        ADD_FAILURE() << "no exception";
    } catch (const PackLoadError& e) {
        EXPECT_STREQ(e.what(), "image pack :/rcdata/MISSING: no such resource");
    }
}

}  // namespace
}  // namespace korvalen
