// The one set-up of a libcurl easy handle that every request of the launcher goes through, so
// that the single-request client and the concurrent transfers cannot drift apart on what a
// request may do. Internal to the platform layer (it needs libcurl's header).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/HttpRetry.h"

namespace korvalen {

// The fixed User-Agent, redirects never followed, http and https only, TLS verified (against
// caFile alone when it is set), proxies from the environment unless switched off, the connect
// time-out and the minimum useful rate. errorBuffer holds CURL_ERROR_SIZE bytes and must live
// as long as the handle. Callbacks and the URL are the caller's.
void setUpEasyHandle(CURL* curl, const HttpSettings& settings, char* errorBuffer);

// The first of candidates that is a readable regular file; empty when none is. The launcher ships
// with the libcurl of the machine it was built on, whose CA bundle path is that distribution's; on
// a player's distribution the system's bundle may lie elsewhere.
std::string firstCaBundle(const std::vector<std::string>& candidates);

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlListDeleter>;

// Asks for the bytes from resume.resumeFrom on (Range, with If-Range: the validator), or for the
// whole body when resumeFrom is 0. headers keeps what the request needs until it has ended.
void requestRange(CURL* curl, const HttpResume& resume, CurlHeaders& headers);

// Reads a 2xx answer's head into answer. Empty when it may be used; otherwise why not: a 206 that
// does not carry the bytes asked for.
std::string readAnswer(CURL* curl, const HttpResume& resume, HttpAnswer& answer);

// The Retry-After of the answer, in seconds; 0 when it named none.
qint64 retryAfterSeconds(CURL* curl);

}  // namespace korvalen
