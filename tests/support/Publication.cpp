/*
 * Compresses each file into dir, hashes it and adds its element to an XML list held in memory,
 * then writes that list as files.xml after the archives.
 */
#include "Publication.h"

#include <QXmlStreamWriter>

#include "Archives.h"

namespace korvalen::test {

bool publishInto(const QString& dir, const std::vector<PublishedFile>& files,
                 const std::optional<PublishedFile>& self, const QString& timestamp) {
    QByteArray xml;
    QXmlStreamWriter writer(&xml);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("files"));
    writer.writeEmptyElement(QStringLiteral("header"));
    writer.writeAttribute(QStringLiteral("timestamp"), timestamp);
    bool written = true;
    const auto entry = [&](const QString& element, const PublishedFile& file, const QString& manifestPath) {
        const QByteArray archive = bzip2(file.content);
        // The write stands left of && so that it runs even after an earlier failure, while one
        // failure keeps written false to the end.
        written = writeFile(dir + QLatin1Char('/') + file.path + QStringLiteral(".bz2"), archive) && written;
        writer.writeEmptyElement(element);
        writer.writeAttribute(QStringLiteral("path"), manifestPath);
        writer.writeAttribute(QStringLiteral("hash"), md5Hex(file.content));
        // The size is that of the compressed archive, while the hash above covers the unpacked
        // content.
        writer.writeAttribute(QStringLiteral("size"), QString::number(archive.size()));
    };
    if (self) {
        entry(QStringLiteral("self"), *self, self->path);
    }
    for (const PublishedFile& file : files) {
        // Manifest paths separate folders with backslashes.
        entry(QStringLiteral("file"), file, QString(file.path).replace(QLatin1Char('/'), QLatin1Char('\\')));
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    // The list is written even when an archive failed.
    return writeFile(dir + QStringLiteral("/files.xml"), xml) && written;
}

}  // namespace korvalen::test
