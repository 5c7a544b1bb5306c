// The dial host's block protocol, byte by byte (see DialHost.h for the exchange).
#include "tools/modemsim/DialHost.h"

namespace modemsim {

namespace {

struct CFaultName {
  CExchangeFault fault;
  const char* name;
};
// Both lookups below read this table, so a fault missing here can be neither parsed nor named.
constexpr CFaultName kFaultNames[] = {
    {CExchangeFault::NoEnq, "no-enq"},
    {CExchangeFault::NakFrame, "nak"},
    {CExchangeFault::NakNoEnq, "nak-no-enq"},
    {CExchangeFault::BadLrcOnce, "bad-lrc"},
    {CExchangeFault::BadLrcAlways, "bad-lrc-always"},
    {CExchangeFault::NoReply, "no-reply"},
    {CExchangeFault::DropCarrier, "drop-carrier"},
    {CExchangeFault::NoiseFirst, "noise"},
};

}  // namespace

// Starting from ETX counts that byte in the check without its being in the text; STX is left out.
// For "A" (0x41) the result is 0x03 ^ 0x41 = 0x42.
char BlockLrc(const std::string& text) {
  char lrc = kEtx;
  for (char c : text) lrc = static_cast<char>(lrc ^ c);
  return lrc;
}

// "A" is sent as 02 41 03 42.
std::string FrameBlock(const std::string& text) {
  std::string frame(1, kStx);
  frame += text;
  frame += kEtx;
  frame += BlockLrc(text);
  return frame;
}

bool ParseExchangeFault(const std::string& name, CExchangeFault* fault) {
  for (const auto& entry : kFaultNames) {
    if (name == entry.name) {
      *fault = entry.fault;
      return true;
    }
  }
  return false;
}

const char* ExchangeFaultName(CExchangeFault fault) {
  for (const auto& entry : kFaultNames)
    if (entry.fault == fault) return entry.name;
  return "?";
}

// Queued faults are not cleared, so they carry over into the call; a NoEnq at the front is used up
// at once by AnnounceReady.
void CDialHost::BeginCall() {
  m_state = CState::Idle;
  m_frame.clear();
  m_reply.clear();
  m_badLrcOnce = m_badLrcAlways = m_noiseFirst = false;
  AnnounceReady(m_timing.enqDelayMs);
}

bool CDialHost::TakeFault(CExchangeFault* fault) {
  if (m_faults.empty()) return false;
  *fault = m_faults.front();
  m_faults.pop_front();
  return true;
}

void CDialHost::AnnounceReady(int delayMs) {
  if (!m_faults.empty() && m_faults.front() == CExchangeFault::NoEnq) {
    m_faults.pop_front();
    m_io.Note("host: no ENQ (fault)");
    return;
  }
  // Each announcement gets a new number, and the timer sends its ENQ only if that number is still
  // the latest. A timer holding 4 does nothing once the counter is 5.
  uint64_t token = ++m_enqToken;
  m_io.After(delayMs, [this, token] {
    if (token != m_enqToken) return;
    m_io.Note("host: ENQ");
    m_io.SendToTerminal(std::string(1, kEnq));
  });
}

void CDialHost::Receive(char byte) {
  switch (m_state) {
    case CState::AwaitAck:
      if (byte == kAck) {
        m_io.Note("host: ACK");
        m_state = CState::Idle;
        AnnounceReady(m_timing.enqDelayMs);
        return;
      }
      if (byte == kNak) {
        // With replyResends at 3, three NAKs each bring the reply again and the fourth gives it
        // up, with no new ENQ.
        if (++m_resends > m_timing.replyResends) {
          m_io.Note("host: NAK, reply given up");
          m_state = CState::Idle;
          return;
        }
        m_io.Note("host: NAK, reply sent again");
        SendReply();
        return;
      }
      if (byte != kStx) return;  // anything else while waiting for the ACK is ignored
      [[fallthrough]];           // a new frame instead of an ACK
    case CState::Idle:
      if (byte == kStx) {
        // Makes a pending ENQ stale, so it cannot go out in the middle of the terminal's frame.
        ++m_enqToken;
        m_frame.clear();
        m_state = CState::InFrame;
      }
      return;
    case CState::InFrame:
      if (byte == kEtx)
        m_state = CState::Lrc;
      else if (byte == kStx)
        m_frame.clear();  // a fresh start of the frame
      else
        m_frame += byte;
      return;
    case CState::Lrc:
      // The byte after ETX is taken as the LRC whatever its value, even one equal to STX or ETX.
      // Idle is set first because FrameArrived may move on to AwaitAck.
      m_state = CState::Idle;
      if (byte != BlockLrc(m_frame)) {
        m_io.Note("host: bad LRC on the terminal's frame, NAK");
        m_io.SendToTerminal(std::string(1, kNak));
        AnnounceReady(m_timing.enqAfterNakMs);
        return;
      }
      FrameArrived();
      return;
  }
}

void CDialHost::FrameArrived() {
  m_io.Note("host: frame " + std::to_string(m_frame.size()) + " bytes");
  m_badLrcOnce = m_badLrcAlways = m_noiseFirst = false;
  CExchangeFault fault;
  // At most one fault is taken for each frame with a good LRC. Those that return here leave the
  // state Idle; the others set a flag for SendReply and go on.
  if (TakeFault(&fault)) {
    m_io.Note(std::string("host: fault ") + ExchangeFaultName(fault));
    switch (fault) {
      case CExchangeFault::NakFrame:
        m_io.SendToTerminal(std::string(1, kNak));
        AnnounceReady(m_timing.enqAfterNakMs);
        return;
      case CExchangeFault::NakNoEnq:
        m_io.SendToTerminal(std::string(1, kNak));
        return;
      case CExchangeFault::NoReply:
        m_io.AskHost(m_frame);  // the host acts on the message; its reply is lost
        return;
      case CExchangeFault::DropCarrier:
        // The host still acts on the message before the line drops, so the terminal cannot tell
        // whether it was processed.
        m_io.AskHost(m_frame);
        m_io.LoseCarrier();
        return;
      case CExchangeFault::BadLrcOnce:
        m_badLrcOnce = true;
        break;
      case CExchangeFault::BadLrcAlways:
        m_badLrcAlways = true;
        break;
      case CExchangeFault::NoiseFirst:
        m_noiseFirst = true;
        break;
      case CExchangeFault::NoEnq:
        break;  // only acts on an ENQ; taken here it has no effect
    }
  }
  // Kept in a member because a NAK makes SendReply build the frame again from it.
  m_reply = m_io.AskHost(m_frame);
  if (m_reply.empty()) {
    m_io.Note("host: no reply");
    return;
  }
  m_resends = 0;
  m_state = CState::AwaitAck;
  m_io.After(m_timing.replyDelayMs, [this] {
    // The state is looked at again when the delay ends: if a new frame has begun meanwhile, this
    // reply is not sent over it.
    if (m_state == CState::AwaitAck) SendReply();
  });
}

void CDialHost::SendReply() {
  std::string frame = FrameBlock(m_reply);
  if (m_badLrcOnce || m_badLrcAlways) {
    // Flipping the lowest bit always gives a wrong LRC, such as 0x43 for 0x42. The one-time flag
    // is then cleared so a resend is correct, while BadLrcAlways lasts until the next frame.
    frame.back() = static_cast<char>(frame.back() ^ 0x01);
    m_badLrcOnce = false;
    m_io.Note("host: reply with a wrong LRC");
  } else {
    m_io.Note("host: reply " + std::to_string(m_reply.size()) + " bytes");
  }
  if (m_noiseFirst) {
    // The noise goes ahead of STX and leaves the frame itself intact, so a terminal has to skip to
    // STX. A resend comes without it.
    frame = std::string("\r\n\x7f noise \x11\r\n") + frame;
    m_noiseFirst = false;
  }
  m_io.SendToTerminal(frame);
}

}  // namespace modemsim
