/*
 * Checks, down to padding and newlines, the text that iax_showframe and iax_showframe_sockaddr
 * print for IAX frames. A test lays out a frame in memory, passes it to the printer and compares
 * what has gathered in the shared list out_lines. The fixture's helpers build on one another: rx()
 * dumps one received frame, elements() keeps what follows the two header lines, and value_of()
 * cuts a single element's line down to its value. Since out_lines grows with each dump, code that
 * dumps more than once either clears it in between or indexes into the combined result.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture.h"
#include "support/fake_network.h"
#include "wire/frame.h"

namespace {

using wiretest::out_lines;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

class Trace : public wiretest::WireTest {
  protected:
    // Traces a received full frame of `type`/`subclass_byte` with `payload`.
    Lines rx(uint8_t type, uint8_t sc, const Bytes &payload = {}, bool retrans = false) {
        // The full-frame flag shares a 16-bit field with the source call number, and the
        // retransmit flag shares one with the destination number. The expected texts show the
        // numbers without these bits, so call 1 prints as 00001.
        iax::full_header_fields h;
        h.scallno = IAX_FLAG_FULL | 1;
        h.dcallno = static_cast<uint16_t>((retrans ? IAX_FLAG_RETRANS : 0) | 2);
        h.ts = 123;
        h.oseqno = 4;
        h.iseqno = 5;
        h.type = type;
        h.subclass_byte = sc;
        Bytes frame(IAX_FULL_HEADER_SIZE);
        iax::write_full_header(frame.data(), frame.size(), h);
        frame.insert(frame.end(), payload.begin(), payload.end());
        out_lines.clear();
        // The length passed is that of the payload alone, without the header. With no iax_frame
        // given, the header pointer is the only source for the dump.
        iax_showframe(nullptr, reinterpret_cast<const iax_header *>(frame.data()), 1, &addr,
                      static_cast<int>(payload.size()));
        return out_lines;
    }

    // The element lines only (the two header lines dropped).
    Lines elements(const Bytes &payload) {
        Lines all = rx(IAX_FRAME_IAX, IAX_CMD_NEW, payload);
        EXPECT_GE(all.size(), 2u);
        return Lines(all.begin() + 2, all.end());
    }

    // Expects a payload that lists exactly one element, giving its line plus the closing blank
    // line. The search stops at the first " : ", so separators inside a nested provisioning value
    // stay in the result. The 4 takes off the three separator characters and the final newline: "
    // REFRESH         : 60\n" has 24 characters with the separator at 18, leaving 24 - 18 - 4 = 2
    // characters, "60".
    std::string value_of(const Bytes &element) {
        Lines lines = elements(element);
        EXPECT_EQ(lines.size(), 2u);
        // A failed EXPECT lets the function run on, so lines[0] needs this guard.
        if (lines.empty())
            return "";
        const std::string &l = lines[0];
        const auto colon = l.find(" : ");
        return colon == std::string::npos ? l : l.substr(colon + 3, l.size() - colon - 4);
    }

    struct sockaddr_in addr = iaxtest::make_addr("127.0.0.1", 4569);
};

TEST_F(Trace, ReceivedFrameShowsBothHeaderLines) {
    EXPECT_EQ(
        rx(IAX_FRAME_IAX, IAX_CMD_PING),
        (Lines{"Rx-Frame Retry[ No] -- OSeqno: 004 ISeqno: 005 Type: IAX     Subclass: PING   \n",
               "   Timestamp: 00123ms  SCall: 00001  DCall: 00002 [127.0.0.1:4569]\n"}));
    EXPECT_EQ(rx(IAX_FRAME_IAX, IAX_CMD_PING, {}, true)[0].substr(0, 20), "Rx-Frame Retry[Yes] ");
}

TEST_F(Trace, SentFrameShowsItsRetryCount) {
    iax::full_header_fields h;
    // 0x7fff is the largest call number that fits beside the flag bit, and it must print as 32767.
    h.scallno = IAX_FLAG_FULL | 0x7fff;
    h.dcallno = IAX_FLAG_RETRANS | 3; // masked away in the call number
    h.ts = 4294967295u;
    h.type = IAX_FRAME_IAX;
    h.subclass_byte = IAX_CMD_ACK;
    iax_frame *f = iax_frame_new(IAX_DIRECTION_OUT, 0);
    ASSERT_NE(f, nullptr);
    // Places the header so that it ends exactly where the headroom ends.
    f->data = f->headroom + IAX_FRAME_HEADROOM - IAX_FULL_HEADER_SIZE;
    iax::write_full_header(f->data, IAX_FULL_HEADER_SIZE, h);
    f->retries_left = 10;
    iax_showframe(f, nullptr, 0, &addr, 0);
    // The minus sign counts towards the three-character width, so -1 prints as -01 where 10 prints
    // as 010.
    f->retries_left = -1;
    iax_showframe(f, nullptr, 0, &addr, 0);
    iax_frame_free(f);
    ASSERT_EQ(out_lines.size(), 4u);
    EXPECT_EQ(out_lines[0],
              "Tx-Frame Retry[010] -- OSeqno: 000 ISeqno: 000 Type: IAX     Subclass: ACK    \n");
    EXPECT_EQ(out_lines[1],
              "   Timestamp: 4294967295ms  SCall: 32767  DCall: 00003 [127.0.0.1:4569]\n");
    EXPECT_EQ(out_lines[2].substr(0, 20), "Tx-Frame Retry[-01] ");
}

TEST_F(Trace, TypeAndSubclassTexts) {
    struct Case {
        uint8_t type, sc;
        const char *type_text, *sc_text;
    };
    // Known type names are padded to seven characters, while unknown types and subclasses show
    // their number as "(n?)". Voice and image subclasses print as the plain byte, so 0x82 gives
    // 130, and a DTMF subclass prints as its character.
    const Case cases[] = {
        {0, 0, "(0?)", "0"},
        {12, 1, "(12?)", "1"},
        {IAX_FRAME_HTML, 16, "(9?)", "16"},
        {IAX_FRAME_CNG, 10, "(10?)", "10"},
        {IAX_FRAME_VOICE, 0x82, "VOICE  ", "130"},
        {IAX_FRAME_DTMF, '5', "DTMF   ", "5"},
        {IAX_FRAME_IAX, 0, "IAX    ", "(0?)"},
        {IAX_FRAME_IAX, IAX_CMD_UNQUELCH, "IAX    ", "UNQULCH"},
        {IAX_FRAME_IAX, IAX_CMD_FWDATA, "IAX    ", "FWDATA"},
        {IAX_FRAME_IAX, 38, "IAX    ", "(38?)"},
        {IAX_FRAME_IAX, 39, "IAX    ", "(39?)"},
        {IAX_FRAME_IAX, IAX_CMD_CALLTOKEN, "IAX    ", "CALLTOKEN"},
        {IAX_FRAME_IAX, 41, "IAX    ", "(41?)"},
        {IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, "CONTROL", "RINGING"},
        {IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION, "CONTROL", "CONGESTION "},
        {IAX_FRAME_CONTROL, IAX_CONTROL_OPTION, "CONTROL", "OPTION "},
        {IAX_FRAME_CONTROL, 12, "CONTROL", "(12?)"},
        {IAX_FRAME_IMAGE, 0x80, "IMAGE  ", "128"},
    };
    for (const Case &c : cases) {
        const std::string expected =
            std::string("Type: ") + c.type_text + " Subclass: " + c.sc_text + "\n";
        const std::string line = rx(c.type, c.sc)[0];
        // Comparing from "Type: " to the end of the line also covers the padding and the newline.
        EXPECT_EQ(line.substr(line.find("Type: ")), expected);
    }
}

TEST_F(Trace, RegistrationRequestListsItsElementsPadded) {
    const Bytes payload = {IAX_IE_USERNAME, 4, 'u', 's', 'e', 'r', IAX_IE_REFRESH, 2, 0, 60};
    EXPECT_EQ(elements(payload),
              (Lines{"   USERNAME        : user\n", "   REFRESH         : 60\n", "\n"}));
}

TEST_F(Trace, LongNamesAreCutAtFifteenCharacters) {
    EXPECT_EQ(elements({IAX_IE_CALLINGTNS, 2, 0, 1})[0], "   CALLING TRANSIT : 1\n");
}

TEST_F(Trace, ValueTexts) {
    struct Case {
        Bytes element;
        const char *text;
    };
    // Numbers are read high byte first: 0xff, 0xfe gives 65534, and port bytes 0x11, 0xd9 give
    // 4569. Sampling rates are a bit mask: 5 sets bits 0 and 2, hence "8khz,16khz", while 0xff40
    // has none of the six named bits. AUTOANSWER appears twice because a final two-byte element is
    // not listed; the second one keeps the first from being last. In the last case 7 + 2 = 9 bytes
    // are claimed with 3 left.
    const Case cases[] = {
        {{IAX_IE_CAPABILITY, 4, 0xff, 0xff, 0xff, 0xff}, "4294967295"},
        {{IAX_IE_CAPABILITY, 3, 0, 0, 1}, "Invalid INT"},
        {{IAX_IE_VERSION, 2, 0xff, 0xfe}, "65534"},
        {{IAX_IE_VERSION, 1, 2}, "Invalid SHORT"},
        {{IAX_IE_IAX_UNKNOWN, 1, 200}, "200"},
        {{IAX_IE_CALLINGPRES, 2, 0, 1}, "Invalid BYTE"},
        {{IAX_IE_APPARENT_ADDR, 16, 2, 0, 0x11, 0xd9, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0},
         "IPV4 10.1.2.3:4569"},
        {{IAX_IE_APPARENT_ADDR, 4, 10, 1, 2, 3}, "Invalid Address"},
        {{IAX_IE_APPARENT_ADDR,
          28,
          10,
          0,
          0x11,
          0xda,
          0,
          0,
          0,
          0,
          0x20,
          1,
          0x0d,
          0xb8,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          0,
          1,
          0,
          0,
          0,
          0},
         "IPV6 [2001:db8::1]:4570"},
        {{IAX_IE_APPARENT_ADDR, 17, 2, 0, 0x11, 0xd9, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "Invalid Address"},
        {{IAX_IE_SAMPLINGRATE, 2, 0, 5}, "8khz,16khz"},
        {{IAX_IE_SAMPLINGRATE, 2, 0xff, 0x3f}, "8khz,11.025khz,16khz,22.05khz,44.1khz,48khz"},
        {{IAX_IE_SAMPLINGRATE, 2, 0xff, 0x40}, "None specified!\n"},
        {{IAX_IE_SAMPLINGRATE, 1, 1}, "Invalid SHORT"},
        {{IAX_IE_PASSWORD, 3, 's', 'e', 'c'}, "3 bytes"},
        {{IAX_IE_ENCRYPTION, 1, 1}, "1"},
        {{IAX_IE_ENCRYPTION, 2, 0, 3}, "3"},
        {{IAX_IE_ENCRYPTION, 3, 0, 0, 1}, "Invalid SHORT"},
        {{IAX_IE_ENCKEY, 4, 'k', 'e', 'y', '!'}, "4 bytes"}, // a key is never printed
        {{IAX_IE_AUTOANSWER, 0, IAX_IE_AUTOANSWER, 0}, "Present"},
        {{IAX_IE_FWBLOCKDATA, 2, 0, 0}, "2 bytes"},
        {{IAX_IE_AESPROVISIONING, 1, 0}, "1 bytes"},
        {{IAX_IE_CALLED_NUMBER, 4, '1', 0, '3', '4'}, "1"}, // a zero byte ends the text
        {{IAX_IE_CALLING_NAME, 4, '1', '0', '0', '%'}, "100%"},
        {{IAX_IE_PROVISIONING, 1, 0}, ""},
        {{IAX_IE_PROVISIONING, 6, 1, 0, 2, 2, 0, 0},
         "\n       Unknown Prov IE 001  : Present\n       Unknown Prov IE 002  : Present\n"},
        {{IAX_IE_PROVISIONING, 5, 1, 0, 2, 7, 0},
         "\n       Unknown Prov IE 001  : Present\nTotal Prov IE length of 9 bytes exceeds "
         "remaining prov frame length of 3 bytes\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(value_of(c.element), c.text) << iax_ie2str(c.element[0]);
    }
}

// The address line names an IPv6 peer in brackets, inside the line's own.
TEST_F(Trace, AnIpv6PeerIsPrintedInBrackets) {
    iax::full_header_fields h{};
    h.scallno = IAX_FLAG_FULL | 1;
    h.dcallno = 2;
    h.type = IAX_FRAME_IAX;
    h.subclass_byte = IAX_CMD_PING;
    Bytes frame(IAX_FULL_HEADER_SIZE);
    iax::write_full_header(frame.data(), frame.size(), h);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(4570);
    inet_pton(AF_INET6, "2001:db8::7", &a6.sin6_addr);
    out_lines.clear();
    // Unlike iax_showframe, this entry takes a generic address together with its size, which is
    // how it can accept an IPv6 peer.
    iax_showframe_sockaddr(nullptr, reinterpret_cast<const iax_header *>(frame.data()), 1,
                           reinterpret_cast<sockaddr *>(&a6), sizeof a6, 0);
    ASSERT_EQ(out_lines.size(), 2u);
    EXPECT_EQ(out_lines[1],
              "   Timestamp: 00000ms  SCall: 00001  DCall: 00002 [[2001:db8::7]:4570]\n");
    // The IPv4 form, through either entry, is as it always was.
    out_lines.clear();
    iax_showframe_sockaddr(nullptr, reinterpret_cast<const iax_header *>(frame.data()), 1,
                           reinterpret_cast<sockaddr *>(&addr), sizeof addr, 0);
    ASSERT_EQ(out_lines.size(), 2u);
    EXPECT_EQ(out_lines[1], "   Timestamp: 00000ms  SCall: 00001  DCall: 00002 [127.0.0.1:4569]\n");
}

TEST_F(Trace, UnnamedElementsPrintAsPresent) {
    // Identifier 0 is listed like the others and does not end the list. Element contents are
    // ignored here: 42 carries the byte 16 and still prints as Present.
    EXPECT_EQ(elements({26, 0, 0, 0, 42, 1, 16, 55, 2, 0, 0, 99, 1, 0}),
              (Lines{"   Unknown IE 026  : Present\n", "   Unknown IE 000  : Present\n",
                     "   Unknown IE 042  : Present\n", "   Unknown IE 055  : Present\n",
                     "   Unknown IE 099  : Present\n", "\n"}));
}

// A call token's bytes may be anything: only their number is printed.
TEST_F(Trace, CallTokenPrintsItsLengthOnly) {
    // The bytes 0x1b and '[' would start a control sequence on a terminal. The trailing 1, 0 is
    // too short to be listed, so only the blank line follows.
    EXPECT_EQ(elements({54, 0, 54, 3, 0x1b, '[', '2', 1, 0}),
              (Lines{"   CALLTOKEN       : Present\n", "   CALLTOKEN       : 3 bytes\n", "\n"}));
}

TEST_F(Trace, ElementListEndings) {
    // A length that runs past the end ends the listing without a blank line.
    EXPECT_EQ(elements({IAX_IE_USERNAME, 1, 'u', IAX_IE_CALLED_NUMBER, 5, '1'}),
              (Lines{"   USERNAME        : u\n",
                     "Total IE length of 7 bytes exceeds remaining frame length of 3 bytes\n"}));
    // Two bytes or fewer left: only the blank line.
    EXPECT_EQ(elements({IAX_IE_USERNAME, 1, 'u', IAX_IE_AUTOANSWER, 0}),
              (Lines{"   USERNAME        : u\n", "\n"}));
    EXPECT_EQ(elements({IAX_IE_AUTOANSWER, 0}), (Lines{"\n"}));
    // With fewer than two payload bytes even the blank line is missing.
    EXPECT_EQ(elements({IAX_IE_AUTOANSWER}), Lines{});
    EXPECT_EQ(elements({}), Lines{});
    // Elements are listed for IAX frames only.
    EXPECT_EQ(rx(IAX_FRAME_TEXT, 0, {IAX_IE_USERNAME, 1, 'u'}).size(), 2u);
}

TEST_F(Trace, ProvisioningTextIsCutAt1023Characters) {
    // 254 fits the one-byte length and equals 127 empty elements of two bytes each. At 38
    // characters per nested line the full text would need 4826, far beyond the limit.
    Bytes element = {IAX_IE_PROVISIONING, 254};
    for (int i = 0; i < 127; ++i)
        element.insert(element.end(), {1, 0});
    const Lines lines = elements(element);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 1023u);
}

TEST_F(Trace, MiniFramesAndMissingHeadersPrintNothing) {
    // The top bit of the first byte is clear, which marks a mini frame rather than a full one.
    const uint8_t mini[4] = {0x00, 0x05, 0x12, 0x34};
    iax_showframe(nullptr, reinterpret_cast<const iax_header *>(mini), 1, &addr, 0);
    iax_showframe(nullptr, nullptr, 1, &addr, 0);
    // Nothing was cleared beforehand, so this relies on the list being empty when the test starts.
    EXPECT_TRUE(out_lines.empty());
}

TEST_F(Trace, MissingAddressPrintsAsZero) {
    // A full header written by hand: flag and source call 1, destination call 2, a four-byte
    // timestamp of 1, two sequence numbers, then type and subclass.
    const uint8_t h[12] = {0x80, 1, 0, 2, 0, 0, 0, 1, 0, 0, IAX_FRAME_IAX, IAX_CMD_PONG};
    iax_showframe(nullptr, reinterpret_cast<const iax_header *>(h), 0, nullptr, 0);
    ASSERT_EQ(out_lines.size(), 2u);
    EXPECT_EQ(out_lines[1], "   Timestamp: 00001ms  SCall: 00001  DCall: 00002 [0.0.0.0:0]\n");
}

} // namespace
