// The host end of a dial-up call: the block protocol a dial host speaks once the modems are
// connected, with a ValueLink host behind it.
//
//   host -> terminal  ENQ                      ready for a message (on connect and after each ACK)
//   terminal -> host  STX message ETX LRC      LRC = exclusive-or of the message bytes and ETX
//   host -> terminal  NAK, then ENQ            the frame's LRC did not match: send it again
//   host -> terminal  STX reply ETX LRC        the host's answer, framed the same way
//   terminal -> host  ACK | NAK                taken | LRC mismatch: the reply is sent again
//
// Bytes outside a frame are ignored. Faults can be queued for the coming exchanges (a NAK for a
// good frame, a reply with a wrong LRC, no reply, a dropped carrier, ...). CDialHost does no I/O
// of its own: it writes and schedules through CDialHostIo, which the modem simulator provides,
// and runs on the simulator's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace modemsim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEnq = 0x05;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;

// LRC of a block: ETX exclusive-or every byte of the text.
char BlockLrc(const std::string& text);
// STX text ETX LRC.
std::string FrameBlock(const std::string& text);

// One ValueLink host message -> the host's reply text ("" : the host does not answer).
using HostFunction = std::function<std::string(const std::string&)>;

// A misbehaviour of the host end for one exchange.
enum class CExchangeFault {
  NoEnq,         // no ENQ before the exchange (the terminal waits, then sends anyway)
  NakFrame,      // a good frame is answered NAK then ENQ, so the terminal sends it again
  NakNoEnq,      // a good frame is answered NAK and nothing else
  BadLrcOnce,    // the reply goes out with a wrong LRC, then correctly when the terminal NAKs it
  BadLrcAlways,  // every send of the reply has a wrong LRC
  NoReply,       // the host acts on the message, but its reply never goes out
  DropCarrier,   // the host acts on the message, then the carrier drops before the reply
  NoiseFirst,    // stray bytes (neither STX nor NAK) go out before the reply
};
// Names as the control channel spells them ("no-enq", "nak", ...); false for an unknown name.
bool ParseExchangeFault(const std::string& name, CExchangeFault* fault);
const char* ExchangeFaultName(CExchangeFault fault);

struct CDialHostTiming {
  int enqDelayMs = 0;       // connect or ACK -> ENQ
  int enqAfterNakMs = 100;  // NAK -> ENQ (kept apart so the terminal sees them as two answers)
  int replyDelayMs = 0;     // good frame -> reply
  int replyResends = 3;     // NAKs of one reply answered with a resend
};

class CDialHostIo {
public:
  virtual ~CDialHostIo() = default;
  virtual void SendToTerminal(const std::string& bytes) = 0;
  // Runs fn on the simulator's thread after ms, unless the call has ended by then.
  virtual void After(int ms, std::function<void()> fn) = 0;
  virtual void LoseCarrier() = 0;
  virtual void Note(const std::string& event) = 0;
  // The host's reply to a message (recorded by the simulator).
  virtual std::string AskHost(const std::string& message) = 0;
};

class CDialHost {
public:
  explicit CDialHost(CDialHostIo& io) : m_io(io) {}

  void SetTiming(const CDialHostTiming& timing) { m_timing = timing; }
  const CDialHostTiming& Timing() const { return m_timing; }
  // Faults apply to the coming exchanges in order, one each (NoEnq to the next ENQ).
  void QueueFault(CExchangeFault fault) { m_faults.push_back(fault); }
  void ClearFaults() { m_faults.clear(); }
  size_t PendingFaults() const { return m_faults.size(); }

  // A call is up: the state of the last call is forgotten and the host announces itself.
  void BeginCall();
  // One byte from the terminal.
  void Receive(char byte);

private:
  enum class CState { Idle, InFrame, Lrc, AwaitAck };

  void AnnounceReady(int delayMs);
  void FrameArrived();
  void SendReply();
  bool TakeFault(CExchangeFault* fault);

  CDialHostIo& m_io;
  CDialHostTiming m_timing;
  std::deque<CExchangeFault> m_faults;
  CState m_state = CState::Idle;
  std::string m_frame;
  std::string m_reply;
  bool m_badLrcOnce = false;
  bool m_badLrcAlways = false;
  bool m_noiseFirst = false;
  int m_resends = 0;
  uint64_t m_enqToken = 0;  // a pending ENQ is dropped when a frame starts meanwhile
};

}  // namespace modemsim
