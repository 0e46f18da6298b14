#pragma once
// libcurl, loaded when the first HTTP(S) push needs it: a command that pushes nowhere over
// HTTP never pays for loading the HTTP stack (libcurl and its two dozen libraries).
#include <curl/curl.h>

namespace tolvo::git::push {

/// The libcurl functions the HTTP transport calls.
struct CurlLib {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
};

/// libcurl, loaded and initialised on the first call (once per process). Throws Error
/// "pushing over HTTP needs libcurl (libcurl.so.4), which cannot be loaded: {cause} — install
/// the Debian package libcurl4" when it is missing or lacks a function; the next call tries
/// again.
const CurlLib& curl_lib();

/// The load behind `curl_lib`, from the library named `soname`; throws its message.
CurlLib load_curl(const char* soname);

}  // namespace tolvo::git::push
