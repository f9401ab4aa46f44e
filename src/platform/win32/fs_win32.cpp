#include <windows.h>

// The port's method names collide with the ANSI/Unicode switch macros.
#undef CreateDirectory
#undef DeleteFile
#undef ReplaceFile

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace veltvpn::platform {
namespace {

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (h_ != INVALID_HANDLE_VALUE) {
      CloseHandle(h_);
      h_ = INVALID_HANDLE_VALUE;
    }
  }

 private:
  HANDLE h_;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) {
      FindClose(h_);
    }
  }
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Opened with FILE_FLAG_OPEN_REPARSE_POINT, a symbolic link or junction yields a handle
// to itself; such a handle (and a directory's) is refused, as the Linux backend refuses links.
bool IsPlainFileHandle(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(file, &info) != FALSE &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
}

// One ReadFile covers every file we keep; larger ones are read in 1 GiB pieces.
constexpr DWORD kMaxReadChunk = 0x40000000;

class Win32FileSystem final : public FileSystemPort {
 public:
  std::uint32_t CreateDirectory(const std::u16string& path) override {
    if (CreateDirectoryW(W(path), nullptr) != FALSE) {
      return kErrorSuccess;
    }
    return GetLastError();
  }

  bool Exists(const std::u16string& path) override {
    return GetFileAttributesW(W(path)) != INVALID_FILE_ATTRIBUTES;
  }

  bool IsPlainDirectory(const std::u16string& path) override {
    // The attributes are those of a junction or symbolic link itself, not its target.
    const DWORD attributes = GetFileAttributesW(W(path));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }

  bool ReadWholeFile(const std::u16string& path, std::uint64_t maxBytes,
                     std::string& out) override {
    out.clear();
    // Writers that append (the service log) keep their handle open: share writing.
    // Sharing deletion lets an atomic replacement of the file proceed while it is read.
    FileHandle file(CreateFileW(
        W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid() || !IsPlainFileHandle(file.get())) {
      return false;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) == FALSE || size.QuadPart < 0) {
      return false;
    }
    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    if (total > maxBytes || total > out.max_size()) {
      return false;
    }
    std::string bytes(static_cast<std::size_t>(total), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t left = bytes.size() - done;
      const DWORD want = left > kMaxReadChunk ? kMaxReadChunk : static_cast<DWORD>(left);
      DWORD got = 0;
      if (ReadFile(file.get(), bytes.data() + done, want, &got, nullptr) == FALSE || got != want) {
        return false;
      }
      done += got;
    }
    out = std::move(bytes);
    return true;
  }

  bool WriteWholeFile(const std::u16string& path, const std::string& bytes) override {
    if (bytes.size() > MAXDWORD) {
      return false;
    }
    // Opened without truncating, so a reparse point planted at the path is refused
    // before anything is cut; the bytes never reach a link's target.
    FileHandle file(CreateFileW(W(path), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid() || !IsPlainFileHandle(file.get()) || SetEndOfFile(file.get()) == FALSE) {
      return false;
    }
    const auto size = static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    const bool wrote =
        WriteFile(file.get(), bytes.data(), size, &written, nullptr) != FALSE && written == size;
    const bool flushed = FlushFileBuffers(file.get()) != FALSE;
    return wrote && flushed;
  }

  bool ReplaceFile(const std::u16string& from, const std::u16string& to) override {
    return MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
  }

  bool DeleteFile(const std::u16string& path) override { return DeleteFileW(W(path)) != FALSE; }

  bool ListDirectory(const std::u16string& path, std::vector<DirEntry>& out) override {
    out.clear();
    // A junction or link in place of the folder is not walked.
    if (!IsPlainDirectory(path)) {
      return false;
    }
    std::u16string pattern = path;
    if (!pattern.empty() && pattern.back() != u'\\' && pattern.back() != u'/') {
      pattern += u'\\';
    }
    pattern += u'*';
    WIN32_FIND_DATAW data{};
    FindHandle find(FindFirstFileW(W(pattern), &data));
    if (!find.valid()) {
      return false;
    }
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
      if (name == u"." || name == u"..") {
        continue;
      }
      DirEntry entry;
      entry.name = name;
      entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      entry.isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      out.push_back(std::move(entry));
    } while (FindNextFileW(find.get(), &data) != FALSE);
    return GetLastError() == ERROR_NO_MORE_FILES;
  }
};

}  // namespace

FileSystemPort& NativeFileSystem() {
  static Win32FileSystem instance;
  return instance;
}

}  // namespace veltvpn::platform
