// Small owners of the resources of the C libraries: a file descriptor, a FILE* and a GSL
// object each close or free themselves when they go out of scope, on every path, a thrown stop
// included.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace velmora {

/// An open file descriptor, closed when the owner goes; −1 owns none. Closing keeps errno as
/// the failure before it left it, so that a message names that failure.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      Drop();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Drop(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor now; false, with errno set, when close fails.
  bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  void Drop() noexcept {
    if (fd_ < 0) return;
    const int saved = errno;
    ::close(std::exchange(fd_, -1));
    errno = saved;
  }
  int fd_ = -1;
};

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
/// A FILE* of the C library, closed when the owner goes.
using CFile = std::unique_ptr<std::FILE, FileCloser>;

/// Frees a GSL object with its library's function, `Free`.
template <typename T, void (*Free)(T*)>
struct GslFree {
  void operator()(T* object) const noexcept { Free(object); }
};
/// A GSL object, freed when the owner goes: GslOwner<gsl_rng, gsl_rng_free>.
template <typename T, void (*Free)(T*)>
using GslOwner = std::unique_ptr<T, GslFree<T, Free>>;

}  // namespace velmora
