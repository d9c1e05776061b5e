// korvalen-publish: the operator's command that turns a client folder into what launchers update from.
#include "Publisher.h"
#include "common/TerminalProgress.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

const char kGlobHelp[] =
    "Globs match the path below --source with \"/\" between folders, case-sensitively, and always the\n"
    "whole path:\n"
    "  *      any characters except \"/\"        (\"*.exe\" matches game.exe, not bin/game.exe)\n"
    "  ?      one character except \"/\"\n"
    "  [abc]  one of the characters; [a-z] a range; [!abc] none of them\n"
    "  **     as a whole segment, any number of folders, none included\n"
    "         (\"**/*.dll\" every .dll, \"data/**\" everything below data)\n"
    "\n"
    "The timestamp is --timestamp, else the current Unix time; it is always greater than that of the\n"
    "files.xml already in OUT, and an explicit one that is not is refused.\n"
    "Files unchanged since the files.xml in OUT keep their archives; archives of files that left the\n"
    "source are removed once the new files.xml is in place.\n"
    "Exit status: 0 published, 1 refused or failed (nothing of the previous publication is lost), 2 bad\n"
    "command line.";

void printProblems(const QStringList& problems) {
    for (const QString& p : problems) {
        std::fprintf(stderr, "korvalen-publish: %s\n", qUtf8Printable(p));
    }
}

// The publisher's one progress line: how far the bytes are, and how many files are done.
QString progressLine(const korvalen::PublishProgress& p) {
    using korvalen::TerminalProgress;
    const QString bar = p.bytesTotal > 0 ? TerminalProgress::bar(p.bytesDone, p.bytesTotal, 30)
                                         : TerminalProgress::bar(1, 1, 30);  // nothing to do is done
    return bar + QString::asprintf("  %lld/%lld files  %.1f/%.1f MB", static_cast<long long>(p.filesDone),
                                   static_cast<long long>(p.filesTotal),
                                   static_cast<double>(p.bytesDone) * 1e-6,
                                   static_cast<double>(p.bytesTotal) * 1e-6);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes OUT/files.xml and OUT/<path>.bz2 for every file below --source, for the "
                       "launchers to update from.\n\n") +
        QString::fromUtf8(kGlobHelp));
    parser.addHelpOption();
    const QCommandLineOption source(QStringLiteral("source"), QStringLiteral("The client folder to publish."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("The folder to publish into (created when missing)."),
                                 QStringLiteral("DIR"));
    const QCommandLineOption critical(
        QStringLiteral("critical"), QStringLiteral("Files that launchers verify at every start; repeatable."),
        QStringLiteral("GLOB"));
    const QCommandLineOption once(
        QStringLiteral("once"),
        QStringLiteral("Files fetched only when missing, never verified; repeatable."),
        QStringLiteral("GLOB"));
    const QCommandLineOption self(
        QStringLiteral("self"), QStringLiteral("The launcher's current build, published as OUT/<name>.bz2."),
        QStringLiteral("FILE"));
    const QCommandLineOption timestamp(QStringLiteral("timestamp"),
                                       QStringLiteral("1 to 16 hexadecimal digits, no prefix."),
                                       QStringLiteral("HEX"));
    const QCommandLineOption jobs(
        QStringLiteral("jobs"),
        QStringLiteral(
            "Threads that compress, each a file or a chunk of a large one (default: the number of cores)."),
        QStringLiteral("N"));
    parser.addOptions({source, out, critical, once, self, timestamp, jobs});

    if (!parser.parse(QCoreApplication::arguments())) {
        printProblems({parser.errorText()});
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    QStringList usage;
    if (!parser.positionalArguments().isEmpty()) {
        usage << QStringLiteral("unexpected argument ") + parser.positionalArguments().first();
    }
    if (!parser.isSet(source) || !parser.isSet(out)) {
        usage << QStringLiteral("--source DIR and --out DIR are required (see --help)");
    }

    korvalen::PublishOptions options;
    options.source = parser.value(source);
    options.out = parser.value(out);
    options.critical = parser.values(critical);
    options.once = parser.values(once);
    options.self = parser.value(self);
    if (parser.isSet(timestamp)) {
        const QString text = parser.value(timestamp);
        bool ok = false;
        const quint64 value = text.toULongLong(&ok, 16);
        const bool digits = std::all_of(text.begin(), text.end(),
                                        [](QChar c) { return isxdigit(c.unicode()) && c.unicode() < 128; });
        if (!ok || !digits || text.isEmpty() || text.size() > 16) {
            usage << QStringLiteral("--timestamp %1: give 1 to 16 hexadecimal digits, no prefix").arg(text);
        }
        options.timestamp = value;
    }
    if (parser.isSet(jobs)) {
        bool ok = false;
        options.jobs = parser.value(jobs).toInt(&ok);
        if (!ok || options.jobs < 1) {
            usage << QStringLiteral("--jobs %1: give a number of at least 1").arg(parser.value(jobs));
        }
    }
    if (!usage.isEmpty()) {
        printProblems(usage);
        return 2;
    }

    korvalen::Publisher publisher(options);
    korvalen::TerminalProgress progress;
    if (isatty(STDERR_FILENO)) {
        publisher.setProgressCallback(
            [&](const korvalen::PublishProgress& p) { progress.show({progressLine(p)}); });
    }
    try {
        const korvalen::PublishSummary summary = publisher.run();
        progress.erase();
        std::printf("korvalen-publish: %s\n", qUtf8Printable(summary.line()));
        return 0;
    } catch (const korvalen::PublishError& e) {
        progress.erase();
        printProblems(e.problems());
        return 1;
    }
}
