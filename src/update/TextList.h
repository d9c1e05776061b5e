// The numbered texts of the current language: index n holds text n, index 0 the font entry.
//
// Thread contract: safe for concurrent use. The window replaces the list on the GUI thread while
// worker threads read single entries; a read never sees a half-rebuilt list.
#pragma once

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <mutex>

namespace korvalen {

class TextList {
public:
    TextList() = default;
    explicit TextList(QStringList texts) : texts_(std::move(texts)) {}

    // Text n, or an empty text when the list has no entry n.
    QString text(int n) const {
        std::lock_guard lock(lock_);
        return n >= 0 && n < texts_.size() ? texts_.at(n) : QString();
    }

    // Text n with its one "%s" replaced by argument.
    QString format(int n, const QString& argument) const {
        QString pattern = text(n);
        const qsizetype at = pattern.indexOf(QLatin1String("%s"));
        if (at >= 0) {
            pattern.replace(at, 2, argument);
        }
        return pattern;
    }

    void replace(QStringList texts) {
        std::lock_guard lock(lock_);
        texts_ = std::move(texts);
    }

    QStringList all() const {
        std::lock_guard lock(lock_);
        return texts_;
    }

    // The English block as the launcher ships it, for front ends without the window's string
    // table: resources/strings/english.txt, the table's own source, turned into code at build time.
    static QStringList english();

private:
    mutable std::mutex lock_;
    QStringList texts_;  // guarded by lock_
};

}  // namespace korvalen
