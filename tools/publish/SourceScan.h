// Walks the folder to be published and lists its files with the paths the manifest will name,
// collecting every name or file that a launcher could not use instead of stopping at the first.
//
// Thread contract: no shared state; one SourceScan per call.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <filesystem>

namespace korvalen {

// Whether path is root or lies under it, element by element: both are to be canonical, so that
// no "..", link or doubled separator stands between them.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& root);

class SourceScan {
public:
    struct Entry {
        QString relative;  // with "/" between folders
        QString absolute;  // what to open; a link inside the source stays a link here
        qint64 size = 0;
    };

    explicit SourceScan(const std::filesystem::path& root);

    // Entries sorted by the bytes of their UTF-8 relative path; problems, one line each, sorted.
    QList<Entry> run();
    const QStringList& problems() const { return problems_; }

    // Why a single file or folder name cannot stand in a manifest path, or an empty string.
    static QString nameProblem(const std::string& name);

private:
    void walk(const std::filesystem::path& dir, const QString& prefix, QList<std::filesystem::path>& chain);
    void addFile(const std::filesystem::path& path, const QString& relative);

    std::filesystem::path root_;  // canonical
    QList<Entry> entries_;
    QStringList problems_;
};

}  // namespace korvalen
