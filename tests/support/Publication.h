// A publication as an operator's server holds it: files.xml and one bzip2 archive per file (and
// of the launcher's build, when it names one), written into a folder for a TestServer to serve.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace korvalen::test {

struct PublishedFile {
    QString path;  // with "/" between folders
    QByteArray content;
};

// Writes dir/files.xml (header timestamp given in hexadecimal digits, the self element when self is
// given, then one file element per file, in order) and dir/<path>.bz2 for each. Returns false when
// something could not be written.
bool publishInto(const QString& dir, const std::vector<PublishedFile>& files,
                 const std::optional<PublishedFile>& self = std::nullopt,
                 const QString& timestamp = QStringLiteral("10"));

}  // namespace korvalen::test
