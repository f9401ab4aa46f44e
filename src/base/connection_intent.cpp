/*
 * Keeps two small files under the data root: one holds the last recorded wish, the other marks a
 * clean stop. Both are written through the same root check and atomic replace, and the decision at
 * start reads them back.
 */
#include "base/connection_intent.h"

#include <string>

#include "base/atomic_file.h"
#include "base/file_helpers.h"
#include "config/paths.h"
#include "platform/fs.h"

namespace veltvpn {

namespace {

constexpr char kWanted[] = "connected\n";
constexpr char kNotWanted[] = "disconnected\n";

std::u16string IntentFile() {
  return config::JoinPath(config::ActivePaths().dataRoot, u"connection_intent.txt");
}

std::u16string CleanStopFile() {
  return config::JoinPath(config::ActivePaths().dataRoot, u"clean_stop.txt");
}

// The data root is created root-only (and checked for planted links) before
// anything is written into it.
bool WriteRootOnly(const std::u16string& path, const std::string& bytes) {
  return EnsureDataDir(config::ActivePaths().dataRoot) && AtomicWriteFile(path, bytes);
}

}  // namespace

bool RecordConnectionWanted(bool wanted) {
  return WriteRootOnly(IntentFile(), wanted ? kWanted : kNotWanted);
}

bool RecordCleanStop() { return WriteRootOnly(CleanStopFile(), "clean stop\n"); }

bool TakeResumeDecision() {
  platform::FileSystemPort& fs = platform::FileSystem();
  std::string marker;
  // Only the marker's presence counts; its text is read and ignored.
  const bool cleanStop = ReadFileBytes(CleanStopFile(), marker);
  if (cleanStop) {
    (void)fs.DeleteFile(CleanStopFile());
  }
  std::string intent;
  // The whole content must match, newline included, so a missing, empty or altered file means no
  // resume.
  return !cleanStop && ReadFileBytes(IntentFile(), intent) && intent == kWanted;
}

}  // namespace veltvpn
