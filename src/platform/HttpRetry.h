// What it takes to try a request again: which failures pass and which are the server's last word,
// how long to wait before the next attempt, and how the next attempt continues a body from the
// bytes already received instead of from its start.
//
// Passing failures: a refused or reset connection, a body cut short, a time-out, and the answers
// 408, 429, 500, 502, 503 and 504. Every other status, a redirect and a target that cannot be
// written are final: another attempt would meet the same answer, or the same full disk.
//
// Thread contract: plain values and free functions; any thread.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <chrono>

namespace korvalen {

// What a failed request came to.
struct HttpFailure {
    int curlCode = 0;              // the transfer's CURLcode; 0 when it ended with its answer
    long status = 0;               // the answer's status; 0 when none came
    bool bodyArrived = false;      // a byte of a 2xx body had arrived
    qint64 retryAfterSeconds = 0;  // the answer's Retry-After; 0 when it named none
    bool targetFailed = false;     // the target refused a write (a full disk): not the server's doing
    bool rangeRefused = false;     // 416 to a request for the rest of a body
};

// Worth another attempt.
bool isTransient(const HttpFailure& failure);
// A passing failure of the kind a server gives when it has more transfers than it will carry: 429 or
// 503, or a connection refused or reset before any of its body came.
bool isRefusal(const HttpFailure& failure);
// The pause before retry number `retry` (1 for the first): 1, 2, 4... seconds, or the answer's
// Retry-After when that is longer, honoured up to 30 seconds; none before the first retry of a
// body that was cut after some of it had come (the link failed, not the server). `second` is how
// long a second of these rules lasts (tests shorten it).
std::chrono::milliseconds retryPause(int retry, const HttpFailure& failure, std::chrono::milliseconds second);

// A request for the rest of a body: the bytes from resumeFrom on, when the bytes before it came
// with validator (a strong ETag or a Last-Modified date) and the resource still has it. A server
// whose resource changed, or that does not offer ranges, answers with the whole body instead.
struct HttpResume {
    qint64 resumeFrom = 0;  // 0: the whole body
    QByteArray validator;   // sent as If-Range; never empty when resumeFrom > 0
};

// What a 2xx answer says about its body, known before its first byte is delivered.
struct HttpAnswer {
    long status = 0;
    // Where the body begins in the whole resource: resumeFrom for a 206, 0 for a 200. A target that
    // holds bytes of an earlier answer must drop them when this is 0.
    qint64 bodyStart = 0;
    qint64 length = -1;  // the body's announced length; -1 when none was announced
    qint64 total = -1;   // the whole resource's length; -1 when unknown
    // What a later request may resume with: a strong ETag, else the Last-Modified date; empty when
    // the answer gave neither or offers no ranges.
    QByteArray validator;
};

}  // namespace korvalen
