#include "platform/win32/replace_file_win32.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace veltvpn::platform {
namespace {

// From the Windows 10 SDK; the mingw headers hide them below NTDDI_WIN10_RS1.
constexpr int kFileRenameInfoEx = 22;
constexpr DWORD kRenameReplaceIfExists = 0x00000001;
constexpr DWORD kRenamePosixSemantics = 0x00000002;

// FILE_RENAME_INFO with its Flags member; the same layout as the SDK's.
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;  // bytes, no terminator
  WCHAR fileName[1];
};
static_assert(offsetof(RenameInfoEx, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, fileName) == offsetof(FILE_RENAME_INFO, FileName));

// A reader's poll takes milliseconds; 20 tries 25 ms apart outlast it without
// holding up a writer long when the target is locked for good.
constexpr int kMoveAttempts = 20;
constexpr std::uint32_t kMoveRetryDelayMs = 25;

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
    }
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// True when `from` now stands at `to`; `flushed` then says whether flushing the
// handle the rename was made through made it durable, as MOVEFILE_WRITE_THROUGH
// does for a move.
bool PosixRename(const std::u16string& from, const std::u16string& to, bool& flushed) {
  flushed = false;
  const FileHandle file(CreateFileW(W(from), DELETE | GENERIC_WRITE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return false;
  }
  const std::size_t nameBytes = to.size() * sizeof(wchar_t);
  if (nameBytes > MAXDWORD - sizeof(RenameInfoEx)) {
    return false;
  }
  // Whole RenameInfoEx units keep the buffer aligned for its HANDLE member.
  std::vector<RenameInfoEx> buffer(1 +
                                   (nameBytes + sizeof(RenameInfoEx) - 1) / sizeof(RenameInfoEx));
  RenameInfoEx& info = buffer.front();
  info.flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info.rootDirectory = nullptr;
  info.fileNameLength = static_cast<DWORD>(nameBytes);
  std::char_traits<wchar_t>::copy(info.fileName, W(to), to.size());
  const auto size = static_cast<DWORD>(offsetof(RenameInfoEx, fileName) + nameBytes);
  if (SetFileInformationByHandle(file.get(),
                                 static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileRenameInfoEx), &info,
                                 size) == FALSE) {
    return false;
  }
  flushed = FlushFileBuffers(file.get()) != FALSE;
  return true;
}

bool IsSharingOrAccessError(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

}  // namespace

bool ReplaceFileWholly(const std::u16string& from, const std::u16string& to) {
  bool flushed = false;
  if (PosixRename(from, to, flushed)) {
    // Done either way: there is nothing left to move.
    return flushed;
  }
  // Older systems and file systems without POSIX semantics: the classic move,
  // which a reader holding the target open makes fail for a moment.
  for (int attempt = 1;; ++attempt) {
    if (MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE) {
      return true;
    }
    if (attempt == kMoveAttempts || !IsSharingOrAccessError(GetLastError())) {
      return false;
    }
    Clock().SleepMs(kMoveRetryDelayMs);
  }
}

}  // namespace veltvpn::platform
