// korvalen-update: the launcher's update run in a terminal, for operators, scripts and servers
// without a display. It runs the same TDownloaderThread on a QCoreApplication.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>
#include <cstdio>
#include <optional>

#include "TerminalDisplay.h"
#include "platform/HttpClient.h"
#include "platform/Signature.h"
#include "update/BuiltInManifestKey.h"
#include "update/DataFile.h"
#include "update/DownloaderThread.h"
#include "update/TextList.h"

using namespace korvalen;

namespace {

// Kept apart from 1, which main returns when the folder, the data file or the run fails, so a
// script can tell a mistyped command from a failed update.
constexpr int kUsageError = 2;

// Does not return, so code after a failed check can rely on the check having passed. std::exit
// leaves main's local objects undestroyed; every call therefore comes before the run is created.
[[noreturn]] void usage(const QString& why) {
    std::fprintf(stderr, "korvalen-update: %s\n", why.toLocal8Bit().constData());
    std::fprintf(
        stderr,
        "usage: korvalen-update --base-url URL --dir DIR [--game-exe PATH] [--full-check] [--backup]\n"
        "                       [--ca-file FILE] [--manifest-key HEX] [--transfers N] [--connections N]\n");
    std::exit(kUsageError);
}

}  // namespace

// Settles the whole command line before it touches the disk, so a mistaken command creates no
// folder. After that it reads the last stamp, wires the display into the settings, runs the update
// on its own thread while this one serves the event loop, and turns the outcome into the exit
// status.
int main(int argc, char** argv) {
    // Declared first and so destroyed last, after the run that does the transfers.
    CurlGlobal curl;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvalen-update"));

    QCommandLineParser parser;
    const QByteArray builtInKey = builtInManifestKey();
    parser.setApplicationDescription(
        QStringLiteral("Updates a game folder from the operator's server.\n\n") +
        (builtInKey.isEmpty()
             ? QStringLiteral(
                   "This build has no manifest key: files.xml is taken unsigned unless --manifest-key "
                   "names the key it must be signed with.")
             : QStringLiteral(
                   "This build requires files.xml to be signed with the manifest key %1 (or the one "
                   "--manifest-key names).")
                   .arg(QString::fromLatin1(builtInKey.toHex()))));
    const QCommandLineOption baseUrl(QStringLiteral("base-url"),
                                     QStringLiteral("Address of the update files."), QStringLiteral("URL"));
    const QCommandLineOption dir(QStringLiteral("dir"), QStringLiteral("The launcher's folder."),
                                 QStringLiteral("DIR"));
    const QCommandLineOption gameExe(
        QStringLiteral("game-exe"),
        QStringLiteral("Game executable, relative to DIR; data.dat lies beside it."), QStringLiteral("PATH"));
    const QCommandLineOption fullCheck(QStringLiteral("full-check"), QStringLiteral("Verify every file."));
    const QCommandLineOption backup(QStringLiteral("backup"),
                                    QStringLiteral("Keep the downloaded archives in DIR/backup."));
    const QCommandLineOption caFile(
        QStringLiteral("ca-file"),
        QStringLiteral("Trust only the CA certificates in FILE (PEM) for HTTPS, instead of the system's."),
        QStringLiteral("FILE"));
    const QCommandLineOption manifestKey(
        QStringLiteral("manifest-key"),
        QStringLiteral("Require files.xml to be signed with this Ed25519 public key, as korvalen-publish "
                       "--gen-key prints it (64 hexadecimal digits), instead of the build's."),
        QStringLiteral("HEX"));
    const QCommandLineOption transfers(
        QStringLiteral("transfers"),
        QStringLiteral("Downloads in flight at once (default %1); 1 fetches one file after the other.")
            .arg(HttpSettings{}.maxTransfers),
        QStringLiteral("N"));
    const QCommandLineOption connections(
        QStringLiteral("connections"),
        QStringLiteral("Connections to the server at most (default %1); over HTTP/2 one carries them all.")
            .arg(HttpSettings{}.maxConnections),
        QStringLiteral("N"));
    parser.addOptions(
        {baseUrl, dir, gameExe, fullCheck, backup, caFile, manifestKey, transfers, connections});
    const QCommandLineOption help = parser.addHelpOption();
    // parse() only reports an error, whereas process() would print and exit by itself with its own
    // status. That is why the help option is handled by hand below.
    if (!parser.parse(app.arguments())) {
        usage(parser.errorText());
    }
    // Comes before the check for required options, so --help works alone.
    if (parser.isSet(help)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        usage(QStringLiteral("unexpected argument ") + parser.positionalArguments().first());
    }
    if (!parser.isSet(baseUrl) || !parser.isSet(dir)) {
        usage(QStringLiteral("--base-url and --dir are required"));
    }

    // A key can be given or replaced here, never taken away: a build with one always verifies.
    QByteArray key = builtInKey;
    if (parser.isSet(manifestKey)) {
        // Text that gives no key ends the program; falling back to the built-in key would hide the
        // mistake from the caller.
        const std::optional<QByteArray> given = ed25519KeyFromHex(parser.value(manifestKey));
        if (!given) {
            usage(
                QStringLiteral("--manifest-key takes 64 hexadecimal digits, as korvalen-publish --gen-key "
                               "prints them"));
        }
        key = *given;
    }
    // Reads a numeric option. A missing option gives the default, which is not range-checked; a
    // given one must be a whole number from 1 to 256, so "0", "257" and "abc" all end in the usage
    // message.
    const auto count = [&](const QCommandLineOption& option, int byDefault) {
        if (!parser.isSet(option)) {
            return byDefault;
        }
        bool ok = false;
        const int n = parser.value(option).toInt(&ok);
        if (!ok || n < 1 || n > 256) {
            usage(QStringLiteral("--") + option.names().first() +
                  QStringLiteral(" takes a number from 1 to 256"));
        }
        return n;
    };
    const int maxTransfers = count(transfers, HttpSettings{}.maxTransfers);
    const int maxConnections = count(connections, HttpSettings{}.maxConnections);
    // Tested here so that a wrong path shows up as a usage error, before the folder is created and
    // the run begins.
    if (parser.isSet(caFile) && !QFileInfo(parser.value(caFile)).isReadable()) {
        usage(QStringLiteral("cannot read the CA file ") + parser.value(caFile));
    }

    // Absolute and with a closing slash: "--dir game" given in /srv becomes "/srv/game/".
    const QString exeDir = QDir(parser.value(dir)).absolutePath() + QLatin1Char('/');
    // Succeeds also when the folder already exists. It has to come before the data file is read,
    // because GameFolder is built on this folder.
    if (!QDir().mkpath(exeDir)) {
        std::fprintf(stderr, "korvalen-update: cannot create %s\n", qPrintable(exeDir));
        return 1;
    }
    const QString game = parser.value(gameExe);
    // The run gets the address of this variable, so it must outlive the run.
    quint64 lastStamp = 0;
    try {
        lastStamp = readDataFile(GameFolder(exeDir), dataFilePath(exeDir, game));
    } catch (const std::runtime_error& e) {  // DataFileError, or FolderError for DIR itself
        std::fprintf(stderr, "korvalen-update: %s\n", e.what());
        return 1;
    }

    // The settings hold plain pointers to these texts and to the display's controls. Both are
    // declared before the run and are therefore destroyed after it.
    TextList texts(TextList::english());
    // Tests stderr because the display writes there. With stderr redirected to a file, the status
    // appears as single lines instead of a redrawn block.
    TerminalDisplay display(isatty(STDERR_FILENO) == 1);
    DownloadSettings settings;
    settings.baseUrl = parser.value(baseUrl);
    settings.gameExe = game;
    settings.backup = parser.isSet(backup);
    settings.fullCheck = parser.isSet(fullCheck);
    settings.statusLabel = &display.statusLabel();
    settings.sizeLabel = &display.sizeLabel();
    settings.speedLabel = &display.speedLabel();
    settings.fileBar = &display.fileBar();
    settings.totalBar = &display.totalBar();
    settings.startButton = &display.startButton();
    settings.fullCheckButton = &display.fullCheckButton();
    settings.texts = &texts;
    RunEnvironment environment;
    environment.errorBox = &display.errorBox();
    environment.exeDir = exeDir;
    environment.ignoreSelfElement = true;  // this program is not the launcher
    environment.manifestKey = key;
    environment.http.maxTransfers = maxTransfers;
    environment.http.maxConnections = maxConnections;
    if (parser.isSet(caFile)) {
        // Converts the path to the byte encoding the system uses for file names.
        environment.http.caFile = QFile::encodeName(parser.value(caFile));
    }

    // The run takes the address of a pointer; this one stays null, as a terminal has no taskbar
    // button to drive.
    TaskbarProgress* noTaskbar = nullptr;
    TDownloaderThread run(true, settings, &noTaskbar, &lastStamp, environment);
    // Connected before start() so that the signal of a very short run is not missed. The queued
    // connection matters too: quit() called before exec() has no effect, while a queued call waits
    // until the loop is running.
    QObject::connect(&run, &QThread::finished, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    run.start();
    app.exec();
    // finished is emitted while the thread is still winding down, so the loop can return a little
    // early. The outcome is read and the run destroyed only after this wait.
    run.waitFor();

    // Closed before the final status is printed, so that line lands below the live display. It
    // goes to stdout, apart from the progress on stderr, and a script can capture it alone.
    display.close();
    std::printf("%s\n", display.statusLabel().caption().toLocal8Bit().constData());
    const int outcome = run.outcomeTag();
    // Outcome tags 6 and 7 give exit status 0; any other tag, 5 for example, gives 1.
    return outcome == 6 || outcome == 7 ? 0 : 1;
}
