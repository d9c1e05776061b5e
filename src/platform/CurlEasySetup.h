// The one set-up of a libcurl easy handle that every request of the launcher goes through, so
// that the single-request client and the concurrent transfers cannot drift apart on what a
// request may do. Internal to the platform layer (it needs libcurl's header).
#pragma once

#include <curl/curl.h>

#include "platform/HttpClient.h"

namespace korvalen {

// The fixed User-Agent, redirects never followed, http and https only, TLS verified (against
// caFile alone when it is set), proxies from the environment unless switched off, the connect
// time-out and the minimum useful rate. errorBuffer holds CURL_ERROR_SIZE bytes and must live
// as long as the handle. Callbacks and the URL are the caller's.
void setUpEasyHandle(CURL* curl, const HttpSettings& settings, char* errorBuffer);

}  // namespace korvalen
