/*
 * Runs a private nginx for one test, with its certificates, configuration and logs in one
 * temporary folder. Starting it first has openssl make two CAs and a server certificate of the
 * kind asked for, then writes a configuration that names those files and launches nginx on a free
 * port until it accepts a connection. The steps pass results to each other through fixed file
 * names in that folder, and a step that fails stops the ones after it. Requests are read back
 * later by parsing the access log, whose format the configuration sets.
 */
#include "TestNginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

namespace korvalen::test {

namespace {

// Extensions for the kinds of certificate, and a CA section that signs for a chosen span of time
// (@DIR@ is the folder of the certificates); EC keys keep the set-up quick.
constexpr char kOpensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[other_name]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
[dated]
database = @DIR@/index.txt
new_certs_dir = @DIR@/issued
certificate = @DIR@/ca.pem
private_key = @DIR@/ca.key
serial = @DIR@/serial
default_md = sha256
policy = any_name
[any_name]
commonName = supplied
)";

// Replaces what the file held. A short write counts as a failure, as does a missing parent folder,
// which QFile does not create.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Runs a program to its end and succeeds only on a normal exit with code 0 within 30 seconds. The
// channels are merged so that what the program prints on standard error reaches whyNot too;
// errorString() adds the reason when it could not start or ran out of time.
bool run(const QString& program, const QStringList& arguments, QString* whyNot) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *whyNot = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()) +
                  process.errorString();
        return false;
    }
    return true;
}

// Binding to port 0 lets the kernel choose an unused port, and getsockname() tells which one it
// chose. The socket is closed before returning, so the port is free for nginx but no longer
// reserved. Returns 0 when either call fails.
int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// A bare TCP connect, without a TLS handshake or a request: it shows only that something listens
// on the port.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

// The certificates come first because nginx reads server.pem and server.key as it starts. When
// they fail nginx is not launched, and whyNot keeps the reason from openssl.
bool TestNginx::start(const QString& root, QString* whyNot, Certificate certificate) {
    if (!dir_.isValid()) {
        *whyNot = QStringLiteral("no temporary folder");
        return false;
    }
    return makeCertificates(certificate, whyNot) && launch(root, whyNot);
}

// Asks nginx to end, then forces it after five seconds. This body runs before the members are
// destroyed, so nginx is stopped before dir_ removes the folder it writes to.
TestNginx::~TestNginx() {
    if (nginx_.state() != QProcess::NotRunning) {
        nginx_.terminate();
        if (!nginx_.waitForFinished(5000)) {
            nginx_.kill();
            nginx_.waitForFinished(5000);
        }
    }
}

// Each kind of certificate ends up in the same server.pem and server.key, so the nginx
// configuration does not depend on the kind.
bool TestNginx::makeCertificates(Certificate certificate, QString* whyNot) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *whyNot = QStringLiteral("openssl is not installed (scripts/deps)");
        return false;
    }
    const QString config = dir_.filePath(QStringLiteral("openssl.cnf"));
    if (!writeFile(
            config,
            QString::fromLatin1(kOpensslConfig).replace(QStringLiteral("@DIR@"), dir_.path()).toUtf8())) {
        *whyNot = QStringLiteral("cannot write ") + config;
        return false;
    }
    // Shared by the commands that make a key. Without -nodes openssl would want a passphrase for
    // the key, and nobody is there to type it.
    const QStringList newKey = {QStringLiteral("-newkey"),
                                QStringLiteral("ec"),
                                QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"),
                                QStringLiteral("-nodes"),
                                QStringLiteral("-config"),
                                config};
    // The lifetime goes only with the certificates that req -x509 signs itself; the request for an
    // expired one takes newKey alone, as openssl ca sets its dates.
    const QStringList key = newKey + QStringList{QStringLiteral("-days"), QStringLiteral("2")};
    // The name serves the subject and both files: "ca" gives the subject "Korvalen test ca", the
    // key ca.key and the certificate ca.pem.
    const auto ca = [&](const QString& name) {
        return run(openssl,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-extensions"),
                               QStringLiteral("ca"), QStringLiteral("-subj"),
                               QStringLiteral("/CN=Korvalen test ") + name, QStringLiteral("-keyout"),
                               dir_.filePath(name + QStringLiteral(".key")), QStringLiteral("-out"),
                               dir_.filePath(name + QStringLiteral(".pem"))} +
                       key,
                   whyNot);
    };
    // The second CA is made for every kind of certificate, so otherCaFile() names a real file
    // whichever one nginx presents.
    if (!ca(QStringLiteral("ca")) || !ca(QStringLiteral("other-ca"))) {
        return false;
    }
    const QStringList server = {QStringLiteral("-keyout"), dir_.filePath(QStringLiteral("server.key")),
                                QStringLiteral("-out"), dir_.filePath(QStringLiteral("server.pem"))};
    // With these options req -x509 signs with the CA's key; without them it signs with the new key
    // itself, which is how the self-signed kind is made.
    const QStringList byTheCa = {QStringLiteral("-CA"), dir_.filePath(QStringLiteral("ca.pem")),
                                 QStringLiteral("-CAkey"), dir_.filePath(QStringLiteral("ca.key"))};
    const auto leaf = [&](const QString& extensions, const QString& name, const QStringList& issuer) {
        return run(openssl,
                   QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-extensions"),
                               extensions, QStringLiteral("-subj"), QStringLiteral("/CN=") + name} +
                       issuer + server + key,
                   whyNot);
    };
    switch (certificate) {
        case Certificate::Trusted:
            return leaf(QStringLiteral("leaf"), QStringLiteral("127.0.0.1"), byTheCa);
        case Certificate::OtherName:
            return leaf(QStringLiteral("other_name"), QStringLiteral("other.invalid"), byTheCa);
        case Certificate::SelfSigned:
            return leaf(QStringLiteral("leaf"), QStringLiteral("127.0.0.1"), {});
        case Certificate::Expired: {
            // openssl req signs from now on; openssl ca takes any span.
            const QString request = dir_.filePath(QStringLiteral("server.csr"));
            // openssl ca keeps its records in files that must exist beforehand: an empty
            // index.txt, a serial file with the first number and the folder for issued copies. The
            // request is then made with a new key and signed for one past day. Without -batch
            // openssl would ask for confirmation and wait until run() gives up.
            return writeFile(dir_.filePath(QStringLiteral("index.txt")), {}) &&
                   writeFile(dir_.filePath(QStringLiteral("serial")), "01\n") &&
                   QDir().mkpath(dir_.filePath(QStringLiteral("issued"))) &&
                   run(openssl,
                       QStringList{QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-subj"),
                                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"),
                                   dir_.filePath(QStringLiteral("server.key")), QStringLiteral("-out"),
                                   request} +
                           newKey,
                       whyNot) &&
                   run(openssl,
                       {QStringLiteral("ca"), QStringLiteral("-batch"), QStringLiteral("-config"), config,
                        QStringLiteral("-name"), QStringLiteral("dated"), QStringLiteral("-extensions"),
                        QStringLiteral("leaf"), QStringLiteral("-startdate"),
                        QStringLiteral("20200101000000Z"), QStringLiteral("-enddate"),
                        QStringLiteral("20200102000000Z"), QStringLiteral("-notext"), QStringLiteral("-in"),
                        request, QStringLiteral("-out"), dir_.filePath(QStringLiteral("server.pem"))},
                       whyNot);
        }
    }
    // Reached only with a value outside the enumeration.
    return false;
}

// Tries up to five ports, each with a configuration of its own, and returns true as soon as nginx
// accepts a connection. Only a port that is already in use leads to another attempt; other
// failures end the launch at once.
bool TestNginx::launch(const QString& root, QString* whyNot) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    // An ordinary user's PATH often lacks /usr/sbin, so it is searched as well; an nginx found on
    // the PATH wins.
    const QString sbin =
        QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    const QString nginx = program.isEmpty() ? sbin : program;
    if (nginx.isEmpty()) {
        *whyNot = QStringLiteral("nginx is not installed (scripts/deps)");
        return false;
    }
    const QString d = dir_.path();
    // Another process may take the port between our look and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freeLoopbackPort();
        // With no master process and no daemon, the process that nginx_ started is the server
        // itself, so its state can be watched and terminate() reaches it. Logs, pid and temporary
        // folders stay below %1, which spares the test any rights to the system's folders. The
        // high keepalive_requests keeps nginx from closing a connection after a number of
        // requests, which would spoil a count of connections. The four fields of the log format
        // are the ones accessLog() splits.
        const QString conf =
            QStringLiteral(
                "master_process off;\n"
                "daemon off;\n"
                "worker_processes 1;\n"
                "pid %1/nginx.pid;\n"
                "error_log %1/error.log warn;\n"
                "events { worker_connections 512; }\n"
                "http {\n"
                "  log_format serial '$connection $server_protocol $status $request_uri';\n"
                "  access_log %1/access.log serial;\n"
                "  client_body_temp_path %1/body; proxy_temp_path %1/proxy;\n"
                "  fastcgi_temp_path %1/fastcgi; uwsgi_temp_path %1/uwsgi; scgi_temp_path %1/scgi;\n"
                "  default_type application/octet-stream;\n"
                "  keepalive_requests 100000;\n"
                "  server {\n"
                "    listen 127.0.0.1:%2 ssl http2;\n"
                "    ssl_certificate %1/server.pem;\n"
                "    ssl_certificate_key %1/server.key;\n"
                "    root %3;\n"
                "  }\n"
                "}\n")
                .arg(d)
                .arg(port_)
                .arg(root);
        const QString confPath = dir_.filePath(QStringLiteral("nginx.conf"));
        if (!writeFile(confPath, conf.toUtf8())) {
            *whyNot = QStringLiteral("cannot write ") + confPath;
            return false;
        }
        // An earlier attempt's "Address already in use" left in the log would make a later,
        // different failure look like a taken port.
        QFile::remove(dir_.filePath(QStringLiteral("error.log")));
        nginx_.setStandardOutputFile(QProcess::nullDevice());
        nginx_.setStandardErrorFile(dir_.filePath(QStringLiteral("stderr.log")));
        // -e sends messages from before the configuration is read to the same log, instead of
        // nginx's built-in path.
        nginx_.start(nginx, {QStringLiteral("-p"), d + QLatin1Char('/'), QStringLiteral("-c"), confPath,
                             QStringLiteral("-e"), dir_.filePath(QStringLiteral("error.log"))});
        if (!nginx_.waitForStarted(5000)) {
            *whyNot = QStringLiteral("nginx does not start: ") + nginx_.errorString();
            return false;
        }
        const QDeadlineTimer deadline(5000);
        // Ends when nginx accepts, exits or uses up its five seconds. No event loop runs here, so
        // the short wait inside is also what lets state() notice an exit.
        while (nginx_.state() == QProcess::Running && !deadline.hasExpired()) {
            if (accepts(port_)) {
                return true;
            }
            nginx_.waitForFinished(10);  // returns early only when nginx has ended
        }
        // Ends an nginx that ran but never accepted, so that its logs are complete and nginx_ can
        // be started again; one that has already exited is not affected.
        nginx_.kill();
        nginx_.waitForFinished(5000);
        QFile log(dir_.filePath(QStringLiteral("error.log")));
        QFile err(dir_.filePath(QStringLiteral("stderr.log")));
        const QString why =
            QString::fromLocal8Bit((log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray()) +
                                   (err.open(QIODevice::ReadOnly) ? err.readAll() : QByteArray()));
        *whyNot = QStringLiteral("nginx did not start: ") + why;
        if (!why.contains(QStringLiteral("Address already in use"))) {
            return false;
        }
    }
    // Five ports in a row were taken; whyNot holds the last attempt's log.
    return false;
}

// The port is known only after a successful start(); before any launch it is 0.
QString TestNginx::baseUrl() const {
    return QStringLiteral("https://127.0.0.1:%1/").arg(port_);
}

QString TestNginx::caFile() const {
    return dir_.filePath(QStringLiteral("ca.pem"));
}

QString TestNginx::otherCaFile() const {
    return dir_.filePath(QStringLiteral("other-ca.pem"));
}

// Reads the whole log afresh on each pass, so the result covers the requests since nginx started.
// At the deadline it returns what there is, which may be fewer than atLeast; with 0 the first pass
// returns, even when there is no log yet.
std::vector<TestNginx::Logged> TestNginx::accessLog(std::size_t atLeast) const {
    const QDeadlineTimer deadline(5000);
    for (;;) {
        std::vector<Logged> lines;
        QFile file(dir_.filePath(QStringLiteral("access.log")));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                const QList<QByteArray> fields = line.split(' ');
                // A line such as "7 HTTP/2.0 200 /files.xml" gives four fields; the empty piece
                // after the last newline gives one and is dropped.
                if (fields.size() == 4) {
                    lines.push_back({QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]),
                                     fields[2].toInt(), QString::fromLatin1(fields[3])});
                }
            }
        }
        if (lines.size() >= atLeast || deadline.hasExpired()) {
            return lines;
        }
        QThread::msleep(10);  // nginx writes its line after the answer; nothing to wait on but the file
    }
}

}  // namespace korvalen::test
