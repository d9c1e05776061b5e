// korvalen-strings --out FILE --settings FILE SOURCE...
// korvalen-strings --text-list FILE SOURCE...
//
// Builds the launcher's string table (layout in StringTableWriter.h) from UTF-8 text files, or
// with --text-list the texts of the sources as the elements of a C++ QStringList initializer, for
// code that has no string table: element n is the entry n places after the first id, so the ids
// must follow one another without a gap.
//
// A SOURCE holds one entry a line: the decimal id, a tab, the text to the end of the line.
//
// The settings file holds the build's settings: a line "key", a tab and the ten words of the
// settings key (decimal or 0x-hexadecimal, separated by commas), and one line per setting: the
// id, a tab, "plain" or "scrambled", a tab, the text. Scrambled texts are stored scrambled with
// the key, so their plain form never reaches the executable.
//
// In every file blank lines and lines that begin with "#" are skipped. An id given twice, a
// missing key or text that is not UTF-8 is an error.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "StringTableWriter.h"
#include "window/SettingsKey.h"

using namespace korvalen;

namespace {

[[noreturn]] void fail(const QString& message) {
    throw std::runtime_error(message.toStdString());
}

void save(const QString& path, const QByteArray& content) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
    }
}

struct Line {
    int number;
    QString text;
};

// The lines that carry something, without a trailing carriage return.
std::vector<Line> readLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString content = utf8.decode(file.readAll());
    if (utf8.hasError()) {
        fail(QStringLiteral("%1 is not UTF-8").arg(path));
    }
    std::vector<Line> lines;
    int number = 0;
    for (QString line : content.split(QLatin1Char('\n'))) {
        ++number;
        if (line.endsWith(QLatin1Char('\r'))) {
            line.chop(1);
        }
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('#'))) {
            lines.push_back({number, line});
        }
    }
    return lines;
}

quint16 parseId(const QString& text, const QString& where) {
    bool ok = false;
    const uint id = text.toUInt(&ok, 10);
    if (!ok || id > 0xffff) {
        fail(QStringLiteral("%1: \"%2\" is not an entry id from 0 to 65535").arg(where, text));
    }
    return static_cast<quint16>(id);
}

class Builder {
public:
    void addSource(const QString& path) {
        for (const Line& line : readLines(path)) {
            const QString where = QStringLiteral("%1:%2").arg(path).arg(line.number);
            const qsizetype tab = line.text.indexOf(QLatin1Char('\t'));
            if (tab < 0) {
                fail(QStringLiteral("%1: an entry is its id, a tab and its text").arg(where));
            }
            add(parseId(line.text.left(tab), where), line.text.mid(tab + 1), false, where);
        }
    }

    void addSettings(const QString& path) {
        for (const Line& line : readLines(path)) {
            const QString where = QStringLiteral("%1:%2").arg(path).arg(line.number);
            const QStringList fields = line.text.split(QLatin1Char('\t'));
            if (fields.size() == 2 && fields[0] == QLatin1String("key")) {
                if (key_) {
                    fail(QStringLiteral("%1: a second key").arg(where));
                }
                try {
                    key_ = parseSettingsKey(fields[1]);
                } catch (const std::invalid_argument& e) {
                    fail(QStringLiteral("%1: %2").arg(where, QString::fromStdString(e.what())));
                }
                continue;
            }
            const qsizetype first = line.text.indexOf(QLatin1Char('\t'));
            const qsizetype second = first < 0 ? -1 : line.text.indexOf(QLatin1Char('\t'), first + 1);
            const QString kind = line.text.mid(first + 1, second - first - 1);
            if (second < 0 || (kind != QLatin1String("plain") && kind != QLatin1String("scrambled"))) {
                fail(QStringLiteral("%1: a setting is its id, a tab, plain or scrambled, a tab and its text")
                         .arg(where));
            }
            add(parseId(line.text.left(first), where), line.text.mid(second + 1),
                kind == QLatin1String("scrambled"), where);
        }
    }

    std::vector<QString> textList() const {
        if (entries_.empty()) {
            fail(QStringLiteral("the sources hold no entry"));
        }
        const std::size_t first = entries_.begin()->first;
        std::vector<QString> texts;
        for (const auto& [id, entry] : entries_) {
            if (std::size_t(id) != first + texts.size()) {
                fail(QStringLiteral("%1: entry %2 leaves a gap: the ids of a text list follow one another")
                         .arg(entry.where)
                         .arg(id));
            }
            texts.push_back(entry.text);
        }
        return texts;
    }

    QByteArray build() const {
        if (!key_) {
            fail(QStringLiteral("no settings key"));
        }
        std::map<quint16, QString> entries;
        for (const auto& [id, entry] : entries_) {
            entries.emplace(id, entry.scrambled ? scrambleSettingText(entry.text, *key_) : entry.text);
        }
        return writeStringTable(entries, *key_);
    }

private:
    struct Entry {
        QString text;
        bool scrambled;
        QString where;
    };

    void add(quint16 id, const QString& text, bool scrambled, const QString& where) {
        const auto [it, added] = entries_.emplace(id, Entry{text, scrambled, where});
        if (!added) {
            fail(QStringLiteral("%1: entry %2 is already given at %3")
                     .arg(where)
                     .arg(id)
                     .arg(it->second.where));
        }
    }

    std::map<quint16, Entry> entries_;
    std::optional<SettingsKey> key_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-strings"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Builds the launcher's string table."));
    parser.addHelpOption();
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("The table to write."),
                                 QStringLiteral("FILE"));
    const QCommandLineOption settings(QStringLiteral("settings"),
                                      QStringLiteral("The build's settings and the settings key."),
                                      QStringLiteral("FILE"));
    const QCommandLineOption textList(
        QStringLiteral("text-list"),
        QStringLiteral("Writes the sources' texts as C++ list elements instead."), QStringLiteral("FILE"));
    parser.addOption(out);
    parser.addOption(settings);
    parser.addOption(textList);
    parser.addPositionalArgument(QStringLiteral("SOURCE"), QStringLiteral("Entries: id, tab, text."),
                                 QStringLiteral("SOURCE..."));
    parser.process(app);
    if (parser.isSet(textList) ? parser.isSet(out) || parser.isSet(settings)
                               : !parser.isSet(out) || !parser.isSet(settings)) {
        std::fputs("korvalen-strings: either --out and --settings, or --text-list\n", stderr);
        return 2;
    }
    try {
        Builder builder;
        for (const QString& source : parser.positionalArguments()) {
            builder.addSource(source);
        }
        if (parser.isSet(textList)) {
            save(parser.value(textList), writeTextListElements(builder.textList()));
        } else {
            builder.addSettings(parser.value(settings));
            save(parser.value(out), builder.build());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvalen-strings: %s\n", e.what());
        return 1;
    }
    return 0;
}
