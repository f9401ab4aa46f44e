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

#include "base/text.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.push_back(veltvpn::Utf8ToWide(argv[i]));
  }
  return veltvpn::wmain(args);
}

#endif
