/*
 * Keeps the environment in writable static arrays, since the char* const* that execve takes cannot
 * point at literals.
 */
#include "platform/linux/child_env.h"

namespace veltvpn::platform::child_env {
namespace {

char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
char kLocale[] = "LC_ALL=C";
char* const kFixed[] = {kPath, kLocale, nullptr};

}  // namespace

char* const* Fixed() { return kFixed; }

}  // namespace veltvpn::platform::child_env
