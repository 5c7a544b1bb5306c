/*
 * Drives an OpenSSL client through two memory BIOs, so callers carry the bytes over the network
 * themselves. Credentials own an SSL_CTX and a locked session cache; a context owns its SSL and
 * borrows the credentials. Starting a context yields the ClientHello; later steps feed in received
 * records and drain OpenSSL's output into a token; afterwards application data is encrypted and
 * decrypted in the caller's buffers. A control token either flags the next initialize call as the
 * shutdown step, or stores or drops a cached session.
 */
#include "platform/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/TlsCertificate.h"
#include "platform/TlsInternal.h"

namespace platform {

// The resumable sessions of one set of credentials, by the names their callers gave them. Each
// held session carries one reference.
class TlsSessionCache {
public:
  TlsSessionCache() = default;
  ~TlsSessionCache() { Empty(); }
  // A copy would hold the same pointers without references of its own, and both destructors would
  // release them.
  TlsSessionCache(const TlsSessionCache&) = delete;
  TlsSessionCache& operator=(const TlsSessionCache&) = delete;

  // A new reference to the session under the name, or null (one that expired or can no longer
  // be resumed, such as one whose connection ended without a close_notify, is dropped).
  SSL_SESSION* Find(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_sessions.find(name);
    if (found == m_sessions.end()) return nullptr;
    SSL_SESSION* session = found->second;
    const long now = static_cast<long>(std::time(nullptr));
    // The lifetime ends at the exact second: a session stamped 1000 with a timeout of 7200 is
    // still found at 8199 and dropped at 8200.
    if (SSL_SESSION_is_resumable(session) != 1 ||
        now - SSL_SESSION_get_time(session) >= SSL_SESSION_get_timeout(session)) {
      SSL_SESSION_free(session);
      m_sessions.erase(found);
      return nullptr;
    }
    // The extra reference is taken under the lock, so a Drop or Empty on another thread cannot
    // free the session before the caller uses it.
    SSL_SESSION_up_ref(session);
    return session;
  }
  // Takes over the reference.
  void Keep(const std::string& name, SSL_SESSION* session) {
    std::lock_guard<std::mutex> guard(m_lock);
    // A new name gets a null slot here; an existing one releases its old session before the new
    // one takes its place.
    SSL_SESSION*& slot = m_sessions[name];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
  }
  void Drop(const std::string& name) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_sessions.find(name);
    if (found == m_sessions.end()) return;
    SSL_SESSION_free(found->second);
    m_sessions.erase(found);
  }
  void Empty() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto& entry : m_sessions) SSL_SESSION_free(entry.second);
    m_sessions.clear();
  }

private:
  // Guards the map and the references it holds, because contexts on different threads can share
  // one set of credentials.
  std::mutex m_lock;
  std::map<std::string, SSL_SESSION*> m_sessions;
};

// Owns the SSL_CTX through FreeCredentials, which releases it explicitly; the cached sessions go
// with the destructor of the cache.
struct TlsCredentials {
  SSL_CTX* ctx = nullptr;
  TlsSessionCache sessions;
};

struct TlsContext {
  // Borrowed, not counted: the credentials must still exist whenever a session is looked up, kept
  // or dropped through this context.
  TlsCredentials* credentials = nullptr;
  std::string sessionName;  // empty: the context neither offers nor keeps a session
  SSL* ssl = nullptr;
  BIO* fromPeer = nullptr;  // records we received, read by OpenSSL (owned by ssl)
  BIO* toPeer = nullptr;    // bytes OpenSSL wants sent (owned by ssl)
  // Set when the first handshake completes and not cleared by a renegotiation, so code that must
  // know about a handshake in progress also asks SSL_in_init.
  bool handshakeDone = false;
  // Raised by ApplyControl and lowered by ShutdownStep, so one request produces one shutdown step.
  bool shutdownRequested = false;
  // Stays set once raised; later Decrypt calls then return before looking at their input.
  bool closeNotifyReceived = false;
};

namespace {

// The largest plaintext of one record, and the most a record body may be (RFC 5246 6.2.3).
constexpr uint32_t kMaxMessage = 16384;
// 16384 + 2048 = 18432 bytes, not counting the header.
constexpr size_t kMaxRecordBody = kMaxMessage + 2048;
constexpr size_t kRecordHeader = 5;
// Buffer sizes reported to callers: room for an explicit IV ahead of the data, and for padding
// and the largest MAC after it.
constexpr uint32_t kStreamHeader = kRecordHeader + 16;
constexpr uint32_t kStreamTrailer = 16 + 64;
// The key-exchange groups the client offers, in its order of preference.
constexpr char kKeyExchangeGroups[] = "X25519:P-256:P-384";

enum class RecordScan { kComplete, kIncomplete, kInvalid };

// Looks at the record that starts the bytes: whole, not yet whole, or not a TLS record at all.
RecordScan ScanRecord(const unsigned char* bytes, size_t count, size_t* recordLength) {
  // The type and version bytes are judged as soon as they are present, so a plain-text reply
  // starting with 'H' (72) is rejected after one byte instead of waiting for a full header.
  if (count >= 1 && (bytes[0] < 20 || bytes[0] > 24)) return RecordScan::kInvalid;
  if (count >= 2 && bytes[1] != 3) return RecordScan::kInvalid;
  if (count < kRecordHeader) return RecordScan::kIncomplete;
  // The length is big-endian: bytes 0x01 0x2C give a body of 300 and a whole record of 305 bytes.
  size_t body = (static_cast<size_t>(bytes[3]) << 8) | bytes[4];
  // Checked before waiting for the body, so an oversized length is refused at once rather than
  // making the caller collect more input.
  if (body > kMaxRecordBody) return RecordScan::kInvalid;
  if (count < kRecordHeader + body) return RecordScan::kIncomplete;
  *recordLength = kRecordHeader + body;
  return RecordScan::kComplete;
}

// Returns the first buffer of the type, and null for a missing descriptor or array, so callers can
// pass optional descriptors straight in.
SecBuffer* FindBuffer(SecBufferDesc* desc, uint32_t type) {
  if (!desc || !desc->pBuffers) return nullptr;
  for (uint32_t i = 0; i < desc->cBuffers; ++i) {
    if (desc->pBuffers[i].BufferType == type) return &desc->pBuffers[i];
  }
  return nullptr;
}

// Moves everything OpenSSL wrote for the peer into the string.
void DrainOutput(TlsContext* context, std::string* out) {
  char chunk[4096];
  for (;;) {
    // An empty memory BIO returns zero or less, which ends the loop. Output is appended, so a
    // caller can drain before and after a step and keep the bytes in order.
    int n = BIO_read(context->toPeer, chunk, sizeof(chunk));
    if (n <= 0) break;
    out->append(chunk, static_cast<size_t>(n));
  }
}

// Hands the bytes out as a package-allocated output token.
SECURITY_STATUS SetOutputToken(SecBufferDesc* output, const std::string& bytes) {
  SecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN);
  // Having nothing to send needs no token buffer; having bytes with nowhere to put them is an
  // error.
  if (!token) return bytes.empty() ? SEC_E_OK : SEC_E_INVALID_TOKEN;
  token->cbBuffer = 0;
  token->pvBuffer = nullptr;
  if (bytes.empty()) return SEC_E_OK;
  // Allocated with malloc because FreeBuffer releases it with free.
  void* block = std::malloc(bytes.size());
  if (!block) return SEC_E_INSUFFICIENT_MEMORY;
  std::memcpy(block, bytes.data(), bytes.size());
  token->pvBuffer = block;
  token->cbBuffer = static_cast<uint32_t>(bytes.size());
  return SEC_E_OK;
}

// The status for an OpenSSL failure, by the reason of the last queued error.
SECURITY_STATUS StatusForSslFailure() {
  unsigned long error = ERR_peek_last_error();  // the SSL layer's reason comes last
  // Clears the whole queue so that old entries cannot influence how SSL_get_error classifies a
  // later call.
  ERR_clear_error();
  // Reason codes are numbered per library, so the SSL reasons are compared only after the library
  // has matched.
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(error)) {
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
        return SEC_E_ALGORITHM_MISMATCH;
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return SEC_E_DECRYPT_FAILURE;
      default:
        break;
    }
  }
  // This reason is common to the OpenSSL libraries, so it is tested outside the SSL branch. An
  // empty queue gives error 0 and falls through to SEC_E_ILLEGAL_MESSAGE.
  if (ERR_GET_REASON(error) == ERR_R_MALLOC_FAILURE) return SEC_E_INSUFFICIENT_MEMORY;
  return SEC_E_ILLEGAL_MESSAGE;
}

bool IsAddressLiteral(const char* name) {
  // Sixteen bytes hold an IPv6 address; the IPv4 form uses the first four.
  unsigned char address[16];
  return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

SECURITY_STATUS AcquireCredentials(const char* package, uint32_t credentialUse, const SCHANNEL_CRED* authData,
                                   CredHandle* credential) {
  if (!credential || !authData || authData->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_INVALID_TOKEN;
  if (!package || std::strcmp(package, UNISP_NAME_A) != 0) return SEC_E_SECPKG_NOT_FOUND;
  if (credentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
  // Either TLS 1.2 bit is enough, the server one included, although the credentials are always for
  // a client.
  if (!(authData->grbitEnabledProtocols & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_2_SERVER))) {
    return SEC_E_ALGORITHM_MISMATCH;
  }
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return SEC_E_INSUFFICIENT_MEMORY;
  // The chain stops at the first setting that fails; ok carries the result down to the single
  // cleanup below. Equal minimum and maximum pin the version.
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_send_fragment(ctx, kMaxMessage) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kKeyExchangeGroups) == 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Sessions are kept by the credentials' own cache, only when the caller says so.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The handshake does not verify against this store. It is filled here because QueryAttributes
  // hands it out together with the peer's certificate.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ok = ok && store && X509_STORE_set_default_paths(store) == 1;
  // An extra file adds to the default paths already loaded and does not replace them.
  if (ok && authData->pszCaFile && *authData->pszCaFile) {
    ok = X509_STORE_load_file(store, authData->pszCaFile) == 1;
  }
  ERR_clear_error();
  if (!ok) {
    SSL_CTX_free(ctx);
    return SEC_E_NO_CREDENTIALS;
  }
  credential->impl = new TlsCredentials;
  credential->impl->ctx = ctx;
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentials(CredHandle* credential) {
  if (!credential || !credential->impl) return SEC_E_INVALID_HANDLE;
  // Contexts still open keep the SSL_CTX alive through their own SSL, but their credentials
  // pointer dangles after the delete below.
  SSL_CTX_free(credential->impl->ctx);
  delete credential->impl;
  credential->impl = nullptr;
  return SEC_E_OK;
}

SECURITY_STATUS DeleteContext(CtxtHandle* context) {
  if (!context || !context->impl) return SEC_E_INVALID_HANDLE;
  SSL_free(context->impl->ssl);  // frees both BIOs
  delete context->impl;
  context->impl = nullptr;
  return SEC_E_OK;
}

// Builds the context, runs the handshake until it needs the server's answer and returns the
// ClientHello. newContext is written only on success; on failure the context is destroyed here.
SECURITY_STATUS StartContext(CredHandle* credential, const char* targetName, SecBufferDesc* input,
                             CtxtHandle* newContext, SecBufferDesc* output) {
  if (!credential || !credential->impl || !newContext) return SEC_E_INVALID_HANDLE;
  ERR_clear_error();
  auto* context = new TlsContext;
  context->credentials = credential->impl;
  if (const SecBuffer* name = FindBuffer(input, SECBUFFER_SESSION_NAME); name && name->pvBuffer) {
    context->sessionName.assign(static_cast<const char*>(name->pvBuffer), name->cbBuffer);
  }
  context->ssl = SSL_new(credential->impl->ctx);
  context->fromPeer = BIO_new(BIO_s_mem());
  context->toPeer = BIO_new(BIO_s_mem());
  if (!context->ssl || !context->fromPeer || !context->toPeer) {
    // The SSL does not own the BIOs until SSL_set_bio, so each object is released separately here.
    // The free functions accept null, whichever allocation failed.
    BIO_free(context->fromPeer);
    BIO_free(context->toPeer);
    SSL_free(context->ssl);
    delete context;
    ERR_clear_error();
    return SEC_E_INSUFFICIENT_MEMORY;
  }
  BIO_set_mem_eof_return(context->fromPeer, -1);  // an empty input means "wait for more"
  SSL_set_bio(context->ssl, context->fromPeer, context->toPeer);
  SSL_set_connect_state(context->ssl);
  if (targetName && *targetName && !IsAddressLiteral(targetName)) {
    SSL_set_tlsext_host_name(context->ssl, targetName);
  }
  // The session has to be set before the handshake starts, because the ClientHello is what offers
  // it.
  if (!context->sessionName.empty()) {
    if (SSL_SESSION* cached = context->credentials->sessions.Find(context->sessionName)) {
      SSL_set_session(context->ssl, cached);  // takes its own reference
      SSL_SESSION_free(cached);
    }
  }
  int result = SSL_do_handshake(context->ssl);
  std::string hello;
  DrainOutput(context, &hello);
  // With no input yet, the expected outcome is a written ClientHello and a wish to read. Anything
  // else, even immediate success, counts as a failure.
  if (result == 1 || SSL_get_error(context->ssl, result) != SSL_ERROR_WANT_READ || hello.empty()) {
    SECURITY_STATUS status = StatusForSslFailure();
    CtxtHandle doomed{context};
    DeleteContext(&doomed);
    return status;
  }
  SECURITY_STATUS status = SetOutputToken(output, hello);
  if (status != SEC_E_OK) {
    CtxtHandle doomed{context};
    DeleteContext(&doomed);
    return status;
  }
  newContext->impl = context;
  return SEC_I_CONTINUE_NEEDED;
}

// Shutdown step: the close_notify becomes the token.
SECURITY_STATUS ShutdownStep(TlsContext* context, SecBufferDesc* output) {
  context->shutdownRequested = false;
  std::string token;
  // Before the handshake is complete there is no close_notify to send, so the step succeeds with
  // an empty token.
  if (!SSL_in_init(context->ssl)) {
    ERR_clear_error();
    // Zero is a normal result here: our close_notify was written and the peer's has not arrived.
    // Only a negative value is an error.
    if (SSL_shutdown(context->ssl) < 0) {
      ERR_clear_error();
      return SEC_E_INTERNAL_ERROR;
    }
    DrainOutput(context, &token);
  }
  return SetOutputToken(output, token);
}

// A handshake step on an existing context: feeds the whole records of input buffer 0 to OpenSSL
// one by one until the handshake is done or the records run out.
SECURITY_STATUS ContinueHandshake(TlsContext* context, SecBufferDesc* input, SecBufferDesc* output,
                                  uint32_t* attributes) {
  SecBuffer* in = (input && input->pBuffers && input->cBuffers > 0) ? &input->pBuffers[0] : nullptr;
  const auto* bytes = in ? static_cast<const unsigned char*>(in->pvBuffer) : nullptr;
  size_t count = (in && bytes) ? in->cbBuffer : 0;
  std::string outgoing;
  DrainOutput(context, &outgoing);  // a renegotiation's ClientHello written while decrypting

  // All three conditions matter: during a renegotiation handshakeDone is still true, but
  // SSL_in_init or the pending output shows that there is work to do.
  if (context->handshakeDone && !SSL_in_init(context->ssl) && outgoing.empty()) {
    // Nothing to negotiate: the input stays with the caller.
    if (count > 0 && input->cBuffers > 1)
      input->pBuffers[1] = SecBuffer{static_cast<uint32_t>(count), SECBUFFER_EXTRA, nullptr};
    return SEC_E_OK;
  }
  // Empty input is valid when a ClientHello is waiting from a renegotiation; otherwise the caller
  // has to read from the network first.
  if (count == 0) {
    if (outgoing.empty()) return SEC_E_INCOMPLETE_MESSAGE;
    SECURITY_STATUS status = SetOutputToken(output, outgoing);
    return status == SEC_E_OK ? SEC_I_CONTINUE_NEEDED : status;
  }

  size_t used = 0;
  bool done = false;
  // Feeding one record at a time lets the loop stop right at the end of the handshake. Application
  // data that arrived in the same read is then not swallowed but returned as extra.
  while (!done && used < count) {
    size_t length = 0;
    RecordScan scan = ScanRecord(bytes + used, count - used, &length);
    if (scan == RecordScan::kIncomplete) break;
    if (scan == RecordScan::kInvalid) {
      // Not TLS at all: OpenSSL sees the header and answers with its alert.
      size_t take = count - used < kRecordHeader ? count - used : kRecordHeader;
      BIO_write(context->fromPeer, bytes + used, static_cast<int>(take));
      ERR_clear_error();
      SSL_do_handshake(context->ssl);
      ERR_clear_error();
      DrainOutput(context, &outgoing);
      if (attributes && !outgoing.empty()) *attributes |= ISC_RET_EXTENDED_ERROR;
      SetOutputToken(output, outgoing);
      return SEC_E_ILLEGAL_MESSAGE;
    }
    BIO_write(context->fromPeer, bytes + used, static_cast<int>(length));
    used += length;
    // SSL_get_error consults the thread's error queue, so the queue must be empty before the call
    // it is asked about.
    ERR_clear_error();
    int result = SSL_do_handshake(context->ssl);
    if (result == 1) {
      done = true;
      break;
    }
    // Wanting more input is the normal result between records. On any other error the status is
    // taken first, and then the alert OpenSSL may have written becomes the token.
    if (SSL_get_error(context->ssl, result) != SSL_ERROR_WANT_READ) {
      SECURITY_STATUS status = StatusForSslFailure();
      DrainOutput(context, &outgoing);
      if (attributes && !outgoing.empty()) *attributes |= ISC_RET_EXTENDED_ERROR;
      SetOutputToken(output, outgoing);
      return status;
    }
  }
  if (used == 0) return SEC_E_INCOMPLETE_MESSAGE;  // nothing consumed, no token

  DrainOutput(context, &outgoing);
  SECURITY_STATUS tokenStatus = SetOutputToken(output, outgoing);
  if (tokenStatus != SEC_E_OK) return tokenStatus;
  // Only a count is returned: with 150 bytes given and 100 consumed, buffer 1 says 50, and the
  // caller finds them in the last 50 bytes of its input.
  if (used < count && input->cBuffers > 1) {
    input->pBuffers[1].BufferType = SECBUFFER_EXTRA;
    input->pBuffers[1].cbBuffer = static_cast<uint32_t>(count - used);
    input->pBuffers[1].pvBuffer = nullptr;
  }
  if (done) {
    context->handshakeDone = true;
    return SEC_E_OK;
  }
  return SEC_I_CONTINUE_NEEDED;
}

SECURITY_STATUS InitializeContext(CredHandle* credential, CtxtHandle* context, const char* targetName,
                                  uint32_t /*contextReq*/, uint32_t /*targetDataRep*/, SecBufferDesc* input,
                                  CtxtHandle* newContext, SecBufferDesc* output, uint32_t* contextAttributes) {
  if (contextAttributes) *contextAttributes = 0;
  // Cleared before any branch can fail, so an error that sets no token leaves a null pointer,
  // which FreeBuffer accepts.
  if (SecBuffer* token = FindBuffer(output, SECBUFFER_TOKEN)) {
    token->cbBuffer = 0;
    token->pvBuffer = nullptr;
  }
  if (!context || !context->impl) return StartContext(credential, targetName, input, newContext, output);
  TlsContext* tls = context->impl;
  // Tested ahead of the handshake path, so a requested shutdown ignores the input buffers.
  if (tls->shutdownRequested) return ShutdownStep(tls, output);
  return ContinueHandshake(tls, input, output, contextAttributes);
}

SECURITY_STATUS QueryAttributes(CtxtHandle* context, uint32_t attribute, void* buffer) {
  if (!context || !context->impl || !buffer) return SEC_E_INVALID_HANDLE;
  TlsContext* tls = context->impl;
  if (attribute == SECPKG_ATTR_STREAM_SIZES) {
    if (!tls->handshakeDone) return SEC_E_INVALID_HANDLE;
    auto* sizes = static_cast<SecPkgContext_StreamSizes*>(buffer);
    // The sizes are 21 for the header and 80 for the trailer, so a caller needs 21 + 16384 + 80 =
    // 16485 bytes for a full message.
    sizes->cbHeader = kStreamHeader;
    sizes->cbTrailer = kStreamTrailer;
    sizes->cbMaximumMessage = kMaxMessage;
    sizes->cBuffers = 4;
    sizes->cbBlockSize = 16;
    return SEC_E_OK;
  }
  if (attribute == SECPKG_ATTR_REMOTE_CERT_CONTEXT) {
    auto* out = static_cast<PCCERT_CONTEXT*>(buffer);
    *out = nullptr;
    // This call returns a counted reference, which the certificate context takes over; the chain
    // below comes uncounted and so gets its own references.
    X509* leaf = SSL_get1_peer_certificate(tls->ssl);
    if (!leaf) return SEC_E_NO_CREDENTIALS;
    auto* cert = new CERT_CONTEXT;
    cert->leaf = leaf;
    STACK_OF(X509)* sent = SSL_get_peer_cert_chain(tls->ssl);
    cert->sent = sent ? X509_chain_up_ref(sent) : sk_X509_new_null();
    cert->store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(tls->ssl));
    if (!cert->sent || !cert->store || X509_STORE_up_ref(cert->store) != 1) {
      // The store was only borrowed from the SSL_CTX and no reference was added on this path, so
      // the pointer is cleared before the cleanup.
      cert->store = nullptr;
      CertFreeCertificateContext(cert);
      return SEC_E_INSUFFICIENT_MEMORY;
    }
    *out = cert;
    return SEC_E_OK;
  }
  if (attribute == SECPKG_ATTR_SESSION_INFO) {
    if (!tls->handshakeDone) return SEC_E_INVALID_HANDLE;
    auto* info = static_cast<SecPkgContext_SessionInfo*>(buffer);
    *info = SecPkgContext_SessionInfo{};
    if (SSL_session_reused(tls->ssl) == 1) info->dwFlags |= SSL_SESSION_RECONNECT;
    unsigned int length = 0;
    const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(tls->ssl), &length);
    // An id that does not fit the 32-byte array is left out, and cbSessionId stays 0.
    if (id && length <= sizeof(info->rgbSessionId)) {
      std::memcpy(info->rgbSessionId, id, length);
      info->cbSessionId = length;
    }
    return SEC_E_OK;
  }
  return SEC_E_UNSUPPORTED_FUNCTION;
}

SECURITY_STATUS Encrypt(CtxtHandle* context, uint32_t /*qop*/, SecBufferDesc* message, uint32_t /*sequence*/) {
  if (!context || !context->impl) return SEC_E_INVALID_HANDLE;
  TlsContext* tls = context->impl;
  if (!tls->handshakeDone) return SEC_E_INVALID_HANDLE;
  SecBuffer* header = FindBuffer(message, SECBUFFER_STREAM_HEADER);
  SecBuffer* data = FindBuffer(message, SECBUFFER_DATA);
  SecBuffer* trailer = FindBuffer(message, SECBUFFER_STREAM_TRAILER);
  if (!header || !data || !trailer || !header->pvBuffer || (data->cbBuffer && !data->pvBuffer)) {
    return SEC_E_INVALID_TOKEN;
  }
  if (data->cbBuffer > kMaxMessage) return SEC_E_BUFFER_TOO_SMALL;
  auto* start = static_cast<unsigned char*>(header->pvBuffer);
  auto* dataStart = static_cast<unsigned char*>(data->pvBuffer);
  // The finished record is copied as one block from the header on, so the data must directly
  // follow the header buffer.
  if (data->cbBuffer && dataStart != start + header->cbBuffer) return SEC_E_INVALID_TOKEN;
  // Summed before the lengths are rewritten below; it is the room the three buffers offer
  // together.
  size_t capacity = size_t{header->cbBuffer} + data->cbBuffer + trailer->cbBuffer;
  // No data makes no record: both lengths become 0 and OpenSSL is not called.
  if (data->cbBuffer == 0) {
    header->cbBuffer = 0;
    trailer->cbBuffer = 0;
    return SEC_E_OK;
  }
  ERR_clear_error();
  if (SSL_write(tls->ssl, dataStart, static_cast<int>(data->cbBuffer)) != static_cast<int>(data->cbBuffer)) {
    return StatusForSslFailure();
  }
  std::string record;
  DrainOutput(tls, &record);
  // The lower bound also keeps the unsigned subtractions below from wrapping.
  if (record.size() > capacity || record.size() < data->cbBuffer) return SEC_E_BUFFER_TOO_SMALL;
  std::memcpy(start, record.data(), record.size());
  // Only the total counts for the caller, which sends header, data and trailer in one piece.
  uint32_t headerLength = header->cbBuffer;
  // With a 21-byte header and 100 data bytes, a 129-byte record leaves the header at 21 and the
  // trailer at 8. A 115-byte record would shrink the header to 15 and the trailer to 0.
  if (record.size() < size_t{headerLength} + data->cbBuffer) {
    headerLength = static_cast<uint32_t>(record.size() - data->cbBuffer);
  }
  header->cbBuffer = headerLength;
  trailer->cbBuffer = static_cast<uint32_t>(record.size() - headerLength - data->cbBuffer);
  return SEC_E_OK;
}

SECURITY_STATUS Decrypt(CtxtHandle* context, SecBufferDesc* message, uint32_t /*sequence*/, uint32_t* qop) {
  if (qop) *qop = 0;
  if (!context || !context->impl) return SEC_E_INVALID_HANDLE;
  TlsContext* tls = context->impl;
  if (!message || !message->pBuffers || message->cBuffers < 4) return SEC_E_INVALID_TOKEN;
  SecBuffer* buffers = message->pBuffers;
  if (buffers[0].BufferType != SECBUFFER_DATA || (buffers[0].cbBuffer && !buffers[0].pvBuffer)) {
    return SEC_E_INVALID_TOKEN;
  }
  if (tls->closeNotifyReceived) return SEC_I_CONTEXT_EXPIRED;  // the session stays over
  auto* bytes = static_cast<unsigned char*>(buffers[0].pvBuffer);
  size_t count = buffers[0].cbBuffer;
  size_t length = 0;
  RecordScan scan = ScanRecord(bytes, count, &length);
  if (scan == RecordScan::kInvalid) return SEC_E_ILLEGAL_MESSAGE;
  // Buffer 0 is left alone, so the caller can append more bytes and try again. The missing count
  // is reported as 0, not as a real amount.
  if (scan == RecordScan::kIncomplete) {
    buffers[1].BufferType = SECBUFFER_MISSING;
    buffers[1].cbBuffer = 0;
    return SEC_E_INCOMPLETE_MESSAGE;
  }
  ERR_clear_error();
  // The memory BIO copies the record, so the plaintext may overwrite the caller's bytes
  // afterwards. Exactly one record goes in; what follows it stays outside OpenSSL.
  BIO_write(tls->fromPeer, bytes, static_cast<int>(length));
  // The plaintext is never longer than the record body, so it goes in place after the header.
  unsigned char* plain = bytes + kRecordHeader;
  size_t room = length - kRecordHeader;
  size_t got = 0;
  for (;;) {
    // Read until OpenSSL wants more input, so the record is always processed whole (an empty
    // record or a control record still has to pass through SSL_read).
    unsigned char spare = 0;
    // Once the plaintext fills the room, a read of length 0 would not tell whether the record is
    // finished, so one byte is read into spare instead.
    bool full = got == room;
    int n = SSL_read(tls->ssl, full ? &spare : plain + got, full ? 1 : static_cast<int>(room - got));
    if (n > 0) {
      if (full) return SEC_E_INTERNAL_ERROR;  // more plaintext than the record could hold
      got += static_cast<size_t>(n);
      continue;
    }
    int error = SSL_get_error(tls->ssl, n);
    if (error == SSL_ERROR_WANT_READ) break;
    // The peer's close_notify ends the reading but still lets the buffers be filled in before the
    // status is returned.
    if (error == SSL_ERROR_ZERO_RETURN) {
      tls->closeNotifyReceived = true;
      break;
    }
    return StatusForSslFailure();
  }
  // The caller's buffers are relabelled over the same memory. A 129-byte record carrying 100 bytes
  // gives a header of 5, data of 100 and a trailer of 24; a control record gives data of length 0.
  buffers[0] = SecBuffer{kRecordHeader, SECBUFFER_STREAM_HEADER, bytes};
  buffers[1] = SecBuffer{static_cast<uint32_t>(got), SECBUFFER_DATA, plain};
  buffers[2] = SecBuffer{static_cast<uint32_t>(room - got), SECBUFFER_STREAM_TRAILER, plain + got};
  if (length < count) {
    // Unlike the handshake path, this sets a pointer to the leftover bytes, which start right
    // after the record.
    buffers[3] = SecBuffer{static_cast<uint32_t>(count - length), SECBUFFER_EXTRA, bytes + length};
  } else {
    buffers[3] = SecBuffer{};
  }
  if (tls->closeNotifyReceived) return SEC_I_CONTEXT_EXPIRED;
  // Reading a HelloRequest puts OpenSSL back into a handshake. The next ContinueHandshake drains
  // the waiting output and returns it as a token.
  if (SSL_in_init(tls->ssl)) return SEC_I_RENEGOTIATE;  // the new ClientHello waits in toPeer
  return SEC_E_OK;
}

// Keeps the context's session under its name, or drops what is cached there.
SECURITY_STATUS ApplySessionToken(TlsContext* context, const SCHANNEL_SESSION_TOKEN& token) {
  if (token.dwTokenType != SCHANNEL_SESSION) return SEC_E_UNSUPPORTED_FUNCTION;
  if (context->sessionName.empty()) return SEC_E_OK;  // nothing is kept for a context without a name
  if (token.dwFlags == SSL_SESSION_DISABLE_RECONNECTS) {
    context->credentials->sessions.Drop(context->sessionName);
    return SEC_E_OK;
  }
  if (token.dwFlags != SSL_SESSION_ENABLE_RECONNECTS) return SEC_E_INVALID_TOKEN;
  if (!context->handshakeDone) return SEC_E_INVALID_HANDLE;
  // This adds a reference that Keep takes over; the branch that does not keep the session has to
  // free it.
  SSL_SESSION* session = SSL_get1_session(context->ssl);
  if (!session) return SEC_E_OK;
  if (SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return SEC_E_OK;
  }
  context->credentials->sessions.Keep(context->sessionName, session);
  return SEC_E_OK;
}

SECURITY_STATUS ApplyControl(CtxtHandle* context, SecBufferDesc* input) {
  if (!context || !context->impl) return SEC_E_INVALID_HANDLE;
  SecBuffer* token = FindBuffer(input, SECBUFFER_TOKEN);
  // The two kinds of token are told apart by size alone: 8 bytes for a session token, 4 for the
  // shutdown value.
  if (token && token->pvBuffer && token->cbBuffer == sizeof(SCHANNEL_SESSION_TOKEN)) {
    return ApplySessionToken(context->impl, *static_cast<const SCHANNEL_SESSION_TOKEN*>(token->pvBuffer));
  }
  if (!token || token->cbBuffer != sizeof(uint32_t) || !token->pvBuffer) return SEC_E_INVALID_TOKEN;
  uint32_t value = 0;
  std::memcpy(&value, token->pvBuffer, sizeof(value));
  if (value != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
  // Nothing is sent yet; the close_notify is produced by the next InitializeContext call on this
  // context.
  context->impl->shutdownRequested = true;
  return SEC_E_OK;
}

SECURITY_STATUS FreeBuffer(void* buffer) {
  std::free(buffer);
  return SEC_E_OK;
}

// The entries are positional and must follow the member order of SecurityFunctionTableA.
constexpr SecurityFunctionTableA kTable = {
    AcquireCredentials, FreeCredentials, InitializeContext, DeleteContext, QueryAttributes, Encrypt, Decrypt,
    ApplyControl,       FreeBuffer,
};

}  // namespace

PSecurityFunctionTableA InitSecurityInterfaceA() { return &kTable; }

bool SslEmptyCache(CredHandle* credential) {
  if (!credential || !credential->impl) return false;
  // Contexts that were already offered a session hold their own reference, so emptying the cache
  // does not disturb them.
  credential->impl->sessions.Empty();
  return true;
}

}  // namespace platform
