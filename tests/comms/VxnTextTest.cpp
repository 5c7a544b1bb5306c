// The Datawire error texts and the text side of the VXN protocol: escaping, the reply readers,
// the discovered URLs and the host texts the system accepts.
#include <gtest/gtest.h>

#include "comms/datawire/DatawireErrorText.h"
#include "comms/datawire/VxnText.h"

namespace {

// A raw code such as 8 finds its text under 50008, and 202 finds it under 50202, yet the message
// shows the number that was passed in. Codes without an entry, negative ones included, get the
// unknown text. The tab, the double blank and the missing "(Datawire)" after 50001 belong to the
// stored texts, so the lookup must not tidy them or add a suffix.
TEST(DatawireErrorText, LooksUpRawReturnCodesFiftyThousandHigherAndKeepsTheCodeAsGiven) {
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {8, "DW:8 Network or Bad Address (Datawire)"},
      {50008, "DW:50008 Network or Bad Address (Datawire)"},
      {20, "DW:20 Unknown Datawire Error"},
      {1005, "DW:1005 Unknown Datawire Error"},
      {-1, "DW:-1 Unknown Datawire Error"},
      {50042, "DW:50042 HTTP Error\t(Datawire)"},
      {50050, "DW:50050 Other Error  (Datawire)"},
      {202, "DW:202 Unable To Connect Host (Datawire)"},
      {50999, "DW:50999 TimeStamp Expired (Datawire)"},
      {50001, "DW:50001 Invalid Datawire ID (DID) Specified"},
      {50017, "DW:50017 Unknown Datawire Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(DatawireErrorText(c.code), c.text) << c.code;
}

TEST(VxnText, EscapingKeepsLettersAndDigitsAndRoundTripsEveryByte) {
  EXPECT_EQ(VxnEscape("SV.12"), "SV|2e12");
  // The literal is split because "\x1cb" would be taken as one hex escape, b being a hex digit.
  EXPECT_EQ(VxnEscape(std::string("a\x1c"
                                  "b")),
            "a|1cb");
  EXPECT_EQ(VxnEscape("\xff<&"), "|ff|3c|26");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The bar is neither letter nor digit and so must be escaped as well, or unescaping would take
  // it for the start of an escape.
  EXPECT_EQ(VxnUnescape(VxnEscape(all)), all);
  // Short or non-hex escapes read their leading hex digits only.
  EXPECT_EQ(VxnUnescape("x|4"), "x\x04");
  // The two characters behind the bar are used up even if they are not hex: "zz" gives a zero byte
  // and the 1 stays. The expected zero byte needs an explicit length, since a plain literal would
  // yield an empty string.
  EXPECT_EQ(VxnUnescape("|zz1"), std::string("\0", 1) + "1");
  EXPECT_EQ(VxnUnescape("|4zA"),
            "\x04"
            "A");
}

TEST(VxnText, ClientRefIsSevenDigitsAndTheFixedTail) {
  // 123 is padded with zeros to seven digits; 1000000 already fills them.
  EXPECT_EQ(FormatClientRef(123), "0000123V410000");
  EXPECT_EQ(FormatClientRef(1000000), "1000000V410000");
}

TEST(VxnText, TagAndAttributeReaders) {
  const std::string doc = "<a><b>one</b><b>two</b><c x=\"1\">no</c><Status StatusCode=' OK '/></a>";
  EXPECT_EQ(GetTagValue(doc, "b"), "one");
  // Occurrences are counted from 1, and asking for one too many gives an empty text, the same as
  // an empty element would.
  EXPECT_EQ(GetTagValue(doc, "b", 2), "two");
  EXPECT_EQ(GetTagValue(doc, "b", 3), "");
  EXPECT_EQ(GetTagValue(doc, "c"), "");  // an opening tag with attributes is not found
  EXPECT_EQ(GetTagValue("<b>open", "b"), "");
  // Either kind of quote is accepted and blanks around the value are trimmed. The element may
  // close itself or have an end tag.
  EXPECT_EQ(GetElementAttribute(doc, "Status", "StatusCode"), "OK");
  EXPECT_EQ(GetElementAttribute(doc, "c", "x"), "1");
  EXPECT_EQ(GetElementAttribute(doc, "c", "y"), "");
  EXPECT_EQ(GetElementAttribute("<Status StatusCode=\"Retry\"></Status>", "Status", "StatusCode"), "Retry");
  EXPECT_EQ(GetElementAttribute("<Status StatusCode=\"OK\">", "Status", "StatusCode"), "");  // no end
}

TEST(VxnText, ContentLengthHeaderSkipsOneCharacterAfterTheColon) {
  EXPECT_TRUE(IsContentLengthHeader("Content-Length: 120"));
  EXPECT_TRUE(IsContentLengthHeader("content-length:17"));
  EXPECT_FALSE(IsContentLengthHeader("XContent-Length: 1"));
  EXPECT_FALSE(IsContentLengthHeader("Content-Type: x"));
  EXPECT_EQ(GetContentLength("Content-Length: 120"), 120);
  // The 1 stands where the blank is expected and is skipped, which leaves 7.
  EXPECT_EQ(GetContentLength("Content-length:17"), 7);
}

// The service path is cut once, at the end: "c/sd/x/sd/104" keeps "c/sd/x". An empty URL element
// keeps its place as an empty entry. Neither of these two results would pass IsPlainHostText, so
// reading the URLs does not replace that check.
TEST(VxnText, DiscoveryUrlsLoseTheirSchemeAndServicePath) {
  const std::string reply =
      "<URL>https://a.example:8443/sd/104</URL><URL>b.example</URL><URL>https://c/sd/x/sd/104</URL><URL></URL>";
  const std::vector<std::string> urls = DiscoveryUrls(reply);
  ASSERT_EQ(urls.size(), 4u);
  EXPECT_EQ(urls[0], "a.example:8443");
  EXPECT_EQ(urls[1], "b.example");
  EXPECT_EQ(urls[2], "c/sd/x");
  EXPECT_EQ(urls[3], "");
  EXPECT_TRUE(DiscoveryUrls("<URL>open").empty());
}

TEST(VxnText, OnlyPlainHostsAndHostPortsAreAccepted) {
  const struct {
    std::string text;
    bool plain;
    std::string name;
    uint16_t port;
  } cases[] = {
      {"vxn.example.com", true, "vxn.example.com", 443},
      {"127.0.0.1:8443", true, "127.0.0.1", 8443},
      {"host:65535", true, "host", 65535},
      {"", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:", false, "", 0},
      {":443", false, "", 0},
      {"host:44a", false, "", 0},
      {"a b", false, "", 0},
      {"host\r\nX: y", false, "", 0},
      {"host/path", false, "", 0},
      {"user@host", false, "", 0},
      {"host:1:2", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string name = "unchanged";
    uint16_t port = 1;
    // The second argument is the port for a text that names none. IsPlainHostText must agree with
    // SplitHostText on every text.
    EXPECT_EQ(SplitHostText(c.text, 443, &name, &port), c.plain) << c.text;
    EXPECT_EQ(IsPlainHostText(c.text), c.plain) << c.text;
    if (c.plain) {
      EXPECT_EQ(name, c.name);
      EXPECT_EQ(port, c.port);
    } else {
      // A refused text must leave the caller's name untouched, which is why it starts with a
      // marker.
      EXPECT_EQ(name, "unchanged");
    }
  }
}

}  // namespace
