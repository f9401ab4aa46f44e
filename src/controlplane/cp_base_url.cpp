/*
 * Holds the control-plane base URL that threads share, and does the text work of normalising it
 * and appending endpoint paths. The shared value starts from the build constant; the override
 * pointer affects DefaultCpBaseUrl alone.
 */
#include "controlplane/cp_base_url.h"

#include <atomic>
#include <utility>

#include "config/build_constants.h"
#include "controlplane/https_base_url.h"

namespace veltvpn {

namespace {

std::atomic<const std::u16string*> gDefaultCpBaseUrlOverride{nullptr};

}  // namespace

std::u16string DefaultCpBaseUrl() {
  const std::u16string* override = gDefaultCpBaseUrlOverride.load(std::memory_order_acquire);
  return override != nullptr ? *override : std::u16string(config::kDefaultCpBaseUrl);
}

ScopedDefaultCpBaseUrlForTesting::ScopedDefaultCpBaseUrlForTesting(std::u16string url)
    : previous_(nullptr), url_(std::move(url)) {
  previous_ = gDefaultCpBaseUrlOverride.exchange(&url_, std::memory_order_acq_rel);
}

ScopedDefaultCpBaseUrlForTesting::~ScopedDefaultCpBaseUrlForTesting() {
  // Puts back the pointer found at construction, so nested overrides must end in reverse order.
  gDefaultCpBaseUrlOverride.store(previous_, std::memory_order_release);
}

SharedCpBaseUrl::SharedCpBaseUrl(std::u16string initial) : url_(std::move(initial)) {}

std::u16string SharedCpBaseUrl::Get() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

void SharedCpBaseUrl::Set(std::u16string url) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The old text moves into the parameter, which is destroyed after the lock is released.
  url_.swap(url);
}

SharedCpBaseUrl gCpBaseUrl{config::kDefaultCpBaseUrl};

std::u16string GetCpBaseUrl() { return gCpBaseUrl.Get(); }

void SetCpBaseUrl(std::u16string url) { gCpBaseUrl.Set(std::move(url)); }

bool NormalizeCpBaseUrl(const std::u16string& url, std::u16string& normalForm) {
  // Cleared before parsing, so a failure leaves it empty; it must therefore not be the same string
  // as url.
  normalForm.clear();
  HttpsBaseUrl parsed;
  if (!ParseHttpsBaseUrl(url, parsed)) {
    return false;
  }
  normalForm = u"https://" + parsed.host;
  if (parsed.port != 443) {
    const std::string digits = std::to_string(parsed.port);
    normalForm += u':';
    normalForm.append(digits.begin(), digits.end());
  }
  return true;
}

std::u16string CpEndpointUrl(const std::u16string& baseUrl, const std::u16string& path) {
  std::u16string url = baseUrl;
  if (!url.empty() && url.back() == u'/') {
    url.pop_back();
  }
  return url + path;
}

}  // namespace veltvpn
