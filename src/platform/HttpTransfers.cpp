#include "HttpTransfers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "CurlEasySetup.h"

namespace korvalen {

namespace {

using Clock = std::chrono::steady_clock;

// The stop check is looked at no later than this after it turns true.
constexpr int kPollMilliseconds = 100;
// Transfers on new connections that have no answer yet. Opening every connection at once
// overflows the listen queue of a small server (a queue of 5 is common, and a connection counts
// there until the server has taken it, not only until it is made), and each connection it drops
// waits a second or more for its retry: against a server that closes every connection after its
// answer, a burst of connections costs seconds per file instead of a round trip. Transfers on a
// connection that has answered before (kept alive, or carrying HTTP/2 streams) are not held back.
constexpr int kConnectingAtOnce = 2;
// Connections that have answered, known by their local port; the oldest are forgotten.
constexpr std::size_t kAnsweredConnections = 64;
// A redirect's or an error's body is read aside only this far: a hostile server could send one
// without end, and nothing in it is used.
constexpr qint64 kDroppedBodyLimit = 64 * 1024;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

HttpTransfers::Outcome ended(HttpTransfers::Id id, HttpTransfers::Result result, const QByteArray& url,
                             const std::string& why) {
    HttpTransfers::Outcome outcome;
    outcome.id = id;
    outcome.result = result;
    outcome.error = "GET " + url.toStdString() + ": " + why;
    return outcome;
}

bool isRedirect(long status) {
    return status >= 300 && status < 400 && status != 304;
}

}  // namespace

struct HttpTransfers::Transfer {
    // Spelled out: clang does not yet make an aggregate from make_unique's parentheses.
    Transfer(HttpTransfers& owner, Id number, Request what)
        : engine(owner), id(number), request(std::move(what)) {}

    HttpTransfers& engine;
    Id id;
    Request request;
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::array<char, CURL_ERROR_SIZE + 1> errorBuffer{};
    bool decided = false;  // whether the status has been looked at for this answer
    bool keepBody = false;
    bool cancelled = false;
    bool droppedBodyCut = false;
    bool connecting = false;  // started, and no answer on a connection known to answer yet
    int localPort = 0;        // of its connection, once it has one
    qint64 announced = 0;
    qint64 count = 0;
    qint64 dropped = 0;
    qint64 reported = -1;
    Clock::time_point lastReport{};
    std::string failure;  // why we broke it off ourselves
    std::exception_ptr exception;

    void decide() {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        decided = true;
        keepBody = status >= 200 && status < 300;
        if (!keepBody) {
            return;
        }
        curl_off_t length = -1;
        curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        announced = length > 0 ? static_cast<qint64>(length) : 0;
        if (request.bodyLimit >= 0 && announced > request.bodyLimit) {
            failure = "the server announces " + std::to_string(announced) +
                      " bytes, more than the limit of " + std::to_string(request.bodyLimit);
        }
    }

    void deliver(const char* data, qint64 size) {
        if (size == 0) {
            return;
        }
        if (request.target == nullptr) {
            request.sink(data, size);
        } else if (request.target->write(data, size) != size) {
            failure = "cannot write the response: " + request.target->errorString().toStdString();
        }
    }

    void report(bool last) {
        if (!keepBody || !request.progress || count == reported) {
            return;
        }
        const Clock::time_point now = Clock::now();
        if (last || reported < 0 || now - lastReport >= engine.settings_.workEventInterval) {
            lastReport = now;
            reported = count;
            request.progress(count, announced);
        }
    }

    // The write callback's work; returns false to break the transfer off.
    bool take(const char* data, qint64 size) {
        if (!decided) {
            decide();
            engine.answered(*this);
        }
        if (!failure.empty()) {
            return false;
        }
        if (!keepBody) {
            dropped += size;
            droppedBodyCut = dropped > kDroppedBodyLimit;
            return !droppedBodyCut;
        }
        const qint64 room = request.bodyLimit < 0 ? size : std::min(size, request.bodyLimit - count);
        deliver(data, room);
        if (!failure.empty()) {
            return false;
        }
        count += room;
        if (room < size) {
            failure = "the body is longer than the limit of " + std::to_string(request.bodyLimit) + " bytes";
            return false;
        }
        report(false);
        return true;
    }
};

void HttpTransfers::MultiDeleter::operator()(void* handle) const {
    curl_multi_cleanup(static_cast<CURLM*>(handle));
}

HttpTransfers::HttpTransfers(HttpSettings settings)
    : settings_(std::move(settings)), multi_(curl_multi_init()) {
    if (multi() == nullptr) {
        throw HttpError("cannot create the concurrent HTTP transfers");
    }
    CURLM* m = static_cast<CURLM*>(multi());
    const long connections = std::max(1, settings_.maxConnections);
    // Transfers share one HTTP/2 connection where the server offers it; otherwise curl opens further
    // connections, up to the limit, and keeps them for the next transfers.
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, connections);
}

HttpTransfers::~HttpTransfers() {
    for (auto& [id, transfer] : running_) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi()), transfer->easy.get());
    }
}

void HttpTransfers::wake() {
    curl_multi_wakeup(static_cast<CURLM*>(multi()));
}

HttpTransfers::Id HttpTransfers::submit(Request request) {
    if (request.target == nullptr && !request.sink) {
        throw std::invalid_argument("HttpTransfers::submit: a request needs a target or a sink");
    }
    const Id id = ++lastId_;
    queued_.push_back(std::make_unique<Transfer>(*this, id, std::move(request)));
    return id;
}

void HttpTransfers::cancel(Id id) {
    if (auto found = running_.find(id); found != running_.end()) {
        Transfer& transfer = *found->second;
        transfer.cancelled = true;  // the write callback refuses every further byte
        if (insideCurl_ == 0) {
            cancelRunning(transfer);
        }
        return;
    }
    const auto queued = std::find_if(queued_.begin(), queued_.end(),
                                     [id](const auto& transfer) { return transfer->id == id; });
    if (queued != queued_.end()) {
        done_.push_back(ended(id, Result::Cancelled, (*queued)->request.url, "cancelled"));
        queued_.erase(queued);
    }
}

void HttpTransfers::cancelAll() {
    std::vector<Id> ids;
    for (const auto& [id, transfer] : running_) {
        ids.push_back(id);
    }
    for (const auto& transfer : queued_) {
        ids.push_back(transfer->id);
    }
    for (const Id id : ids) {
        cancel(id);
    }
}

std::vector<HttpTransfers::Outcome> HttpTransfers::runUntilAnyDone() {
    if (inRun_ || insideCurl_ > 0) {
        throw std::logic_error("HttpTransfers::runUntilAnyDone called from inside a transfer");
    }
    inRun_ = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{inRun_};

    for (;;) {
        startQueued();
        if (!done_.empty() || running_.empty()) {
            break;
        }
        if (stop_ && stop_()) {
            cancelAll();
            continue;
        }
        performOnce();
        if (!done_.empty()) {
            startQueued();  // the freed slots fill before the caller looks at what finished
            break;
        }
        if (startQueued()) {
            continue;  // submitted from a callback: set it going before waiting on the network
        }
        const CURLMcode rc =
            curl_multi_poll(static_cast<CURLM*>(multi()), nullptr, 0, kPollMilliseconds, nullptr);
        if (rc != CURLM_OK) {
            throw HttpError(std::string("waiting for the transfers: ") + curl_multi_strerror(rc));
        }
    }
    return std::exchange(done_, {});
}

bool HttpTransfers::startQueued() {
    bool started = false;
    const std::size_t most = static_cast<std::size_t>(std::max(1, settings_.maxTransfers));
    while (!queued_.empty() && running_.size() < most && connecting_ < kConnectingAtOnce) {
        std::unique_ptr<Transfer> transfer = std::move(queued_.front());
        queued_.pop_front();
        transfer->easy.reset(curl_easy_init());
        CURL* easy = transfer->easy.get();
        if (easy == nullptr) {
            done_.push_back(
                ended(transfer->id, Result::Failed, transfer->request.url, "cannot create an HTTP request"));
            continue;
        }
        setUpEasyHandle(easy, settings_, transfer->errorBuffer.data());
        // Every transfer in flight holds a receive buffer of its own; a smaller one than the single
        // client's keeps their sum small.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024L);
        curl_easy_setopt(easy, CURLOPT_URL, transfer->request.url.constData());
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        // Waiting lets every request share one HTTP/2 connection instead of each opening its own
        // while the first is still being set up. Only TLS offers HTTP/2 here, and over plain
        // HTTP curl would hold the others back until the first transfer has ended.
        if (transfer->request.url.startsWith("https:")) {
            curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpTransfers::onWrite);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &HttpTransfers::onConnected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());
        const CURLMcode rc = curl_multi_add_handle(static_cast<CURLM*>(multi()), easy);
        if (rc != CURLM_OK) {
            done_.push_back(
                ended(transfer->id, Result::Failed, transfer->request.url, curl_multi_strerror(rc)));
            continue;
        }
        transfer->connecting = true;
        ++connecting_;
        const Id id = transfer->id;
        running_.emplace(id, std::move(transfer));
        started = true;
    }
    return started;
}

void HttpTransfers::performOnce() {
    CURLM* m = static_cast<CURLM*>(multi());
    int stillRunning = 0;
    ++insideCurl_;
    const CURLMcode rc = curl_multi_perform(m, &stillRunning);
    --insideCurl_;
    if (rc != CURLM_OK) {
        throw HttpError(std::string("running the transfers: ") + curl_multi_strerror(rc));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        const CURLcode code = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(*transfer, code);
    }
    // Cancelled from inside a callback, when the handle could not be taken out at once.
    std::vector<Transfer*> cancelled;
    for (auto& [id, transfer] : running_) {
        if (transfer->cancelled) {
            cancelled.push_back(transfer.get());
        }
    }
    for (Transfer* transfer : cancelled) {
        cancelRunning(*transfer);
    }
}

void HttpTransfers::finish(Transfer& transfer, int code) {
    const auto rc = static_cast<CURLcode>(code);
    CURL* easy = transfer.easy.get();
    Outcome outcome;
    outcome.id = transfer.id;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &outcome.newConnections);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &outcome.httpVersion);
    if (outcome.httpStatus != 0) {
        answered(transfer);  // also an answer without a body
    }
    const std::string where = "GET " + transfer.request.url.toStdString() + ": ";

    if (transfer.cancelled) {
        outcome.result = Result::Cancelled;
        outcome.error = where + "cancelled";
    } else if (transfer.failure.empty() &&
               (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && transfer.droppedBodyCut))) {
        if (isRedirect(outcome.httpStatus)) {
            outcome.result = Result::Redirect;
        } else if (outcome.httpStatus >= 200 && outcome.httpStatus < 300) {
            if (!transfer.decided) {
                transfer.decide();  // an empty body still reports its count once
            }
            try {
                // A cancel from this last report must not free the transfer under our feet: it
                // waits, as it does inside curl, and the whole body still counts.
                ++insideCurl_;
                struct Leave {
                    int& depth;
                    ~Leave() { --depth; }
                } leave{insideCurl_};
                transfer.report(true);
                outcome.result = Result::Body;
            } catch (...) {
                transfer.exception = std::current_exception();
                transfer.failure = describe(transfer.exception);
            }
        } else {
            outcome.error = where + "HTTP status " + std::to_string(outcome.httpStatus);
        }
    } else if (transfer.failure.empty()) {
        outcome.error = where + curl_easy_strerror(rc);
        if (transfer.errorBuffer[0] != '\0') {
            outcome.error += ": ";
            outcome.error += transfer.errorBuffer.data();
        }
    }
    if (!transfer.failure.empty() && !transfer.cancelled) {
        outcome.result = Result::Failed;
        outcome.error = where + transfer.failure;
        outcome.exception = transfer.exception;
    }
    outcome.bytes = transfer.count;
    remove(transfer);
    done_.push_back(std::move(outcome));
}

void HttpTransfers::cancelRunning(Transfer& transfer) {
    Outcome outcome = ended(transfer.id, Result::Cancelled, transfer.request.url, "cancelled");
    outcome.bytes = transfer.count;
    remove(transfer);
    done_.push_back(std::move(outcome));
}

void HttpTransfers::remove(Transfer& transfer) {
    if (transfer.connecting) {
        --connecting_;
    }
    curl_multi_remove_handle(static_cast<CURLM*>(multi()), transfer.easy.get());
    running_.erase(transfer.id);  // frees the transfer: nothing may touch it afterwards
}

int HttpTransfers::onConnected(void* opaque, char*, char*, int, int localPort) {
    auto& transfer = *static_cast<Transfer*>(opaque);
    transfer.localPort = localPort;
    HttpTransfers& engine = transfer.engine;
    if (std::find(engine.answeredPorts_.begin(), engine.answeredPorts_.end(), localPort) !=
        engine.answeredPorts_.end()) {
        engine.answered(transfer);
    }
    return CURL_PREREQFUNC_OK;
}

void HttpTransfers::answered(Transfer& transfer) {
    if (!transfer.connecting) {
        return;
    }
    transfer.connecting = false;
    --connecting_;
    if (transfer.localPort != 0 &&
        std::find(answeredPorts_.begin(), answeredPorts_.end(), transfer.localPort) == answeredPorts_.end()) {
        if (answeredPorts_.size() == kAnsweredConnections) {
            answeredPorts_.pop_front();
        }
        answeredPorts_.push_back(transfer.localPort);
    }
}

size_t HttpTransfers::onWrite(char* data, size_t size, size_t count, void* opaque) {
    auto& transfer = *static_cast<Transfer*>(opaque);
    const size_t bytes = size * count;
    if (transfer.cancelled) {
        return 0;
    }
    try {
        return transfer.take(data, static_cast<qint64>(bytes)) ? bytes : 0;
    } catch (...) {
        // Nothing may unwind through libcurl: the request fails, and its outcome carries the
        // exception for the caller to rethrow.
        transfer.exception = std::current_exception();
        transfer.failure = describe(transfer.exception);
        return 0;
    }
}

}  // namespace korvalen
