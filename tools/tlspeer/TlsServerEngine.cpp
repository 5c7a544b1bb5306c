/*
 * Runs OpenSSL's server side on two memory BIOs instead of a socket. Feed puts client bytes into
 * m_in, advances the handshake and then decrypts into m_plain, which TakePlaintext empties.
 * Whatever OpenSSL wants to send gathers in m_out until TakeOutput, or one of the methods that end
 * with it, drains it. The caller therefore has to collect and send output after each Feed, even a
 * failed one.
 */
#include "tools/tlspeer/TlsServerEngine.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tlspeer {

namespace {
constexpr size_t kTicketKeyBytes = 80;  // name, HMAC key and AES key, as OpenSSL 3 takes them
}  // namespace

// Throws when the random generator fails, so the all-zero initial string is never returned as
// keys.
std::string NewTicketKeys() {
  std::string keys(kTicketKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(keys.data()), static_cast<int>(keys.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return keys;
}

CTlsServerEngine::CTlsServerEngine(const CServerIdentity& identity) {
  m_ctx = SSL_CTX_new(TLS_server_method());
  if (!m_ctx) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_min_proto_version(m_ctx, identity.minVersion);
  SSL_CTX_set_max_proto_version(m_ctx, identity.maxVersion);
  if (identity.minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(m_ctx, 0);
  // The certificate goes first so that the key can be checked against it.
  if (SSL_CTX_use_certificate(m_ctx, identity.leaf.Cert()) != 1 ||
      SSL_CTX_use_PrivateKey(m_ctx, identity.leaf.Key()) != 1) {
    throw std::runtime_error("server identity rejected");
  }
  for (const CIssued& extra : identity.sentChain) {
    // add1 takes a reference of its own, so identity keeps its certificates.
    SSL_CTX_add1_chain_cert(m_ctx, extra.Cert());
  }
  // Send exactly the configured chain, never one completed from a store.
  SSL_CTX_set_mode(m_ctx, SSL_MODE_NO_AUTO_CHAIN);
  // Only a string of exactly 80 bytes is installed; with any other length the context keeps the
  // keys it generated for itself.
  if (identity.ticketKeys.size() == kTicketKeyBytes) {
    SSL_CTX_set_tlsext_ticket_keys(m_ctx, const_cast<char*>(identity.ticketKeys.data()),
                                   static_cast<long>(identity.ticketKeys.size()));
  }
  if (!identity.groups.empty() && SSL_CTX_set1_groups_list(m_ctx, identity.groups.c_str()) != 1) {
    throw std::runtime_error("server groups rejected");
  }
  m_ssl = SSL_new(m_ctx);
  m_in = BIO_new(BIO_s_mem());
  m_out = BIO_new(BIO_s_mem());
  // An empty input buffer has to read as "retry later", not as end of file; Feed relies on the
  // resulting SSL_ERROR_WANT_READ to tell a pause from a failure.
  BIO_set_mem_eof_return(m_in, -1);
  // Ownership of both BIOs passes to m_ssl, so the destructor's SSL_free releases them too.
  SSL_set_bio(m_ssl, m_in, m_out);
  SSL_set_accept_state(m_ssl);
}

CTlsServerEngine::~CTlsServerEngine() {
  SSL_free(m_ssl);
  SSL_CTX_free(m_ctx);
}

bool CTlsServerEngine::Feed(const std::string& fromClient) {
  if (!fromClient.empty()) BIO_write(m_in, fromClient.data(), static_cast<int>(fromClient.size()));
  if (!HandshakeDone()) {
    ERR_clear_error();
    int result = SSL_do_handshake(m_ssl);
    if (result != 1 && SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) return Failed();
    // Not an error: the handshake needs more client bytes. Once it completes, control falls
    // through, because the same input may already hold application data.
    if (result != 1) return true;
  }
  // Established: records are read as they come (a renegotiation runs inside SSL_read).
  char chunk[16384];
  // One call can bring several records. With two complete ones the loop appends twice, and the
  // third SSL_read reports WANT_READ; a partial record stays buffered for the next Feed.
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(m_ssl, chunk, sizeof(chunk));
    if (n > 0) {
      m_plain.append(chunk, static_cast<size_t>(n));
      continue;
    }
    int error = SSL_get_error(m_ssl, n);
    if (error == SSL_ERROR_ZERO_RETURN) {
      m_closed = true;
      return true;
    }
    if (error == SSL_ERROR_WANT_READ) return true;
    return Failed();
  }
}

// Saves the newest queued error as text before clearing the queue. The constant false lets Feed
// return it directly.
bool CTlsServerEngine::Failed() {
  char text[256];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof(text));
  m_lastError = text;
  ERR_clear_error();
  return false;
}

bool CTlsServerEngine::HandshakeDone() const { return SSL_is_init_finished(m_ssl) && !SSL_in_init(m_ssl); }

int CTlsServerEngine::Version() const { return SSL_version(m_ssl); }

bool CTlsServerEngine::RenegotiationPending() const { return SSL_renegotiate_pending(m_ssl) == 1; }

std::string CTlsServerEngine::ServerName() const {
  const char* name = SSL_get_servername(m_ssl, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

bool CTlsServerEngine::SessionReused() const { return SSL_session_reused(m_ssl) == 1; }

std::string CTlsServerEngine::Group() const {
  const int group = SSL_get_negotiated_group(m_ssl);
  if (group == 0) return "";
  const char* name = OBJ_nid2sn(group);
  return name ? name : "";
}

std::string CTlsServerEngine::TakeOutput() {
  std::string out;
  char chunk[4096];
  for (;;) {
    int n = BIO_read(m_out, chunk, sizeof(chunk));
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

std::string CTlsServerEngine::TakePlaintext(bool* closed) {
  // m_closed is never reset, so once a close_notify has come each later call reports it again.
  if (closed) *closed = m_closed;
  std::string plain;
  plain.swap(m_plain);
  return plain;
}

// Needs a finished handshake. 40000 bytes are written as 16384, 16384 and 7232. Output that was
// already waiting comes first in the result.
std::string CTlsServerEngine::Seal(const std::string& plain) {
  size_t offset = 0;
  while (offset < plain.size()) {
    size_t piece = std::min<size_t>(16384, plain.size() - offset);
    SSL_write(m_ssl, plain.data() + offset, static_cast<int>(piece));
    offset += piece;
  }
  return TakeOutput();
}

std::string CTlsServerEngine::CloseNotify() {
  // Queues this side's close_notify without waiting for the client's.
  SSL_shutdown(m_ssl);
  ERR_clear_error();
  return TakeOutput();
}

std::string CTlsServerEngine::HelloRequest() {
  // This only marks the renegotiation as wanted; SSL_do_handshake below writes the HelloRequest.
  // TLS 1.3 has no renegotiation.
  SSL_renegotiate(m_ssl);
  ERR_clear_error();
  SSL_do_handshake(m_ssl);
  ERR_clear_error();
  return TakeOutput();
}

}  // namespace tlspeer
