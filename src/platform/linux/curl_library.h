#pragma once

#include <curl/curl.h>

namespace veltvpn::platform {

// libcurl's entry points, resolved on the first request. The library and the
// thirty libraries it pulls in (TLS, Kerberos, LDAP, SSH) cost about 5 MB of
// resident pages, which a service that has not yet talked to the control plane
// does not map.
struct CurlLibrary {
  decltype(&::curl_global_init) globalInit = nullptr;
  decltype(&::curl_easy_init) easyInit = nullptr;
  decltype(&::curl_easy_setopt) easySetopt = nullptr;
  decltype(&::curl_easy_perform) easyPerform = nullptr;
  decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&::curl_share_init) shareInit = nullptr;
  decltype(&::curl_share_setopt) shareSetopt = nullptr;
  decltype(&::curl_share_cleanup) shareCleanup = nullptr;
  decltype(&::curl_slist_append) slistAppend = nullptr;
  decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) urlCleanup = nullptr;
  decltype(&::curl_url_get) urlGet = nullptr;
  decltype(&::curl_url_set) urlSet = nullptr;
};

// The library loaded once for the process (it is never unloaded: it and its TLS
// library keep process-wide state). nullptr when it or one of its entry points
// is missing.
const CurlLibrary* LoadCurlLibrary();

}  // namespace veltvpn::platform
