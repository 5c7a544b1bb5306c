// The client half of the TLS layer, driven in the shape the host-side clients use, for tests that
// talk to a server engine over in-memory bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Tls.h"
#include "tools/tlspeer/TlsServerEngine.h"

namespace tlstest {

using namespace platform;
using tlspeer::CTlsServerEngine;

inline constexpr uint32_t kRequirements = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                          ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;

// The client half: credentials, a context and the calls in the clients' shape.
struct Client {
  PSecurityFunctionTableA table = InitSecurityInterfaceA();
  CredHandle credentials;
  CtxtHandle context;
  bool hasContext = false;
  std::string sessionName;  // given to the first call when not empty

  explicit Client(const char* caFile = nullptr) {
    SCHANNEL_CRED record;
    record.pszCaFile = caFile;
    record.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    record.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    EXPECT_EQ(table->AcquireCredentialsHandleA(UNISP_NAME_A, SECPKG_CRED_OUTBOUND, &record, &credentials), SEC_E_OK);
  }
  ~Client() {
    if (hasContext) table->DeleteSecurityContext(&context);
    table->FreeCredentialsHandle(&credentials);
  }

  // First call: the ClientHello.
  SECURITY_STATUS Start(const char* target, std::string* token) {
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    SecBuffer name{static_cast<uint32_t>(sessionName.size()), SECBUFFER_SESSION_NAME, sessionName.data()};
    SecBufferDesc nameDesc{SECBUFFER_VERSION, 1, &name};
    uint32_t attributes = 0;
    SECURITY_STATUS status =
        table->InitializeSecurityContextA(&credentials, nullptr, target, kRequirements, SECURITY_NATIVE_DREP,
                                          sessionName.empty() ? nullptr : &nameDesc, &context, &outDesc, &attributes);
    hasContext = context.impl != nullptr;
    TakeToken(out, token);
    return status;
  }

  // A handshake step: input bytes in, token and extra count out.
  SECURITY_STATUS Step(const std::string& input, std::string* token, uint32_t* extra = nullptr,
                       uint32_t* attributesOut = nullptr) {
    std::string bytes = input;
    SecBuffer in[2] = {{static_cast<uint32_t>(bytes.size()), SECBUFFER_TOKEN, bytes.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    SECURITY_STATUS status = table->InitializeSecurityContextA(
        &credentials, &context, nullptr, kRequirements, SECURITY_NATIVE_DREP, &inDesc, nullptr, &outDesc, &attributes);
    TakeToken(out, token);
    if (extra) *extra = in[1].BufferType == SECBUFFER_EXTRA ? in[1].cbBuffer : 0;
    if (attributesOut) *attributesOut = attributes;
    return status;
  }

  void TakeToken(SecBuffer& out, std::string* token) {
    if (token) token->assign(static_cast<const char*>(out.pvBuffer ? out.pvBuffer : ""), out.cbBuffer);
    if (out.pvBuffer) table->FreeContextBuffer(out.pvBuffer);
  }

  // Shuts the session down (the close_notify is dropped: no server reads it) and ends the
  // context, so the next Start begins a new one.
  void EndContext() {
    if (!hasContext) return;
    uint32_t shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof(shutdown), SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    EXPECT_EQ(table->ApplyControlToken(&context, &controlDesc), SEC_E_OK);
    std::string closeNotify;
    SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
    uint32_t attributes = 0;
    table->InitializeSecurityContextA(&credentials, &context, nullptr, kRequirements, SECURITY_NATIVE_DREP, nullptr,
                                      nullptr, &outDesc, &attributes);
    TakeToken(out, &closeNotify);
    table->DeleteSecurityContext(&context);
    hasContext = false;
    context = CtxtHandle{};
  }

  // Keeps the finished context's session under its name, or drops what is kept there.
  SECURITY_STATUS SessionControl(uint32_t flags) {
    SCHANNEL_SESSION_TOKEN session;
    session.dwFlags = flags;
    SecBuffer token{sizeof(session), SECBUFFER_TOKEN, &session};
    SecBufferDesc desc{SECBUFFER_VERSION, 1, &token};
    return table->ApplyControlToken(&context, &desc);
  }

  bool Resumed() {
    SecPkgContext_SessionInfo info;
    EXPECT_EQ(table->QueryContextAttributesA(&context, SECPKG_ATTR_SESSION_INFO, &info), SEC_E_OK);
    return (info.dwFlags & SSL_SESSION_RECONNECT) != 0;
  }

  // One decrypt call over the bytes; data and the bytes left over come back.
  SECURITY_STATUS Decrypt(std::string& bytes, std::string* data, std::string* extra) {
    SecBuffer buffers[4] = {{static_cast<uint32_t>(bytes.size()), SECBUFFER_DATA, bytes.data()}, {}, {}, {}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = table->DecryptMessage(&context, &desc, 0, nullptr);
    data->clear();
    extra->clear();
    for (int i = 1; i < 4; ++i) {
      if (buffers[i].BufferType == SECBUFFER_DATA && data->empty())
        data->assign(static_cast<char*>(buffers[i].pvBuffer), buffers[i].cbBuffer);
      if (buffers[i].BufferType == SECBUFFER_EXTRA && extra->empty())
        extra->assign(static_cast<char*>(buffers[i].pvBuffer), buffers[i].cbBuffer);
    }
    return status;
  }

  // EncryptMessage into a buffer sized from the stream sizes; the record or "" on failure.
  SECURITY_STATUS Encrypt(const std::string& plain, std::string* record) {
    SecPkgContext_StreamSizes sizes;
    EXPECT_EQ(table->QueryContextAttributesA(&context, SECPKG_ATTR_STREAM_SIZES, &sizes), SEC_E_OK);
    std::string io(sizes.cbHeader + plain.size() + sizes.cbTrailer, '\0');
    std::memcpy(io.data() + sizes.cbHeader, plain.data(), plain.size());
    SecBuffer buffers[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, io.data()},
                            {static_cast<uint32_t>(plain.size()), SECBUFFER_DATA, io.data() + sizes.cbHeader},
                            {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, io.data() + sizes.cbHeader + plain.size()},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    SECURITY_STATUS status = table->EncryptMessage(&context, 0, &desc, 0);
    record->clear();
    if (status == SEC_E_OK) record->assign(io.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
    return status;
  }
};

// Runs a whole handshake; serverTail is appended to the server's last flight.
inline void Handshake(Client& client, CTlsServerEngine& server, const std::string& serverTail = "",
                      uint32_t* extraAtEnd = nullptr, const char* target = "localhost") {
  std::string token;
  ASSERT_EQ(client.Start(target, &token), SEC_I_CONTINUE_NEEDED);
  SECURITY_STATUS status = SEC_I_CONTINUE_NEEDED;
  for (int round = 0; round < 10 && status == SEC_I_CONTINUE_NEEDED; ++round) {
    ASSERT_TRUE(server.Feed(token)) << server.LastError();
    std::string flight = server.TakeOutput();
    if (server.HandshakeDone()) flight += serverTail;
    uint32_t extra = 0;
    status = client.Step(flight, &token, &extra);
    if (status == SEC_E_OK && extraAtEnd) *extraAtEnd = extra;
  }
  ASSERT_EQ(status, SEC_E_OK);
  // A resumed handshake ends with the client's flight.
  if (!token.empty()) {
    ASSERT_TRUE(server.Feed(token)) << server.LastError();
  }
  ASSERT_TRUE(server.HandshakeDone());
}

}  // namespace tlstest
