// korvalen-publish: the operator's command that turns a client folder into what launchers update from.
#include "Publisher.h"
#include "SigningKey.h"
#include "common/TerminalProgress.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// Appended to the parser's description, so --help prints it with the option list. The defaults it
// names are not set in main(), which leaves an absent option's field in PublishOptions alone; text
// and struct have to be changed together.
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
    "files.xml already published in OUT, and an explicit one that is not is refused.\n"
    "\n"
    "OUT holds one folder per publication, gen-<timestamp in 16 hexadecimal digits>, and the symlink\n"
    "OUT/current to the newest whole one: serve OUT/current. A new publication is built beside the\n"
    "published one and current switches to it in one step, so a reader never finds a mixed set, also\n"
    "when a publisher is killed. Archives whose files are unchanged are linked from the previous\n"
    "generation, once their own bytes are checked against what the publisher recorded of them in\n"
    "OUT/gen-<timestamp>.state. The generation before current is kept; older ones are removed. One\n"
    "publisher at a time writes OUT (OUT/publish.lock); a second one is refused.\n"
    "\n"
    "A file that changed since the previous publication also gets a patch from each of its last\n"
    "--patch-depth published versions (default 2, 0 for none), in zstd's patch mode, wherever the\n"
    "patch is below half its archive: <path>.<MD5 of the old version>.zst beside the archive, named\n"
    "in files.xml by <patch from=\"MD5\" size=\"bytes\" sha256=\"...\"/> inside the entry. The\n"
    "older versions' archives wait in OUT/bases/, which is never served, for the file's next change.\n"
    "\n"
    "Each entry carries sha256=\"...\": the SHA-256 of the unpacked file, 64 lower-case hexadecimal\n"
    "digits, beside hash=\"...\" (its MD5), and archive-sha256=\"...\": the SHA-256 of its archive as\n"
    "served, which a launcher checks as the archive arrives, before unpacking it. With --sign-key, "
    "files.xml.sig beside files.xml holds the\n"
    "Ed25519 signature of the exact bytes of files.xml: 64 raw bytes, no encoding.\n"
    "--gen-key FILE writes a new private key to FILE (mode 0600, never over an existing file) and its\n"
    "public key to FILE.pub (PEM), and prints the public key as the launcher's build takes it\n"
    "(KORVALEN_MANIFEST_KEY): its 32 raw bytes as 64 lower-case hexadecimal digits.\n"
    "\n"
    "Names no launcher can use are refused: among them anything in .korvalen-work at the top, where\n"
    "launchers keep their temporary files. A launcher keeps its own data.dat in the folder of the game\n"
    "executable: with --game-exe PATH (the launcher's KORVALEN_GAME_EXE) a source data.dat there is\n"
    "refused; without it, every data.dat published is named in a warning.\n"
    "\n"
    "Exit status: 0 published, 1 refused or failed (OUT/current still leads to the previous\n"
    "publication, whole), 2 bad command line.";

// Problems go to stderr, one prefixed line each, which keeps stdout for results: the help text,
// the public key or the summary line.
void printProblems(const QStringList& problems) {
    for (const QString& p : problems) {
        std::fprintf(stderr, "korvalen-publish: %s\n", qUtf8Printable(p));
    }
}

// The publisher's one progress line: how far the bytes are, and how many files are done.
QString progressLine(const korvalen::PublishProgress& p) {
    using korvalen::TerminalProgress;
    // A total of 0 bytes, as when there is nothing to compress, takes the fixed 1 of 1 and shows a
    // full bar without passing a zero total on.
    const QString bar = p.bytesTotal > 0 ? TerminalProgress::bar(p.bytesDone, p.bytesTotal, 30)
                                         : TerminalProgress::bar(1, 1, 30);  // nothing to do is done
    // Megabytes are decimal: 1500000 of 3000000 bytes reads "1.5/3.0 MB". The casts make the
    // counts match %lld whatever integer type the struct uses.
    return bar + QString::asprintf("  %lld/%lld files  %.1f/%.1f MB", static_cast<long long>(p.filesDone),
                                   static_cast<long long>(p.filesTotal),
                                   static_cast<double>(p.bytesDone) * 1e-6,
                                   static_cast<double>(p.bytesTotal) * 1e-6);
}

}  // namespace

// Runs in a fixed order: parse, help, key generation, option checks, publication. The first three
// may return early. Mistakes in the command line collect in usage, so the operator sees them
// together, and they end in status 2 before a Publisher is made.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes files.xml and <path>.bz2 for every file below --source into a new "
                       "generation in OUT, for the launchers to update from through OUT/current.\n\n") +
        QString::fromUtf8(kGlobHelp));
    // Registers the option without acting on it; since parse() is used below, main() prints the
    // help itself.
    parser.addHelpOption();
    const QCommandLineOption source(QStringLiteral("source"), QStringLiteral("The client folder to publish."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("The folder to publish into (created when missing)."),
                                 QStringLiteral("DIR"));
    // critical and once are read with values(), which returns each occurrence in the order given.
    // The other options are read with value(), which returns the last one when an option is
    // repeated.
    const QCommandLineOption critical(
        QStringLiteral("critical"), QStringLiteral("Files that launchers verify at every start; repeatable."),
        QStringLiteral("GLOB"));
    const QCommandLineOption once(
        QStringLiteral("once"),
        QStringLiteral("Files fetched only when missing, never verified; repeatable."),
        QStringLiteral("GLOB"));
    const QCommandLineOption self(
        QStringLiteral("self"),
        QStringLiteral("The launcher's current build, published as <name>.bz2 at the top."),
        QStringLiteral("FILE"));
    const QCommandLineOption timestamp(QStringLiteral("timestamp"),
                                       QStringLiteral("1 to 16 hexadecimal digits, no prefix."),
                                       QStringLiteral("HEX"));
    const QCommandLineOption jobs(
        QStringLiteral("jobs"),
        QStringLiteral(
            "Threads that compress, each a file or a chunk of a large one (default: the number of cores)."),
        QStringLiteral("N"));
    const QCommandLineOption patchDepth(
        QStringLiteral("patch-depth"),
        QStringLiteral(
            "Patches for a changed file from each of its last K published versions (default 2; 0: none)."),
        QStringLiteral("K"));
    const QCommandLineOption signKey(
        QStringLiteral("sign-key"),
        QStringLiteral("An Ed25519 private key in PEM that signs files.xml into files.xml.sig."),
        QStringLiteral("FILE"));
    const QCommandLineOption genKey(
        QStringLiteral("gen-key"),
        QStringLiteral("Only write a new key pair to FILE and FILE.pub and print the public key."),
        QStringLiteral("FILE"));
    const QCommandLineOption gameExe(
        QStringLiteral("game-exe"),
        QStringLiteral("The game's executable below the source's top, as the launcher is built with it: a "
                       "data.dat in its folder is refused."),
        QStringLiteral("PATH"));
    // An option missing from this list would be an unknown one to parse(), which then fails. The
    // help shows the options in this order.
    parser.addOptions(
        {source, out, critical, once, self, timestamp, jobs, patchDepth, signKey, genKey, gameExe});

    // parse() rather than process(): process() would print its own message and exit with status 1
    // on a bad command line, where this program promises 2.
    if (!parser.parse(QCoreApplication::arguments())) {
        printProblems({parser.errorText()});
        return 2;
    }
    // Comes before the required options are checked, so --help works alone. An unknown option
    // beside it has already failed in parse().
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qUtf8Printable(parser.helpText()), stdout);
        return 0;
    }
    QStringList usage;
    // Names the first stray argument, enough to point at a typical cause such as a glob that the
    // shell expanded because it was not quoted.
    if (!parser.positionalArguments().isEmpty()) {
        usage << QStringLiteral("unexpected argument ") + parser.positionalArguments().first();
    }
    if (parser.isSet(genKey)) {
        // optionNames() holds one name per occurrence, so this refuses a second --gen-key as well
        // as any other option beside it.
        if (parser.optionNames().size() != 1) {
            usage << QStringLiteral("--gen-key FILE stands alone");
        }
        if (!usage.isEmpty()) {
            printProblems(usage);
            return 2;
        }
        try {
            const QString publicKey = korvalen::SigningKey::generate(parser.value(genKey));
            // The key is the whole of stdout here, so a build script can capture it as it stands.
            std::printf("%s\n", qUtf8Printable(publicKey));
            return 0;
        } catch (const korvalen::KeyError& e) {
            // generate() refuses when either file already exists; that reaches the operator as
            // status 1, not 2, since the command line itself was well formed.
            printProblems({QString::fromStdString(e.what())});
            return 1;
        }
    }
    // Checked after the --gen-key branch, which returns in each of its paths and needs neither
    // folder.
    if (!parser.isSet(source) || !parser.isSet(out)) {
        usage << QStringLiteral("--source DIR and --out DIR are required (see --help)");
    }

    korvalen::PublishOptions options;
    options.source = parser.value(source);
    options.out = parser.value(out);
    options.critical = parser.values(critical);
    options.once = parser.values(once);
    options.self = parser.value(self);
    options.signKey = parser.value(signKey);
    // Left at its default when the option is absent, because the two cases differ: with a path, a
    // data.dat in that folder is refused, and without one, published data.dat files bring a
    // warning.
    if (parser.isSet(gameExe)) {
        options.gameExe = parser.value(gameExe);
    }
    if (parser.isSet(timestamp)) {
        const QString text = parser.value(timestamp);
        // The conversion alone is too lenient: with base 16 it takes a "0x" prefix and surrounding
        // spaces. "0x1F" converts to 31, but its "x" fails the digit test. The length limit also
        // refuses 17 digits that fit by leading zeros, such as 1 written with sixteen zeros before
        // it.
        bool ok = false;
        const quint64 value = text.toULongLong(&ok, 16);
        const bool digits = std::all_of(text.begin(), text.end(),
                                        [](QChar c) { return isxdigit(c.unicode()) && c.unicode() < 128; });
        if (!ok || !digits || text.isEmpty() || text.size() > 16) {
            usage << QStringLiteral("--timestamp %1: give 1 to 16 hexadecimal digits, no prefix").arg(text);
        }
        // Stored even when refused above; the usage check below returns before the value is used.
        options.timestamp = value;
    }
    if (parser.isSet(jobs)) {
        bool ok = false;
        options.jobs = parser.value(jobs).toInt(&ok);
        // ok is false for text that is no number and for one too large for int, such as
        // 3000000000; in both cases toInt() gives 0.
        if (!ok || options.jobs < 1) {
            usage << QStringLiteral("--jobs %1: give a number of at least 1").arg(parser.value(jobs));
        }
    }
    if (parser.isSet(patchDepth)) {
        bool ok = false;
        options.patchDepth = parser.value(patchDepth).toInt(&ok);
        // Unlike --jobs, 0 is a valid answer here and turns patches off.
        if (!ok || options.patchDepth < 0) {
            usage << QStringLiteral("--patch-depth %1: give a number of at least 0")
                         .arg(parser.value(patchDepth));
        }
    }
    // The last exit with status 2. From here on a failure is the publication's own and ends in
    // status 1.
    if (!usage.isEmpty()) {
        printProblems(usage);
        return 2;
    }

    korvalen::Publisher publisher(options);
    korvalen::TerminalProgress progress;
    // Without a terminal no callback is set, so a log or a pipe receives no progress lines. The
    // lambda holds progress by reference, so progress has to live until run() has returned.
    if (isatty(STDERR_FILENO)) {
        publisher.setProgressCallback(
            [&](const korvalen::PublishProgress& p) { progress.show({progressLine(p)}); });
    }
    try {
        const korvalen::PublishSummary summary = publisher.run();
        // Erased before anything is printed, on success and on failure alike, so that no message
        // lands on the remains of the progress line.
        progress.erase();
        for (const QString& warning : summary.warnings) {
            // Warnings do not change the exit status: the publication stands and the command still
            // returns 0.
            std::fprintf(stderr, "korvalen-publish: warning: %s\n", qUtf8Printable(warning));
        }
        std::printf("korvalen-publish: %s\n", qUtf8Printable(summary.line()));
        return 0;
    } catch (const korvalen::PublishError& e) {
        progress.erase();
        // One PublishError carries a list of problems, so a refused source can be reported in
        // full, one line for each.
        printProblems(e.problems());
        return 1;
    }
}
