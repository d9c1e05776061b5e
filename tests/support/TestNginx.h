// nginx (Debian's) on a loopback port, serving a folder over HTTPS with HTTP/2, with a
// certificate for 127.0.0.1 and localhost signed by a CA that openssl makes for the test (or one
// of the certificates a client must refuse). Each
// request is logged with the serial number of the connection it came on, so that a test can
// tell how many connections carried its requests.
//
// Thread contract: one thread starts, reads and ends it.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <vector>

namespace korvalen::test {

class TestNginx {
public:
    struct Logged {
        QString connection;  // nginx's serial number of the connection
        QString protocol;    // "HTTP/2.0", "HTTP/1.1"
        int status = 0;
        QString path;
    };

    // The certificate nginx presents. Only Trusted is one a client that trusts caFile() accepts.
    enum class Certificate {
        Trusted,     // for 127.0.0.1 and localhost, signed by caFile()
        OtherName,   // signed by caFile(), but for another name only
        Expired,     // for 127.0.0.1, signed by caFile(), valid only on 1 January 2020
        SelfSigned,  // for 127.0.0.1, signed by its own key
    };

    TestNginx() = default;
    ~TestNginx();
    TestNginx(const TestNginx&) = delete;
    TestNginx& operator=(const TestNginx&) = delete;

    // Makes the certificates and starts nginx on root. False, with the reason in whyNot, when
    // openssl or nginx is missing or nginx does not start.
    bool start(const QString& root, QString* whyNot, Certificate certificate = Certificate::Trusted);

    // "https://127.0.0.1:PORT/" with the trailing slash, as a base address.
    QString baseUrl() const;
    QString caFile() const;       // the CA that signed the server's certificate (PEM)
    QString otherCaFile() const;  // a CA that signed nothing here
    // The requests logged so far, waiting (a few seconds at most) until there are atLeast: nginx
    // writes a line only after the answer has gone out, so a client can be ahead of the log.
    std::vector<Logged> accessLog(std::size_t atLeast = 0) const;

private:
    bool makeCertificates(Certificate certificate, QString* whyNot);
    bool launch(const QString& root, QString* whyNot);

    QTemporaryDir dir_;
    QProcess nginx_;
    int port_ = 0;
};

}  // namespace korvalen::test
