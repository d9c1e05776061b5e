// The numbered texts of the current language: index n holds text n, index 0 the font entry.
//
// Thread contract: safe for concurrent use. The window replaces the list on the GUI thread while
// worker threads read single entries; a read never sees a half-rebuilt list.
#pragma once

#include <QString>
#include <QStringList>

#include <mutex>

namespace korvalen {

class TextList {
public:
    TextList() = default;
    explicit TextList(QStringList texts) : texts_(std::move(texts)) {}

    // Text n, or an empty text when the list has no entry n.
    QString text(int n) const;
    // Text n with its one "%s" replaced by argument.
    QString format(int n, const QString& argument) const;
    void replace(QStringList texts);
    QStringList all() const;

    // The English block as the launcher ships it, for front ends without the window's string table.
    static QStringList english();

private:
    mutable std::mutex lock_;
    QStringList texts_;  // guarded by lock_
};

}  // namespace korvalen
