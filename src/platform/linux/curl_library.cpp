/*
 * Opens libcurl at run time and fills one process-wide table of its entry points. The outcome is
 * all or nothing, and it is settled by the first call: a failed load is remembered, so later calls
 * get nullptr without another attempt.
 */
#include "platform/linux/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace veltvpn::platform {
namespace {

// The runtime name of the library the build was made against; the package
// depends on it.
constexpr const char* kCurlSoname = "libcurl.so.4";

// Fn is deduced from the table's field, so each symbol takes the exact type declared in curl's
// header.
template <class Fn>
bool Resolve(void* library, const char* name, Fn& out) {
  void* const symbol = dlsym(library, name);
  // POSIX guarantees a symbol's address converts to a function pointer.
  out = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

// Stops at the first missing symbol, which leaves the fields after it null.
bool ResolveAll(void* library, CurlLibrary& out) {
  return Resolve(library, "curl_global_init", out.globalInit) &&
         Resolve(library, "curl_easy_init", out.easyInit) &&
         Resolve(library, "curl_easy_setopt", out.easySetopt) &&
         Resolve(library, "curl_easy_perform", out.easyPerform) &&
         Resolve(library, "curl_easy_getinfo", out.easyGetinfo) &&
         Resolve(library, "curl_easy_cleanup", out.easyCleanup) &&
         Resolve(library, "curl_share_init", out.shareInit) &&
         Resolve(library, "curl_share_setopt", out.shareSetopt) &&
         Resolve(library, "curl_share_cleanup", out.shareCleanup) &&
         Resolve(library, "curl_slist_append", out.slistAppend) &&
         Resolve(library, "curl_slist_free_all", out.slistFreeAll) &&
         Resolve(library, "curl_free", out.free) && Resolve(library, "curl_url", out.url) &&
         Resolve(library, "curl_url_cleanup", out.urlCleanup) &&
         Resolve(library, "curl_url_get", out.urlGet) &&
         Resolve(library, "curl_url_set", out.urlSet);
}

}  // namespace

const CurlLibrary* LoadCurlLibrary() {
  static std::once_flag once;
  static CurlLibrary library;
  static bool loaded = false;
  // Concurrent first callers wait here until the load ends, so the plain reads of loaded and
  // library afterwards need no lock.
  std::call_once(once, [] {
    void* const handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      return;
    }
    loaded = ResolveAll(handle, library);
    if (!loaded) {
      // Clears the pointers resolved before the missing one, so no half-filled table remains.
      library = CurlLibrary{};
    }
  });
  return loaded ? &library : nullptr;
}

}  // namespace veltvpn::platform
