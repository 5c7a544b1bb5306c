// The pieces of the parameter-portal client that need no peer: URL encoding, the password mask,
// message framing, taking a received message apart, telling when it is complete, the request
// text, and the settings a download needs before it connects.
#include "comms/portal/VornClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/TextHelpers.h"
#include "platform/Settings.h"
#include "tests/support/FixedClock.h"

namespace {

// A string rather than a char, so that it joins the literals below with +. The encoding cases
// expect it to come out as %1c, which pins FS to byte 0x1c.
const std::string kFs(1, FS);

using Values = std::vector<std::pair<std::string, std::string>>;

// Writes the pairs in list order. A key may occur twice, and the download test counts on the later
// value replacing the earlier one.
void SetPortal(platform::CSettings& settings, const Values& values) {
  for (const auto& [key, value] : values) settings.Set("portal", key, value);
}

}  // namespace

TEST(UrlEncodeTest, LettersAndDigitsStayBlanksBecomePlusEverythingElseIsEscapedInLowerCase) {
  // The bytes 0xff and 0x80 must give two hex digits each, so a char may not be sign-extended
  // before it is formatted. The text with a zero byte is built with an explicit length, because a
  // plain literal would end at "a".
  const struct {
    std::string text, encoded;
  } cases[] = {
      {"a b/c", "a+b%2fc"},
      {"AZaz09", "AZaz09"},
      {"", ""},
      {"K=V" + kFs, "K%3dV%1c"},
      {"\r\n\t", "%0d%0a%09"},
      {"\xff\x80~-_.", "%ff%80%7e%2d%5f%2e"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
}

// The key is compared as a number read from the start of the item: leading blanks and a plus sign
// are skipped and reading ends at the first non-digit, so " 010" and "+10x" count as 10 while 100,
// 1 and -10 do not. The mask runs from behind the fourth bar to the next FS or the end of the
// text, so "10=x|AN2|0|12|s3cr;t" ends in six X. Because the mask is as long as the value, the
// text keeps its length.
TEST(MaskPortalPasswordTest, OnlyTheValueOfParameterTenIsOverwrittenWithItsLength) {
  const struct {
    std::string why, text, masked;
  } cases[] = {
      {"after the fourth bar", "9=x|YN1|0|0|Y" + kFs + "10=x|AN2|0|12|s3cr;t" + kFs + "11=x|YN1|0|0|N" + kFs,
       "9=x|YN1|0|0|Y" + kFs + "10=x|AN2|0|12|XXXXXX" + kFs + "11=x|YN1|0|0|N" + kFs},
      {"last item without FS", "10=a|b|c|d|pw", "10=a|b|c|d|XX"},
      {"a bar inside the password", "10=a|b|c|d|p|w" + kFs, "10=a|b|c|d|XXX" + kFs},
      {"fewer than four bars: the whole value", "10=secret" + kFs + "1=x", "10=XXXXXX" + kFs + "1=x"},
      {"keys the check reads as 10", " 010=a|b|c|d|pw" + kFs + "+10x=a|b|c|d|pw",
       " 010=a|b|c|d|XX" + kFs + "+10x=a|b|c|d|XX"},
      {"first item after the headers", "Content-Length: 19\r\n\r\n10=x|AN2|0|12|abcd",
       "Content-Length: 19\r\n\r\n10=x|AN2|0|12|XXXX"},
      {"other numbers untouched", "100=a|b|c|d|v" + kFs + "1=a|b|c|d|10" + kFs + "-10=a|b|c|d|v",
       "100=a|b|c|d|v" + kFs + "1=a|b|c|d|10" + kFs + "-10=a|b|c|d|v"},
      {"empty password", "10=x|AN2|0|12|" + kFs, "10=x|AN2|0|12|" + kFs},
      {"no items", "Content-Length: 0\r\n\r\n", "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPortalPassword(c.text), c.masked) << c.why;
}

TEST(VornClientTest, FrameMessageWritesTheLengthHeaderAndRefusesPayloadsShorterThanTwo) {
  // Framing works on the payload alone, so the client can do without the three objects its
  // constructor takes.
  CVornClient client(nullptr, nullptr, nullptr);
  EXPECT_TRUE(client.FrameMessage("OK"));
  EXPECT_EQ(client.GetFramedMessage(), "Content-Length: 2\r\n\r\nOK");
  EXPECT_FALSE(client.FrameMessage("X"));
  EXPECT_FALSE(client.FrameMessage(""));
  // The two refused payloads must leave the frame built for "OK" in place, neither emptied nor
  // half written.
  EXPECT_EQ(client.GetFramedMessage(), "Content-Length: 2\r\n\r\nOK");
  // Four digits show that the length is written as plain decimal, without padding or grouping.
  const std::string payload(1234, 'p');
  EXPECT_TRUE(client.FrameMessage(payload));
  EXPECT_EQ(client.GetFramedMessage(), "Content-Length: 1234\r\n\r\n" + payload);
}

// SplitHeaders cuts at the first empty line and hands back everything behind it as the body, even
// if that holds further empty lines. Parse builds on the same split and accepts a message when it
// has at least one header line and a body that is not empty. The announced length plays no part in
// it: "H" alone is enough of a header.
TEST(VornResponseTest, SplitHeadersAndParse) {
  const struct {
    std::string why, message;
    std::vector<std::string> headers;
    std::string body;
    bool accepted;
  } cases[] = {
      {"usual message", "Content-Length: 4\r\n\r\nABCD", {"Content-Length: 4"}, "ABCD", true},
      {"any headers, bare line feeds",
       "X-One: 1\nContent-Length: 2\n\nAB",
       {"X-One: 1", "Content-Length: 2"},
       "AB",
       true},
      {"body kept unchanged", "H\r\n\r\nA\r\n\r\nB", {"H"}, "A\r\n\r\nB", true},
      {"carriage returns inside a header dropped", "A\rB\r\n\r\nx", {"AB"}, "x", true},
      {"length 0: empty body", "Content-Length: 0\r\n\r\n", {"Content-Length: 0"}, "", false},
      {"no header line", "\r\nABCD", {}, "ABCD", false},
      {"no empty line: all headers", "Content-Length: 4\r\nABCD", {"Content-Length: 4", "ABCD"}, "", false},
      {"nothing", "", {}, "", false},
  };
  for (const auto& c : cases) {
    CVornResponse response;
    // Both outputs start with old content, so a split that appends to them or leaves them alone on
    // an empty message is noticed.
    std::vector<std::string> headers{"stale"};
    std::string body = "stale";
    EXPECT_EQ(response.SplitHeaders(c.message, headers, body), static_cast<int>(c.headers.size())) << c.why;
    EXPECT_EQ(headers, c.headers) << c.why;
    EXPECT_EQ(body, c.body) << c.why;
    EXPECT_EQ(response.Parse(c.message), c.accepted) << c.why;
    // The status does not come from the message, which has no status line: 200 stands for accepted
    // and 0 for nothing accepted yet.
    EXPECT_EQ(response.GetStatus(), c.accepted ? 200 : 0) << c.why;
    EXPECT_EQ(response.GetBody(), c.accepted ? c.body : "") << c.why;
  }
  // A failed parse leaves an earlier accepted message as it was; Reset clears it.
  CVornResponse response;
  ASSERT_TRUE(response.Parse("H\r\n\r\nfirst"));
  EXPECT_FALSE(response.Parse("H\r\n\r\n"));
  EXPECT_EQ(response.GetStatus(), 200);
  EXPECT_EQ(response.GetBody(), "first");
  response.Reset();
  EXPECT_EQ(response.GetStatus(), 0);
  EXPECT_EQ(response.GetBody(), "");
}

// The bytes behind an empty line must equal the announced length exactly; one too many is as
// incomplete as one too few. If the first empty line does not fit, later ones are tried: with
// length 4 and "X\r\n\r\nABCD" behind the headers, the first leaves 9 bytes and the second leaves
// 4, which completes the message. Without a length line, or with length 0, the first empty line is
// enough, whatever follows. In "Content-Length:12" the 1 is skipped as if it were the blank, so
// the length is 2 and "AB" completes it.
TEST(VornClientTest, MessageIsCompleteWhenTheAnnouncedLengthFollowsTheEmptyLine) {
  const struct {
    std::string why, buffer;
    bool complete;
  } cases[] = {
      {"exact", "Content-Length: 4\r\n\r\nABCD", true},
      {"short", "Content-Length: 4\r\n\r\nABC", false},
      {"longer than announced", "Content-Length: 4\r\n\r\nABCDE", false},
      {"no empty line yet", "Content-Length: 4\r\n", false},
      {"header line not ended", "Content-Length: 4", false},
      {"length 0 complete at the empty line", "Content-Length: 0\r\n\r\n", true},
      {"no length line complete at the empty line", "X: y\r\n\r\nanything", true},
      {"name in any case", "content-LENGTH: 3\n\nabc", true},
      {"the character after the colon is skipped whatever it is", "Content-Length:12\r\n\r\nAB", true},
      {"blanks before the digits", "Content-Length:    3\r\n\r\nabc", true},
      {"digits end at the first other character", "Content-Length: 3x9\r\n\r\nabc", true},
      {"not a length line: must start with c", " Content-Length: 4\r\n\r\nAB", true},
      {"not a length line: too short", "Content-Length\r\n\r\nAB", true},
      {"huge length never complete", "Content-Length: 99999999999999999999\r\n\r\nAB", false},
      {"scan goes on into the body", "Content-Length: 4\r\n\r\nX\r\n\r\nABCD", true},
      {"body counted in raw bytes", "Content-Length: 6\r\n\r\nA\r\n\r\nB", true},
      {"empty buffer", "", false},
  };
  // One client serves all the cases, so a length found in one buffer must not linger into the
  // next.
  CVornClient client(nullptr, nullptr, nullptr);
  for (const auto& c : cases) {
    client.SetReceiveBufferForTest(c.buffer);
    EXPECT_EQ(client.IsMessageComplete(), c.complete) << c.why;
  }
}

TEST(VornClientTest, ParameterRequestCarriesEveryItemInOrder) {
  // The fixed clock makes the SDT item predictable: this second gives 20240203080509.
  testsupport::CFixedClock clock(1706947509);  // 2024-02-03 08:05:09 UTC
  platform::CSettings settings;
  // The blank in "M 42" shows that values go into the request as they are, without URL encoding.
  SetPortal(settings, {{"primary_server", "portal.example"}, {"device_id", "DEV-7"}, {"machine_id", "M 42"}});
  CVornClient client(nullptr, nullptr, &settings);
  ASSERT_TRUE(client.BuildParametersRequest("00112233445566778899AABBCCDDEEFF", "ABCD"));
  // FS ends every item, the last one included, and so counts towards the length in the header.
  const std::string payload = "REQ=ORVO_PARAMETERS" + kFs + "AVER=5.04" + kFs + "CC=00112233445566778899AABBCCDDEEFF" +
                              kFs + "CR=ABCD" + kFs + "DEVID=DEV-7" + kFs + "MACHINE_ID=M 42" + kFs + "PVER=3" + kFs +
                              "PHVER=1" + kFs + "SDT=20240203080509" + kFs;
  EXPECT_EQ(client.GetFramedMessage(), "Content-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
}

TEST(VornClientTest, DownloadWithoutTheNeededSettingsFailsAtOnceNamingTheKey) {
  // Loopback and port 1 keep a connection attempt on this machine, should a check let a case
  // through.
  const Values complete = {{"primary_server", "127.0.0.1:1"}, {"device_id", "D1"}, {"machine_id", "M1"}};
  const auto without = [&](const std::string& key) {
    auto values = complete;
    std::erase_if(values, [&](const auto& v) { return v.first == key; });
    return values;
  };
  // Appends instead of replacing, so a key already in the complete set occurs twice and SetPortal
  // writes the new value last.
  const auto with = [&](const std::string& key, const std::string& value) {
    auto values = complete;
    values.push_back({key, value});
    return values;
  };
  const struct {
    Values values;
    std::string text;
  } cases[] = {
      {without("device_id"), "missing required setting [portal] device_id"},
      {without("machine_id"), "missing required setting [portal] machine_id"},
      {without("primary_server"), "missing required setting [portal] primary_server"},
      {with("device_id", ""), "missing required setting [portal] device_id"},
      {with("primary_server", "host:0"),
       "invalid setting [portal] primary_server: the port after ':' must be a number from 1 to 65535"},
      {with("primary_server", "host:"),
       "invalid setting [portal] primary_server: the port after ':' must be a number from 1 to 65535"},
      {with("primary_server", ":443"), "invalid setting [portal] primary_server: no host name"},
      {with("secondary_server", "host:70000"),
       "invalid setting [portal] secondary_server: the port after ':' must be a number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    // Fresh settings for every case: a key written by an earlier one would hide that it is missing
    // here.
    platform::CSettings settings;
    SetPortal(settings, c.values);
    CVornClient client(nullptr, nullptr, &settings);
    // An empty device_id is reported as missing, just like an absent one, whereas a server text
    // that is present but malformed is reported as invalid. A bad secondary_server fails the
    // download even though the primary one is well formed.
    EXPECT_FALSE(client.DownloadParameters());
    EXPECT_EQ(client.GetLastErrorText(), c.text);
    EXPECT_FALSE(client.IsOpen());
  }
}

// Without a colon the port is 443. With one, it must consist of digits and lie between 1 and
// 65535, so "+1" is refused although it would read as 1.
TEST(PortalSettingsTest, ServerNameWithOrWithoutPort) {
  const struct {
    std::string value;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"portal.example.com", true, "portal.example.com", 443},
      {"portal.example.com:8443", true, "portal.example.com", 8443},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"h:65536", false, "", 0},
      {"h:+1", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:123456", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    CPortalServer server;
    std::string error;
    EXPECT_EQ(ParsePortalServer("primary_server", c.value, &server, &error), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(server.host, c.host);
      EXPECT_EQ(server.port, c.port);
    } else {
      // The reason after the prefix depends on what is wrong, so just the part naming the key is
      // compared here.
      EXPECT_NE(error.find("invalid setting [portal] primary_server: "), std::string::npos) << c.value;
    }
  }
}
