/*
 * Puts a TLS client session on top of the TCP connection. Connecting runs the handshake, sizes the
 * send buffer from the limits the context reports, and can then check the certificate; data is
 * exchanged after that. Surplus bytes from the handshake or from a receive that stopped early wait
 * in m_leftover, and the next receive takes them first. m_contextValid says whether a context must
 * be deleted, m_established whether Disconnect should send a close_notify, and m_shutdownDone that
 * one was already attempted.
 */
#include "comms/tls/TlsClientChannel.h"

#include <cstring>
#include <new>

#include "comms/tls/CertificateCheck.h"

using namespace platform;

namespace {

// ISC_REQ_ALLOCATE_MEMORY makes the package allocate the output tokens, which is why they start
// with a null pointer and go back through FreeToken. ISC_REQ_EXTENDED_ERROR lets a failed step
// still produce a token for the server.
constexpr uint32_t kContextRequirements = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
constexpr size_t kReceiveBufferSize = 65536;
// Applies to each receive, so a handshake of several rounds can take longer in total.
constexpr int kHandshakeReceiveTimeoutMs = 10000;

constexpr int kCodeReceiveFailed = 3007;
constexpr int kCodeReceiveTimeout = 3010;
constexpr int kCodeEncryptFailed = 3012;
constexpr int kCodeContextFailed = 3102;
constexpr int kCodeHandshakeTransport = 3103;
constexpr int kCodeStreamSizes = 3104;
constexpr int kCodeOutOfMemory = 3105;
constexpr int kCodeControlToken = 3106;
constexpr int kCodeMessageTooLarge = 3107;

}  // namespace

CTlsClientChannel::CTlsClientChannel(PSecurityFunctionTableA table, CredHandle* credentials, const CProfile& profile)
    : m_profile(profile), m_functionTable(table), m_credentials(credentials) {}

// Disconnect has to run here, before the base destructor closes the socket, or the close_notify
// could no longer be sent.
CTlsClientChannel::~CTlsClientChannel() {
  Disconnect();
  m_ioBuffer.clear();
  if (m_contextValid) {
    m_functionTable->DeleteSecurityContext(&m_context);
    m_contextValid = false;
  }
}

// Without the profile flag only the text changes, and GetLastError keeps whatever code was there
// before.
void CTlsClientChannel::SetChannelError(int code, std::string text) {
  if (m_profile.handshakeFailuresSetCodes) {
    SetLastError(code, std::move(text));
  } else {
    SetLastErrorText(std::move(text));
  }
}

// Clearing the token makes a second call harmless, which the handshake loop relies on after
// SendToken has already freed it.
void CTlsClientChannel::FreeToken(SecBuffer& token) {
  if (token.pvBuffer) m_functionTable->FreeContextBuffer(token.pvBuffer);
  token.pvBuffer = nullptr;
  token.cbBuffer = 0;
}

bool CTlsClientChannel::SendToken(SecBuffer& token) {
  if (token.cbBuffer == 0 || !token.pvBuffer) return true;
  int sent = Send(token.pvBuffer, static_cast<int>(token.cbBuffer));
  FreeToken(token);
  return sent != SOCKET_ERROR && sent != 0;
}

bool CTlsClientChannel::ConnectChannel(const std::string& hostName, uint16_t port, int timeoutMs,
                                       bool verifyCertificate) {
  Disconnect();  // a session still open from an earlier connect ends first
  if (!CTcpClient::Connect(hostName, port, timeoutMs)) return false;
  m_hostName = hostName;
  if (!PerformClientHandshake()) {
    Disconnect();
    return false;
  }
  // m_established is still false here, so Disconnect alone would skip the close_notify.
  if (!SetContextSizes()) {
    ShutdownTls();
    Disconnect();
    return false;
  }
  m_established = true;
  if (verifyCertificate && !VerifyServerCertificate()) {
    ShutdownTls();
    Disconnect();  // the close_notify went out above and is not sent twice
    return false;
  }
  return true;
}

bool CTlsClientChannel::PerformClientHandshake() {
  // State of the previous connection must not reach the new one: old leftover would be decrypted
  // as data of the new session, and a set m_shutdownDone would suppress its close_notify.
  m_leftover.clear();
  m_shutdownDone = false;
  if (m_contextValid) {  // a context left from an earlier connection
    m_functionTable->DeleteSecurityContext(&m_context);
    m_contextValid = false;
  }
  SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &outToken};
  uint32_t attributes = 0;
  SECURITY_STATUS status =
      m_functionTable->InitializeSecurityContextA(m_credentials, nullptr, m_hostName.c_str(), kContextRequirements,
                                                  SECURITY_NATIVE_DREP, nullptr, &m_context, &output, &attributes);
  // The first step has no server input yet, so a reply must still be needed, and even SEC_E_OK
  // counts as a failure. m_contextValid is false here, so a context created anyway is deleted on
  // the spot; Disconnect would pass over it.
  if (status != SEC_I_CONTINUE_NEEDED) {
    FreeToken(outToken);
    if (m_context.impl) m_functionTable->DeleteSecurityContext(&m_context);
    SetChannelError(kCodeContextFailed, FormatText(m_profile.firstStepFailed, status));
    return false;
  }
  if (outToken.cbBuffer != 0 && outToken.pvBuffer) {
    if (!SendToken(outToken)) {
      m_contextValid = true;  // the context exists; Disconnect deletes it
      SetChannelError(kCodeHandshakeTransport, FormatText(m_profile.firstSendFailed, WSAGetLastError()));
      return false;
    }
  }
  m_contextValid = true;
  CExtraData extra;
  status = ClientHandshakeLoop(&extra, true);
  // Server data that arrived with the last handshake bytes is saved for the first
  // ReceiveAndDecryptInto when the profile asks for it.
  if (m_profile.keepExtraAfterHandshake && extra.count > 0) {
    m_leftover.assign(reinterpret_cast<const char*>(extra.block.data()), extra.count);
  }
  return status == SEC_E_OK;
}

// Feeds received bytes to the package and sends its answers until the status is final. The first
// filled bytes of buffer are input not yet consumed, and a receive happens only when there are
// none or they form an incomplete message. On success, surplus input goes to extra.
SECURITY_STATUS CTlsClientChannel::ClientHandshakeLoop(CExtraData* extra, bool doInitialRead) {
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(kReceiveBufferSize);
  } catch (const std::bad_alloc&) {
    SetChannelError(kCodeOutOfMemory, "Out of memory in SSL Handshake.");
    return SEC_E_INTERNAL_ERROR;
  }
  size_t filled = 0;
  bool doRead = doInitialRead;
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  *extra = CExtraData{};
  while (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_INCOMPLETE_MESSAGE ||
         status == SEC_I_INCOMPLETE_CREDENTIALS) {
    if (filled == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      if (doRead) {
        int received =
            Receive(buffer.data() + filled, static_cast<int>(kReceiveBufferSize - filled), kHandshakeReceiveTimeoutMs);
        if (received == SOCKET_ERROR) {
          int error = WSAGetLastError();
          SetChannelError(error, FormatText("Socket Error %d receiving from server", error));
          return SEC_E_INTERNAL_ERROR;
        }
        if (received == 0) {
          SetChannelError(kCodeHandshakeTransport, "Server disconnected unexpectedly.");
          return SEC_E_INTERNAL_ERROR;
        }
        filled += static_cast<size_t>(received);
      } else {
        // Renegotiation starts with doInitialRead false: the first step runs on empty input, and
        // reading is turned on for the rounds after it.
        doRead = true;
      }
    }
    SecBuffer inBuffers[2] = {{static_cast<uint32_t>(filled), SECBUFFER_TOKEN, buffer.data()},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input{SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc output{SECBUFFER_VERSION, 1, &outToken};
    uint32_t attributes = 0;
    status = m_functionTable->InitializeSecurityContextA(m_credentials, &m_context, nullptr, kContextRequirements,
                                                         SECURITY_NATIVE_DREP, &input, nullptr, &output, &attributes);
    // A failed step may still return a token that tells the server why; it is sent before the
    // error is reported.
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
        (SecFailed(status) && (attributes & ISC_RET_EXTENDED_ERROR))) {
      if (outToken.cbBuffer != 0 && outToken.pvBuffer && !SendToken(outToken)) {
        SetChannelError(kCodeHandshakeTransport, FormatText(m_profile.loopSendFailed, WSAGetLastError()));
        return SEC_E_INTERNAL_ERROR;
      }
    }
    FreeToken(outToken);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_E_OK) {
      if (inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer > 0) {
        uint32_t count = inBuffers[1].cbBuffer;
        try {
          extra->block.assign(buffer.begin() + static_cast<std::ptrdiff_t>(filled - count),
                              buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        } catch (const std::bad_alloc&) {
          SetChannelError(kCodeOutOfMemory, "Out of memory in SSL Handshake.");
          return SEC_E_INTERNAL_ERROR;
        }
        extra->count = count;
        extra->type = SECBUFFER_TOKEN;
      }
      return SEC_E_OK;
    }
    if (SecFailed(status)) {
      SetChannelError(kCodeContextFailed, FormatText(m_profile.loopStepFailed, status));
      return status;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // No client certificate is offered: the same input goes in again.
      doRead = false;
      status = SEC_I_CONTINUE_NEEDED;
      continue;
    }
    // Unused input is the tail of the buffer and moves to the front. With filled at 300 and 100
    // bytes unused, bytes 200 to 299 go to offset 0 and filled becomes 100, so the next round
    // needs no receive.
    if (inBuffers[1].BufferType == SECBUFFER_EXTRA) {
      uint32_t count = inBuffers[1].cbBuffer;
      std::memmove(buffer.data(), buffer.data() + (filled - count), count);
      filled = count;
    } else {
      filled = 0;
    }
  }
  return status;
}

bool CTlsClientChannel::SetContextSizes() {
  SECURITY_STATUS status =
      m_functionTable->QueryContextAttributesA(&m_context, SECPKG_ATTR_STREAM_SIZES, &m_streamSizes);
  if (status != SEC_E_OK) {
    SetChannelError(kCodeStreamSizes,
                    FormatText("QueryContextAttributes return Error - %d(SetContextSizes)", static_cast<int>(status)));
    return false;
  }
  m_ioBuffer.clear();
  m_ioBuffer.shrink_to_fit();
  try {
    // Header, data and trailer of the largest record fit side by side, so EncryptSend can encrypt
    // in place without allocating.
    m_ioBuffer.resize(size_t{m_streamSizes.cbHeader} + m_streamSizes.cbMaximumMessage + m_streamSizes.cbTrailer);
  } catch (const std::bad_alloc&) {
    SetChannelError(kCodeOutOfMemory, "Out of Memory(SetContextSizes)");
    return false;
  }
  return true;
}

bool CTlsClientChannel::EncryptSend(const void* bytes, int length) {
  // Longer data is refused, not split, so callers have to send pieces of at most cbMaximumMessage
  // bytes. An empty m_ioBuffer means SetContextSizes has not prepared a session.
  if (length < 0 || static_cast<uint32_t>(length) > m_streamSizes.cbMaximumMessage || m_ioBuffer.empty()) {
    SetLastError(kCodeMessageTooLarge, "Message too large to Send!.");
    return false;
  }
  unsigned char* io = m_ioBuffer.data();
  if (length > 0) std::memcpy(io + m_streamSizes.cbHeader, bytes, static_cast<size_t>(length));
  // The parts must adjoin: with a 5-byte header and 100 bytes of data, the data starts at offset 5
  // and the trailer at 105.
  SecBuffer buffers[4] = {
      {m_streamSizes.cbHeader, SECBUFFER_STREAM_HEADER, io},
      {static_cast<uint32_t>(length), SECBUFFER_DATA, io + m_streamSizes.cbHeader},
      {m_streamSizes.cbTrailer, SECBUFFER_STREAM_TRAILER, io + m_streamSizes.cbHeader + length},
      {0, SECBUFFER_EMPTY, nullptr},
  };
  SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
  SECURITY_STATUS status = m_functionTable->EncryptMessage(&m_context, 0, &message, 0);
  if (SecFailed(status)) {
    SetLastError(kCodeEncryptFailed, FormatText("Error 0x%x Encrypting Message.", static_cast<unsigned>(status)));
    return false;
  }
  // EncryptMessage may shorten the trailer, so the length to send is the sum of the sizes it left,
  // not of those passed in.
  int total = static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
  if (Send(io, total) == SOCKET_ERROR) {
    SetLastError(kSendFailed, FormatText("Socket Error %d sending to Host", WSAGetLastError()));
    return false;
  }
  return true;
}

// Decrypts records until no input is left or text has grown past stopAfter. That limit is compared
// with the whole string, including what the caller already had in it, while decryptedCount covers
// this call alone. A record without data can end the call with kReceiveDone and a count of 0.
int CTlsClientChannel::ReceiveAndDecryptInto(int* decryptedCount, std::string* text, int timeoutMs, size_t stopAfter) {
  *decryptedCount = 0;
  std::vector<unsigned char> buffer(kReceiveBufferSize);
  size_t filled = 0;
  SECURITY_STATUS status = SEC_E_OK;
  for (;;) {
    // Leftover comes before anything still in the socket. As status starts at SEC_E_OK, decryption
    // is tried on it before a receive.
    if (!m_leftover.empty()) {
      filled = m_leftover.size() < kReceiveBufferSize ? m_leftover.size() : kReceiveBufferSize;
      std::memcpy(buffer.data(), m_leftover.data(), filled);
      m_leftover.clear();
    }
    if (filled == 0 || status == SEC_E_INCOMPLETE_MESSAGE) {
      int received = Receive(buffer.data() + filled, static_cast<int>(kReceiveBufferSize - filled), timeoutMs);
      if (received == SOCKET_ERROR) {
        SetChannelError(kCodeReceiveFailed, FormatText(m_profile.receiveSocketError, WSAGetLastError()));
        return kReceiveSocketError;
      }
      if (received == 0) {
        // With part of a record buffered, a receive of 0 is reported as a lost connection; with
        // nothing buffered it is a time-out.
        if (filled > 0) {
          SetChannelError(kCodeReceiveFailed, m_profile.receiveDisconnected);
          return kReceiveSocketError;
        }
        SetChannelError(kCodeReceiveTimeout, m_profile.receiveTimeout);
        return kReceiveTimeout;
      }
      filled += static_cast<size_t>(received);
    }
    SecBuffer buffers[4] = {{static_cast<uint32_t>(filled), SECBUFFER_DATA, buffer.data()}, {}, {}, {}};
    SecBufferDesc message{SECBUFFER_VERSION, 4, buffers};
    status = m_functionTable->DecryptMessage(&m_context, &message, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) continue;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      SetLastErrorText(m_profile.receiveSessionEnded);
      return kReceivePeerClosed;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      SetLastErrorText(FormatText("Error 0x%x returned by DecryptMessage.", static_cast<unsigned>(status)));
      return kReceiveDecryptFailed;
    }
    SecBuffer* data = nullptr;
    SecBuffer* extra = nullptr;
    for (int i = 1; i < 4; ++i) {
      if (!data && buffers[i].BufferType == SECBUFFER_DATA) data = &buffers[i];
      if (!extra && buffers[i].BufferType == SECBUFFER_EXTRA) extra = &buffers[i];
    }
    // The plaintext lies inside buffer, so it is copied out before the surplus is moved over it.
    if (data && data->cbBuffer > 0) {
      text->append(static_cast<const char*>(data->pvBuffer), data->cbBuffer);
      *decryptedCount += static_cast<int>(data->cbBuffer);
    }
    if (extra) {
      std::memmove(buffer.data(), extra->pvBuffer, extra->cbBuffer);
      filled = extra->cbBuffer;
    } else {
      filled = 0;
    }
    if (status == SEC_E_OK) {
      if (filled == 0) return kReceiveDone;
      // With stopAfter at 100, a text of 100 bytes goes on to the next record and one of 101
      // stops; the undecrypted rest waits in m_leftover.
      if (text->size() > stopAfter) {
        m_leftover.assign(reinterpret_cast<const char*>(buffer.data()), filled);
        return kReceiveDone;
      }
      continue;  // the next record is already here
    }
    // The peer asked for a new handshake.
    CExtraData handshakeExtra;
    if (ClientHandshakeLoop(&handshakeExtra, false) != SEC_E_OK) {
      SetLastErrorText(m_profile.receiveRenegotiateFailed);
      return kReceiveRenegotiateFailed;
    }
    // Data that followed the handshake goes to the front of the buffer and is decrypted next,
    // without a receive.
    if (handshakeExtra.count > 0) {
      std::memcpy(buffer.data(), handshakeExtra.block.data(), handshakeExtra.count);
      filled = handshakeExtra.count;
    }
  }
}

bool CTlsClientChannel::ShutdownTls() {
  if (!m_contextValid || m_shutdownDone) return true;
  // Set before the attempt, so a later Disconnect does not retry a failed one; the next handshake
  // clears it.
  m_shutdownDone = true;
  uint32_t shutdownCode = SCHANNEL_SHUTDOWN;
  SecBuffer control{sizeof(shutdownCode), SECBUFFER_TOKEN, &shutdownCode};
  SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
  // The control token only marks the context for shutdown; the InitializeSecurityContextA call
  // after it produces the close_notify to send.
  if (SecFailed(m_functionTable->ApplyControlToken(&m_context, &controlDesc))) {
    SetLastError(kCodeControlToken, GetLastErrorText());
    return false;
  }
  SecBuffer outToken{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc output{SECBUFFER_VERSION, 1, &outToken};
  uint32_t attributes = 0;
  SECURITY_STATUS status =
      m_functionTable->InitializeSecurityContextA(m_credentials, &m_context, nullptr, kContextRequirements,
                                                  SECURITY_NATIVE_DREP, nullptr, nullptr, &output, &attributes);
  if (SecFailed(status)) {
    FreeToken(outToken);
    SetLastError(kCodeContextFailed, GetLastErrorText());
    return false;
  }
  return SendToken(outToken);  // a failed send leaves 3003 from Send
}

bool CTlsClientChannel::Disconnect() {
  // The close_notify needs both the context and the open socket, so those are released after it.
  if (m_established) {
    ShutdownTls();
    m_established = false;
  }
  if (m_contextValid) {
    m_functionTable->DeleteSecurityContext(&m_context);
    m_contextValid = false;
  }
  Close();
  return true;
}

bool CTlsClientChannel::VerifyServerCertificate() {
  int code = 0;
  std::string text;
  if (CheckServerCertificate(m_functionTable, &m_context, m_hostName, &code, &text)) return true;
  // Sets the code directly, so a certificate failure carries it even when the profile keeps
  // handshake failures from doing so.
  SetLastError(code, std::move(text));
  return false;
}
