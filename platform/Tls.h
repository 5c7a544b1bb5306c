// A TLS client with the shape of the Windows security package interface (credentials, a security
// context driven by InitializeSecurityContext, EncryptMessage/DecryptMessage over caller buffers,
// ApplyControlToken for the shutdown), built on OpenSSL with memory BIOs. The callers own the
// socket and the byte buffers; this layer only turns bytes into tokens and records:
//   - the first InitializeSecurityContextA yields the ClientHello with SEC_I_CONTINUE_NEEDED; the
//     target name is also the SNI name (not sent for an address literal);
//   - later calls take whole TLS records only (the 5-byte record headers are parsed here): input
//     that does not hold a whole record gives SEC_E_INCOMPLETE_MESSAGE and consumes nothing, and
//     bytes left after what was consumed come back as a SECBUFFER_EXTRA count from the end;
//   - a failed handshake reports ISC_RET_EXTENDED_ERROR with the alert to send as the token;
//   - DecryptMessage decrypts one record in place: SECBUFFER_DATA plus SECBUFFER_EXTRA for what
//     follows it, SEC_I_CONTEXT_EXPIRED on close_notify, SEC_I_RENEGOTIATE on a HelloRequest (the
//     next InitializeSecurityContextA with empty input then yields the new ClientHello);
//   - EncryptMessage makes exactly one record; cbMaximumMessage is 16384;
//   - ApplyControlToken(SCHANNEL_SHUTDOWN) and one more InitializeSecurityContextA yield the
//     close_notify token.
// Only TLS 1.2 is spoken (the protocol bits of the credentials choose the range, and nothing
// below 1.2 or above it is offered). The server's certificate is not checked during the
// handshake: callers verify it afterwards (platform/TlsCertificate.h).
// Sessions are resumed only where the caller asks for it (SSPI's session controls; the cache is
// the credentials' own, see "Session resumption" below). The client names its key-exchange
// groups: X25519, then P-256, then P-384.
// One set of credentials is shared by every thread; each context belongs to one thread.
#pragma once

#include <cstdint>

namespace platform {

using SECURITY_STATUS = int32_t;

constexpr SECURITY_STATUS SecStatus(uint32_t value) { return static_cast<SECURITY_STATUS>(value); }

// The statuses this layer produces (values as the Windows headers define them).
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = SecStatus(0x00090312);
inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = SecStatus(0x00090317);
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = SecStatus(0x00090320);  // never produced
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = SecStatus(0x00090321);
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SecStatus(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SecStatus(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SecStatus(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SecStatus(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SecStatus(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SecStatus(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SecStatus(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = SecStatus(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SecStatus(0x80090321);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE =
    SecStatus(0x80090326);  // bad or unexpected record, fatal alert
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = SecStatus(0x80090330);  // a record failed its integrity check
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = SecStatus(0x80090331);  // no common protocol or cipher

inline bool SecFailed(SECURITY_STATUS status) { return status < 0; }

// Buffer types.
inline constexpr uint32_t SECBUFFER_VERSION = 0;
inline constexpr uint32_t SECBUFFER_EMPTY = 0;
inline constexpr uint32_t SECBUFFER_DATA = 1;
inline constexpr uint32_t SECBUFFER_TOKEN = 2;
inline constexpr uint32_t SECBUFFER_MISSING = 4;
inline constexpr uint32_t SECBUFFER_EXTRA = 5;
inline constexpr uint32_t SECBUFFER_STREAM_TRAILER = 6;
inline constexpr uint32_t SECBUFFER_STREAM_HEADER = 7;

struct SecBuffer {
  uint32_t cbBuffer = 0;
  uint32_t BufferType = SECBUFFER_EMPTY;
  void* pvBuffer = nullptr;
};

struct SecBufferDesc {
  uint32_t ulVersion = SECBUFFER_VERSION;
  uint32_t cBuffers = 0;
  SecBuffer* pBuffers = nullptr;
};

// Context requirements and returned attributes.
inline constexpr uint32_t ISC_REQ_REPLAY_DETECT = 0x4;
inline constexpr uint32_t ISC_REQ_SEQUENCE_DETECT = 0x8;
inline constexpr uint32_t ISC_REQ_CONFIDENTIALITY = 0x10;
inline constexpr uint32_t ISC_REQ_ALLOCATE_MEMORY = 0x100;
inline constexpr uint32_t ISC_REQ_EXTENDED_ERROR = 0x4000;
inline constexpr uint32_t ISC_REQ_STREAM = 0x8000;
inline constexpr uint32_t ISC_RET_EXTENDED_ERROR = 0x4000;
inline constexpr uint32_t SECURITY_NATIVE_DREP = 0x10;

// Context attributes for QueryContextAttributesA.
inline constexpr uint32_t SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr uint32_t SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;

struct SecPkgContext_StreamSizes {
  uint32_t cbHeader = 0;
  uint32_t cbTrailer = 0;
  uint32_t cbMaximumMessage = 0;
  uint32_t cBuffers = 0;
  uint32_t cbBlockSize = 0;
};

// The control token value that starts a shutdown.
inline constexpr uint32_t SCHANNEL_SHUTDOWN = 1;

// Session resumption. Every set of credentials keeps a cache of resumable sessions under names
// the caller chooses (a name should say everything a session may be reused for: host, port,
// server name, the rules it was checked under). The first InitializeSecurityContextA may carry
// an input buffer of type SECBUFFER_SESSION_NAME holding the name's bytes: the session cached
// under it, when there is one and its lifetime has not run out, is offered in the ClientHello.
// Once the handshake is done, SECPKG_ATTR_SESSION_INFO tells whether the server took it up
// (SSL_SESSION_RECONNECT in dwFlags). ApplyControlToken with an SCHANNEL_SESSION_TOKEN either
// keeps the context's session under the context's name (SSL_SESSION_ENABLE_RECONNECTS: only for
// a finished handshake; the caller decides that the connection deserves it) or drops what is
// cached under the name (SSL_SESSION_DISABLE_RECONNECTS). SslEmptyCache drops every session of
// the credentials. A context started without a name neither offers nor keeps a session.
inline constexpr uint32_t SECBUFFER_SESSION_NAME = 0x1000;  // this package's own buffer type
inline constexpr uint32_t SECPKG_ATTR_SESSION_INFO = 0x5d;
inline constexpr uint32_t SSL_SESSION_RECONNECT = 1;
inline constexpr uint32_t SCHANNEL_SESSION = 3;
inline constexpr uint32_t SSL_SESSION_ENABLE_RECONNECTS = 1;
inline constexpr uint32_t SSL_SESSION_DISABLE_RECONNECTS = 2;

struct SecPkgContext_SessionInfo {
  uint32_t dwFlags = 0;
  uint32_t cbSessionId = 0;
  unsigned char rgbSessionId[32] = {};
};

struct SCHANNEL_SESSION_TOKEN {
  uint32_t dwTokenType = SCHANNEL_SESSION;
  uint32_t dwFlags = 0;
};

// Credentials.
inline constexpr char UNISP_NAME_A[] = "Microsoft Unified Security Protocol Provider";
inline constexpr uint32_t SECPKG_CRED_OUTBOUND = 2;
inline constexpr uint32_t SCHANNEL_CRED_VERSION = 4;
inline constexpr uint32_t SP_PROT_TLS1_SERVER = 0x40;
inline constexpr uint32_t SP_PROT_TLS1_CLIENT = 0x80;
inline constexpr uint32_t SP_PROT_TLS1_1_SERVER = 0x100;
inline constexpr uint32_t SP_PROT_TLS1_1_CLIENT = 0x200;
inline constexpr uint32_t SP_PROT_TLS1_2_SERVER = 0x400;
inline constexpr uint32_t SP_PROT_TLS1_2_CLIENT = 0x800;
inline constexpr uint32_t SCH_CRED_MANUAL_CRED_VALIDATION = 0x08;
inline constexpr uint32_t SCH_CRED_NO_DEFAULT_CREDS = 0x10;

struct SCHANNEL_CRED {
  uint32_t dwVersion = SCHANNEL_CRED_VERSION;
  // Only the TLS 1.2 bits count: TLS 1.0 and 1.1 are never enabled, and a record that asks for
  // nothing else gets SEC_E_ALGORITHM_MISMATCH.
  uint32_t grbitEnabledProtocols = 0;
  uint32_t dwFlags = 0;
  // Extra trust anchors for the certificate checks, a PEM file (null or empty: the system trust
  // store alone). A file that cannot be loaded fails the acquisition.
  const char* pszCaFile = nullptr;
};

struct TlsCredentials;
struct TlsContext;
struct CredHandle {
  TlsCredentials* impl = nullptr;
};
struct CtxtHandle {
  TlsContext* impl = nullptr;
};

// The package's entry points. Tests may build a table of their own around these.
struct SecurityFunctionTableA {
  // package must be UNISP_NAME_A and use SECPKG_CRED_OUTBOUND.
  SECURITY_STATUS(*AcquireCredentialsHandleA)
  (const char* package, uint32_t credentialUse, const SCHANNEL_CRED* authData, CredHandle* credential);
  SECURITY_STATUS (*FreeCredentialsHandle)(CredHandle* credential);
  // context null (or empty): a new context for targetName goes to newContext and the ClientHello
  // to the output token. Otherwise input buffer 0 holds the received bytes and buffer 1 comes back
  // as SECBUFFER_EXTRA when some were left. Output tokens are allocated here; release them with
  // FreeContextBuffer.
  SECURITY_STATUS(*InitializeSecurityContextA)
  (CredHandle* credential, CtxtHandle* context, const char* targetName, uint32_t contextReq, uint32_t targetDataRep,
   SecBufferDesc* input, CtxtHandle* newContext, SecBufferDesc* output, uint32_t* contextAttributes);
  SECURITY_STATUS (*DeleteSecurityContext)(CtxtHandle* context);
  // SECPKG_ATTR_STREAM_SIZES fills a SecPkgContext_StreamSizes once the handshake is done;
  // SECPKG_ATTR_REMOTE_CERT_CONTEXT fills a PCCERT_CONTEXT (platform/TlsCertificate.h) that the
  // caller frees with CertFreeCertificateContext.
  SECURITY_STATUS (*QueryContextAttributesA)(CtxtHandle* context, uint32_t attribute, void* buffer);
  // Buffers: STREAM_HEADER, DATA, STREAM_TRAILER (contiguous, as sized by the stream sizes) and
  // one EMPTY; on return their lengths cover the record, which starts at the header.
  SECURITY_STATUS (*EncryptMessage)(CtxtHandle* context, uint32_t qop, SecBufferDesc* message, uint32_t sequence);
  // Buffer 0: DATA over the received bytes; the others EMPTY. Decrypts the first record in place.
  SECURITY_STATUS (*DecryptMessage)(CtxtHandle* context, SecBufferDesc* message, uint32_t sequence, uint32_t* qop);
  // One TOKEN buffer holding the 4-byte SCHANNEL_SHUTDOWN or an SCHANNEL_SESSION_TOKEN.
  SECURITY_STATUS (*ApplyControlToken)(CtxtHandle* context, SecBufferDesc* input);
  SECURITY_STATUS (*FreeContextBuffer)(void* buffer);
};
using PSecurityFunctionTableA = const SecurityFunctionTableA*;

// The table of this package (never null).
PSecurityFunctionTableA InitSecurityInterfaceA();

// Drops every cached session of the credentials; false for a handle that holds none.
bool SslEmptyCache(CredHandle* credential);

}  // namespace platform
