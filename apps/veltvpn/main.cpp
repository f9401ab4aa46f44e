// The daemon: the service host's entry, with the command line as UTF-16.
#include <string>
#include <vector>

#include "service/service_host.h"

#ifdef _WIN32

// The UTF-16 entry point (linked with -municode); declared for the warnings.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  }
  return veltvpn::wmain(args);
}

#else

#include <malloc.h>

#include "base/text.h"

// Every short-lived client thread of the control socket would otherwise get a
// malloc arena of its own (up to eight per core), each keeping its pages: the
// resident size then grows with the number of threads ever run, not with the work.
constexpr int kMallocArenas = 2;
// Fixed, so one large answer or listing does not raise them for the process's
// life: with the library's sliding thresholds an arena keeps megabytes of free
// top that no trim gives back, and large blocks stay in the heap to fragment it.
constexpr int kMallocMmapThresholdBytes = 256 * 1024;
constexpr int kMallocTrimThresholdBytes = 512 * 1024;

int main(int argc, char** argv) {
  (void)mallopt(M_ARENA_MAX, kMallocArenas);
  (void)mallopt(M_MMAP_THRESHOLD, kMallocMmapThresholdBytes);
  (void)mallopt(M_TRIM_THRESHOLD, kMallocTrimThresholdBytes);
  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(veltvpn::Utf8ToWide(argv[i]));
  }
  return veltvpn::wmain(args);
}

#endif
