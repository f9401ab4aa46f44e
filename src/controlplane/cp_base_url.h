#pragma once

#include <mutex>
#include <string>

namespace veltvpn {

// The control-plane origin of this build ("https://" and a host, no port, no path).
std::u16string DefaultCpBaseUrl();

// Points DefaultCpBaseUrl at another origin for the life of the object (tests
// against a local control plane only; the service has no run-time setting).
class ScopedDefaultCpBaseUrlForTesting {
 public:
  explicit ScopedDefaultCpBaseUrlForTesting(std::u16string url);
  ~ScopedDefaultCpBaseUrlForTesting();
  ScopedDefaultCpBaseUrlForTesting(const ScopedDefaultCpBaseUrlForTesting&) = delete;
  ScopedDefaultCpBaseUrlForTesting& operator=(const ScopedDefaultCpBaseUrlForTesting&) = delete;

 private:
  const std::u16string* previous_;
  std::u16string url_;
};

// A text shared between threads: readers always get a whole copy of the old or
// the new value, never a torn one.
class SharedCpBaseUrl {
 public:
  explicit SharedCpBaseUrl(std::u16string initial);
  SharedCpBaseUrl(const SharedCpBaseUrl&) = delete;
  SharedCpBaseUrl& operator=(const SharedCpBaseUrl&) = delete;

  std::u16string Get() const;
  void Set(std::u16string url);

 private:
  mutable std::mutex mutex_;
  std::u16string url_;
};

// The base URL of sign-in and the account calls; DefaultCpBaseUrl at start,
// rewritten in normal form by the bootstrap once the host has resolved.
extern SharedCpBaseUrl gCpBaseUrl;

std::u16string GetCpBaseUrl();
void SetCpBaseUrl(std::u16string url);

// "https://" + host, and ":" + port only when the port is not 443. False when
// the URL is not an https base URL.
bool NormalizeCpBaseUrl(const std::u16string& url, std::u16string& normalForm);

// The base URL with one trailing "/" removed, if present, followed by the path.
std::u16string CpEndpointUrl(const std::u16string& baseUrl, const std::u16string& path);

}  // namespace veltvpn
