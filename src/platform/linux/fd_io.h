#pragma once

#include <cstddef>
#include <string>

// File descriptor plumbing shared by the file backends.
namespace veltvpn::platform::fd_io {

// Owns one descriptor; -1 means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now so that a failing close (a lost deferred write) is seen.
  bool Close();

 private:
  int fd_;
};

// Both retry on EINTR and fail on an error or an early end of file.
bool ReadExactly(int fd, void* data, std::size_t size);
bool WriteAll(int fd, const void* data, std::size_t size);

// The directory part of a path: "." for a bare name, "/" for the root's children.
std::string ParentOf(const std::string& path);

// Makes a rename or link in `dir` durable. Some file systems cannot sync a
// directory; the change has still happened, so a failure is not reported.
void SyncDirectory(const std::string& dir);

}  // namespace veltvpn::platform::fd_io
