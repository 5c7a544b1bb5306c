/*
 * Loads a CA file into memory, parses it as PEM and reports the first obstacle as a clause, or an
 * empty string when at least one certificate was found. The reader passes back errno values, so
 * system failures and the size limit reach the caller through the same strerror wording.
 */
#include "platform/TlsCaFile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr size_t kMaxCaFileBytes = 16 * 1024 * 1024;

// The whole file, or the errno that stopped the read.
int ReadWholeFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[8192];
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      break;
    }
    if (got == 0) break;
    text->append(buffer, static_cast<size_t>(got));
    // Checked after each append, so exactly 16 MiB passes and one byte more gives EFBIG. The cap
    // also keeps the size within the int that BIO_new_mem_buf takes.
    if (text->size() > kMaxCaFileBytes) {
      error = EFBIG;
      break;
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string CaFileProblem(const std::string& path) {
  std::string text;
  const int error = ReadWholeFile(path, &text);
  if (error == ENOENT) return "does not exist";
  if (error != 0) return std::string("cannot be read: ") + std::strerror(error);

  // The same reading as the trust store's (every PEM block; certificates and CRLs are kept).
  ERR_clear_error();
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (in == nullptr) return "cannot be read: out of memory";
  STACK_OF(X509_INFO)* blocks = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (blocks == nullptr) {
    // The reason must be fetched before the error queue is cleared.
    const unsigned long why = ERR_peek_last_error();
    const char* reason = why != 0 ? ERR_reason_error_string(why) : nullptr;
    ERR_clear_error();
    return std::string("is not a PEM file of certificates (") + (reason ? reason : "unreadable block") + ")";
  }
  int certificates = 0;
  for (int i = 0; i < sk_X509_INFO_num(blocks); ++i) {
    // An entry holding only a CRL or a key has a null x509 and does not count.
    if (sk_X509_INFO_value(blocks, i)->x509 != nullptr) ++certificates;
  }
  sk_X509_INFO_pop_free(blocks, X509_INFO_free);
  ERR_clear_error();
  if (certificates == 0) return "holds no certificate (no \"-----BEGIN CERTIFICATE-----\" block)";
  return "";
}

}  // namespace platform
