// A full disk for the server program, as an LD_PRELOAD interposer: while the file named by
// TESSGATE_DISKFULL_FLAG exists, every write to a regular file fails with ENOSPC (sockets,
// pipes and terminals are left alone). The fault and load suite creates and removes the flag
// to fill and empty the disk under a running server.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

namespace {

bool DiskIsFull(int fd) {
  const char* flag = std::getenv("TESSGATE_DISKFULL_FLAG");
  struct stat info;
  if (flag == nullptr || ::access(flag, F_OK) != 0) return false;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  errno = ENOSPC;
  return true;
}

template <typename F>
F Real(F, const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

#define REAL(name) Real(&::name, #name)

ssize_t write(int fd, const void* buffer, size_t size) {
  if (DiskIsFull(fd)) return -1;
  return REAL(write)(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  if (DiskIsFull(fd)) return -1;
  return REAL(pwrite)(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
  if (DiskIsFull(fd)) return -1;
  return REAL(pwrite64)(fd, buffer, size, offset);
}

ssize_t writev(int fd, const struct iovec* vector, int count) {
  if (DiskIsFull(fd)) return -1;
  return REAL(writev)(fd, vector, count);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  if (DiskIsFull(fd)) return -1;
  return REAL(fallocate)(fd, mode, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
  if (DiskIsFull(fd)) return ENOSPC;
  return REAL(posix_fallocate)(fd, offset, length);
}

size_t fwrite(const void* buffer, size_t size, size_t count, FILE* stream) {
  if (DiskIsFull(::fileno(stream))) return 0;
  return REAL(fwrite)(buffer, size, count, stream);
}

}  // extern "C"
