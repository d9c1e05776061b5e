/*
 * Holds the numbered texts behind one mutex. Readers get copies made under the lock, so a text or
 * list already handed out stays valid when replace() swaps the list.
 */
#include "TextList.h"

namespace korvalen {

QString TextList::text(int n) const {
    std::lock_guard lock(lock_);
    return n >= 0 && n < texts_.size() ? texts_.at(n) : QString();
}

// Takes no lock itself: text() does, and std::mutex must not be locked twice by one thread. Only
// the first "%s" is replaced: "Downloading %s" has it at index 12, and those 2 characters give way
// to the argument. A text without one comes back unchanged.
QString TextList::format(int n, const QString& argument) const {
    QString pattern = text(n);
    const qsizetype at = pattern.indexOf(QLatin1String("%s"));
    if (at >= 0) {
        pattern.replace(at, 2, argument);
    }
    return pattern;
}

void TextList::replace(QStringList texts) {
    std::lock_guard lock(lock_);
    texts_ = std::move(texts);
}

QStringList TextList::all() const {
    std::lock_guard lock(lock_);
    return texts_;
}

// The position is the text's number, so text 4 is "Downloading %s"; an entry inserted in between
// would renumber all that follow.
QStringList TextList::english() {
    return {
        QStringLiteral("TrajanPro|Trajan Pro"),
        QStringLiteral("Checking files"),
        QStringLiteral("Checking %s"),
        QStringLiteral("Could not update files"),
        QStringLiteral("Downloading %s"),
        QStringLiteral("Extracting %s"),
        QStringLiteral("You may start the game"),
        QStringLiteral("All files are up to date"),
        QStringLiteral("Downloading updates list"),
        QStringLiteral("Update Failed"),
        QStringLiteral("Loading..."),
        QStringLiteral("Backup files before update"),
        QStringLiteral("Game settings"),
        QStringLiteral("Resolution"),
        QStringLiteral("Refresh rate"),
        QStringLiteral("Color quality"),
        QStringLiteral("Low detail"),
        QStringLiteral("Full Screen"),
        QStringLiteral("Loot"),
    };
}

}  // namespace korvalen
