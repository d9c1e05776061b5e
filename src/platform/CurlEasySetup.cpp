/*
 * Prepares libcurl easy handles for HTTP downloads that can be resumed, and interprets what the
 * server answered. General options and the range request are set before a transfer; the answer is
 * read from the same handle afterwards, with the same resume data. The validator taken from one
 * answer is what a later range request sends back, so that a partial file is continued only if the
 * server still has the same content. Certificate bundles are looked up on disk when the settings
 * name none.
 */
#include "CurlEasySetup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace korvalen {

namespace {

// The player's own choice (as OpenSSL's tools honour it), then the bundle this libcurl was built
// to use, then where the common distributions keep theirs. Empty when the build's own is there,
// so that its CA folder stays in use as well.
std::string systemCaBundle() {
    std::vector<std::string> candidates;
    if (const char* own = std::getenv("SSL_CERT_FILE"); own != nullptr && *own != '\0') {
        candidates.emplace_back(own);
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string built = info->cainfo != nullptr ? info->cainfo : "";
    if (!built.empty()) {
        candidates.push_back(built);
    }
    for (const char* known : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
                              "/etc/ssl/cert.pem"}) {
        candidates.emplace_back(known);
    }
    std::string found = firstCaBundle(candidates);
    // The result is also empty when no candidate is readable; setUpEasyHandle then leaves
    // libcurl's own CA settings alone.
    return found == built ? std::string() : found;
}

// Request -1 selects the last request made on the handle, and CURLH_HEADER leaves out trailers and
// interim responses. The view points into memory owned by the handle, so readAnswer copies what it
// keeps.
std::optional<std::string_view> header(CURL* curl, const char* name) {
    curl_header* found = nullptr;
    if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || found == nullptr ||
        found->value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(found->value);
}

// The whole text must be one non-negative number: "12x", an empty text, "-5" and a value too large
// for 64 bits all fail.
bool parseNumber(std::string_view text, qint64& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= 0;
}

// "bytes FIRST-LAST/TOTAL", TOTAL perhaps "*".
bool parseContentRange(std::string_view text, qint64& first, qint64& last, qint64& total) {
    constexpr std::string_view unit = "bytes ";
    if (text.substr(0, unit.size()) != unit) {
        return false;
    }
    text.remove_prefix(unit.size());
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
        return false;
    }
    const std::string_view whole = text.substr(slash + 1);
    total = -1;
    return parseNumber(text.substr(0, dash), first) &&
           parseNumber(text.substr(dash + 1, slash - dash - 1), last) && last >= first &&
           (whole == "*" || parseNumber(whole, total));
}

}  // namespace

// Order is preference. stat follows symbolic links, so a link to a readable regular file
// qualifies, while a folder is passed over.
std::string firstCaBundle(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0) {
            return path;
        }
    }
    return {};
}

void setUpEasyHandle(CURL* curl, const HttpSettings& settings, char* errorBuffer) {
    // Keeps libcurl from using signals for its timeouts, which would be a hazard in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl keeps this pointer and does not copy the buffer, so it must hold CURL_ERROR_SIZE
    // bytes and outlive its use by the handle.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.userAgent.constData());
    // A redirect is not followed here; its 3xx status comes back through readAnswer.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 is offered over TLS only; plain http stays at HTTP/1.1.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connectTimeout.count() * 1000));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedLimitBytesPerSecond);
    // libcurl counts the window in whole seconds.
    const auto window = std::chrono::ceil<std::chrono::seconds>(settings.lowSpeedTime);
    // A window of 1500 ms is rounded up to 2 seconds. The minimum of 1 matters because 0 would
    // switch the low-speed check off.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<qint64>(1, window.count())));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, settings.verifyTls ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, settings.verifyTls ? 2L : 0L);
    if (!settings.caFile.isEmpty()) {
        // The build's default CA folder would still be consulted beside the file; a test CA (or
        // an operator's own) is meant to be the only trust.
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    } else {
        // The search runs once per process, on first use, so a later change to SSL_CERT_FILE or to
        // the bundles has no effect.
        static const std::string systemCa = systemCaBundle();
        if (!systemCa.empty()) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, systemCa.c_str());
        }
    }
    if (!settings.proxyFromEnvironment) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large receive buffers cut the number of write callbacks on a fast link.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
}

// libcurl does not copy a header list, so the caller's headers object owns it and must live until
// the transfer is over. Resuming at 1000 sends the range "1000-" together with If-Range, and a
// server whose file has changed then answers with the whole file.
void requestRange(CURL* curl, const HttpResume& resume, CurlHeaders& headers) {
    CurlHeaders list;
    // A validator is a header's value: a line break in one would end the header.
    const bool plain = std::none_of(resume.validator.begin(), resume.validator.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (resume.resumeFrom > 0 && !resume.validator.isEmpty() && plain) {
        const std::string range = std::to_string(resume.resumeFrom) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());  // libcurl keeps a copy
        const std::string ifRange = "If-Range: " + resume.validator.toStdString();
        list.reset(curl_slist_append(nullptr, ifRange.c_str()));
    } else {
        // A reused handle would otherwise keep the range of its previous request.
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    }
    // The handle lets go of the old list before it is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
    headers = std::move(list);
}

// Returns an empty string when the answer is usable, otherwise the reason it is not. After such an
// error, status and length are filled in but the validator is not.
std::string readAnswer(CURL* curl, const HttpResume& resume, HttpAnswer& answer) {
    answer = HttpAnswer{};
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    answer.length = length >= 0 ? static_cast<qint64>(length) : -1;
    // Holds for a whole-file answer; a 206 replaces it below, since its length covers only the
    // part sent.
    answer.total = answer.length;

    if (answer.status == 206) {
        qint64 first = 0;
        qint64 last = 0;
        qint64 total = -1;
        const auto range = header(curl, "Content-Range");
        if (!range || !parseContentRange(*range, first, last, total)) {
            return "the server sent a part of the file without saying which";
        }
        // Bytes from another offset would not line up with those already held, so the answer is
        // refused.
        if (first != resume.resumeFrom) {
            return "the server sent the bytes from " + std::to_string(first) + ", not from " +
                   std::to_string(resume.resumeFrom);
        }
        answer.bodyStart = first;
        answer.total = total;
        if (answer.length < 0) {
            // Both ends are inclusive: 100-199 is 199 - 100 + 1 = 100 bytes.
            answer.length = last - first + 1;
        }
    }
    // A weak ETag may not be used with If-Range; the date may.
    const bool ranges = answer.status == 206 ||
                        header(curl, "Accept-Ranges").value_or("").find("bytes") != std::string_view::npos;
    const auto etag = header(curl, "ETag");
    const auto modified = header(curl, "Last-Modified");
    // A validator is kept only if the server has shown that it serves ranges. A strong ETag comes
    // first, and with a weak or absent one the date is used.
    if (ranges && etag && !etag->empty() && etag->substr(0, 2) != "W/") {
        answer.validator = QByteArray(etag->data(), qsizetype(etag->size()));
    } else if (ranges && modified && !modified->empty()) {
        answer.validator = QByteArray(modified->data(), qsizetype(modified->size()));
    }
    return {};
}

// libcurl turns a Retry-After date into seconds itself. 0 stands for a missing header as well as
// for a failed query.
qint64 retryAfterSeconds(CURL* curl) {
    curl_off_t seconds = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &seconds) != CURLE_OK || seconds < 0) {
        return 0;
    }
    return static_cast<qint64>(seconds);
}

}  // namespace korvalen
