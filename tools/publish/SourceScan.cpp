/*
 * Turns a folder tree into a sorted list of files to publish and a sorted list of reasons against
 * publishing it. run() resets both lists and starts walk(), which recurses folder by folder,
 * checks names first, then link targets and file types, and hands regular files to addFile(),
 * which tries to open them and records their size. A problem skips that entry and the scan goes
 * on, so run() returns entries even when something was refused; a caller has to look at problems()
 * afterwards. root_ must be canonical, because resolved link targets are compared with it.
 */
#include "SourceScan.h"

#include "update/GameFolder.h"
#include "update/Manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace korvalen {

namespace fs = std::filesystem;

namespace {

QString shown(const fs::path& path) {
    return QString::fromLocal8Bit(path.native());
}

QString manifestPath(const QString& relative) {
    QString path = relative;
    return path.replace(u'/', u'\\');
}

}  // namespace

// Compares whole elements, not characters: "/srv/client2" is not inside "/srv/client", since
// "client2" differs from "client".
bool isInside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) {
            return false;
        }
    }
    return true;
}

SourceScan::SourceScan(const fs::path& root) : root_(root) {}

QString SourceScan::nameProblem(const std::string& name) {
    const QByteArray bytes = QByteArray::fromStdString(name);
    const QString decoded = QString::fromUtf8(bytes);
    // Bytes that are not UTF-8 decode to U+FFFD, which encodes back to other bytes, so the round
    // trip shows them.
    if (decoded.toUtf8() != bytes) {
        return QStringLiteral("is not valid UTF-8");
    }
    for (const QChar c : decoded) {
        if (c == u'\\') {
            return QStringLiteral("holds a backslash, which the launcher takes for a folder separator");
        }
        if (c.category() == QChar::Other_Control) {
            return QStringLiteral("holds a control character");
        }
        if (c.unicode() == 0xFFFE || c.unicode() == 0xFFFF) {
            return QStringLiteral("holds a character that XML cannot carry");
        }
    }
    return {};
}

QList<SourceScan::Entry> SourceScan::run() {
    entries_.clear();
    problems_.clear();
    QList<fs::path> chain{root_};
    walk(root_, QString(), chain);
    // Compares UTF-8 bytes, as QString's own order goes by UTF-16 units and differs beyond U+FFFF.
    // "a.b" comes before "a/b", as 0x2E is below 0x2F.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.relative.toUtf8() < b.relative.toUtf8(); });
    problems_.sort();
    return entries_;
}

void SourceScan::walk(const fs::path& dir, const QString& prefix, QList<fs::path>& chain) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        problems_ << shown(dir) + QStringLiteral(": cannot read the folder: ") +
                         QString::fromLocal8Bit(ec.message());
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().native();
        const QString relative = prefix + QString::fromUtf8(name);
        // A refused folder is never entered, so it gives one problem line and none for what lies
        // below it.
        if (const QString why = nameProblem(name); !why.isEmpty()) {
            problems_ << shown(path) + QStringLiteral(": the name ") + why;
            continue;
        }
        if (leavesFolder(manifestPath(relative))) {
            problems_ << shown(path) +
                             QStringLiteral(
                                 ": the launcher would take this name for a place outside its folder");
            continue;
        }
        if (GameFolder::inWorkFolder(manifestPath(relative))) {
            problems_ << shown(path) + QStringLiteral(": the launcher keeps its own temporary files in ") +
                             GameFolder::workFolderName() +
                             QStringLiteral(" and refuses a manifest that names anything there");
            continue;
        }

        // Looks at the link itself, whereas fs::status() further down follows it.
        const fs::file_status own = it->symlink_status(ec);
        fs::path target = path;
        if (fs::is_symlink(own)) {
            target = fs::canonical(path, ec);
            if (ec) {
                problems_ << shown(path) + QStringLiteral(": the symlink leads nowhere: ") +
                                 QString::fromLocal8Bit(ec.message());
                continue;
            }
            if (!isInside(target, root_)) {
                problems_ << shown(path) + QStringLiteral(": the symlink points outside the source (to ") +
                                 shown(target) + u')';
                continue;
            }
        }
        const fs::file_status status = fs::status(target, ec);
        if (fs::is_directory(status)) {
            // Needed for plain folders too: path may run through a link higher up, and the chain
            // holds resolved paths.
            const fs::path canonical = fs::canonical(target, ec);
            if (ec) {
                problems_ << shown(path) + QStringLiteral(": cannot read the folder: ") +
                                 QString::fromLocal8Bit(ec.message());
                continue;
            }
            // The chain holds the folders open above this one, not those already visited. Two
            // links to one folder therefore publish it twice, while a link in a/ back to a/ is
            // refused.
            if (chain.contains(canonical)) {
                problems_ << shown(path) + QStringLiteral(": the symlink leads back into a folder above it");
                continue;
            }
            chain.push_back(canonical);
            // Descends by path, not target, so that names keep the link's place in the tree.
            walk(path, relative + u'/', chain);
            chain.pop_back();
        } else if (fs::is_regular_file(status)) {
            addFile(path, relative);
        } else {
            problems_ << shown(path) + QStringLiteral(": not a regular file or folder");
        }
    }
    // increment() resets ec on success and ends the loop on failure, so an error here comes from
    // reading this folder, not from an entry in it.
    if (ec) {
        problems_ << shown(dir) + QStringLiteral(": cannot read the folder: ") +
                         QString::fromLocal8Bit(ec.message());
    }
}

void SourceScan::addFile(const fs::path& path, const QString& relative) {
    // Found now rather than half-way through the archives, so that nothing is written for a set
    // that cannot be published.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problems_ << shown(path) + QStringLiteral(": cannot read the file: ") +
                         QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    ::close(fd);
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) {
        problems_ << shown(path) + QStringLiteral(": cannot read the file: ") +
                         QString::fromLocal8Bit(ec.message());
        return;
    }
    entries_.push_back({relative, shown(path), static_cast<qint64>(size)});
}

}  // namespace korvalen
