/*
 * Checks the building and parsing of information elements, each a number byte, a length byte and
 * data. The append functions fill an iax_ie_data; the parser turns such bytes into an iax_ies
 * whose texts point into the parsed buffer, ending them in place. Most parses go through the
 * fixture's buffer, and messages land in err_lines and out_lines, which the base fixture empties
 * before a test starts. A test that parses several times must clear these lists itself where it
 * compares them afresh. Malformed framing fails a parse, while a single bad or unknown element is
 * only reported.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/fake_network.h"
#include "capture.h"
#include "wire/ie_table.h"

namespace {

using wiretest::err_lines;
using wiretest::out_lines;
using Bytes = std::vector<uint8_t>;

// Keeps the parsed record and its bytes together, because the record's pointers lead into buf.
// Another parse refills buf, so pointers from the earlier one must not be used after it.
class Ies : public wiretest::WireTest {
  protected:
    // Parses `payload` in a copy with one byte after it (filled with 0xaa, so
    // a write past the payload would be visible).
    int parse(const Bytes &payload) {
        // The parser writes terminators into its input, so it works on a copy and the caller's
        // payload can be compared or parsed again.
        buf.assign(payload.begin(), payload.end());
        buf.push_back(0xaa);
        // The length excludes the guard byte; the parser must behave as if that byte did not
        // exist.
        return iax_parse_ies(&ies, buf.data(), static_cast<int>(payload.size()));
    }
    // Not initialised here: the parser itself has to set every default, which the empty payload
    // test verifies over a filled record.
    iax_ies ies;
    Bytes buf;
};

TEST_F(Ies, NamesComeFromTheElementTable) {
    EXPECT_STREQ(iax_ie2str(IAX_IE_CALLED_NUMBER), "CALLED NUMBER");
    EXPECT_STREQ(iax_ie2str(IAX_IE_APPARENT_ADDR), "APPARENT ADDRESS");
    EXPECT_STREQ(iax_ie2str(30), "AES PROVISIONG");
    EXPECT_STREQ(iax_ie2str(37), "PROVISIONG VER");
    EXPECT_STREQ(iax_ie2str(38), "CALLING PRESNTN");
    EXPECT_STREQ(iax_ie2str(45), "CODEC_PREFS");
    EXPECT_STREQ(iax_ie2str(51), "RR_OOO");
    EXPECT_STREQ(iax_ie2str(IAX_IE_CALLTOKEN), "CALLTOKEN");
    EXPECT_STREQ(iax_ie2str(IAX_IE_ENCRYPTION), "ENCRYPTION");
    EXPECT_STREQ(iax_ie2str(IAX_IE_ENCKEY), "ENCKEY");
    // Numbers with gaps in the table and numbers outside 0 to 255 share one fallback text, so the
    // result can be printed without a null check. Element 42 has no name although the parser knows
    // it as causecode.
    for (int unnamed : {0, 26, 42, 52, 53, 55, 255, -1, 256})
        EXPECT_STREQ(iax_ie2str(unnamed), "Unknown IE") << unnamed;
    // Counting over the full byte range catches a name added or lost at a number the checks above
    // do not mention. A new table name needs this total changed too.
    int named = 0;
    for (int ie = 0; ie < 256; ++ie)
        named += std::string(iax_ie2str(ie)) != "Unknown IE";
    EXPECT_EQ(named, 50);
}

// Numbers are written big-endian and cut to the width of the element: 0x12345 as a short leaves
// 0x23, 0x45. The element number is cut as well, so 0x100 | 36 is written as 36.
TEST_F(Ies, AppendFunctionsWriteTheWireEncoding) {
    iax_ie_data d{};
    const struct sockaddr_in sin = iaxtest::make_addr("10.1.2.3", 4569);
    ASSERT_EQ(iax_ie_append_str(&d, IAX_IE_USERNAME, "bob"), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_CAPABILITY, 0x01020304), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_REFRESH, 0x12345), 0);  // low 16 bits
    ASSERT_EQ(iax_ie_append_byte(&d, IAX_IE_CALLINGPRES, 0x1ff), 0); // low 8 bits
    ASSERT_EQ(iax_ie_append(&d, IAX_IE_AUTOANSWER), 0);
    ASSERT_EQ(iax_ie_append_raw(&d, 0x100 | IAX_IE_FWBLOCKDATA, "\x00\x01", 2), 0);
    ASSERT_EQ(iax_ie_append_addr(&d, IAX_IE_APPARENT_ADDR, &sin), 0);
    Bytes expected = {6,    3,    'b', 'o', 'b',  8,  4, 1,  2, 3, 4, 19, 2,
                      0x23, 0x45, 38,  1,   0xff, 25, 0, 36, 2, 0, 1, 18, 16};
    // The address goes out as it lies in memory, family in host order included, so the expected
    // bytes are taken from the same struct instead of being spelled out.
    const auto *raw = reinterpret_cast<const uint8_t *>(&sin);
    expected.insert(expected.end(), raw, raw + 16);
    ASSERT_EQ(d.used, static_cast<int>(expected.size()));
    EXPECT_EQ(Bytes(d.bytes, d.bytes + d.used), expected);
    EXPECT_TRUE(err_lines.empty());
}

TEST_F(Ies, AppendRefusesWhatDoesNotFitAndLeavesTheBufferUnchanged) {
    iax_ie_data d{};
    // The buffer holds 1024 bytes, so 4 are left. Three data bytes need 5 with the number and
    // length in front.
    d.used = 1020;
    EXPECT_EQ(iax_ie_append_raw(&d, IAX_IE_CALLED_NUMBER, "abc", 3), -1);
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0], "Out of space for ie 'CALLED NUMBER' (1), need 5 have 4\n");
    EXPECT_EQ(d.used, 1020);
    // The space check comes before the first write, so not even the element number may appear in
    // the buffer.
    EXPECT_EQ(d.bytes[1020], 0);
    // Two bytes of header and two of data fill the last 4 bytes exactly. A refusal therefore does
    // not close the buffer to smaller elements.
    EXPECT_EQ(iax_ie_append_short(&d, IAX_IE_VERSION, 2), 0); // a smaller one still fits
    EXPECT_EQ(d.used, 1024);
    // An element without data still costs 2 bytes, so a full buffer refuses even that.
    EXPECT_EQ(iax_ie_append(&d, 26), -1);
    EXPECT_EQ(err_lines.back(), "Out of space for ie 'Unknown IE' (26), need 2 have 0\n");
}

TEST_F(Ies, AppendRefusesDataLongerThanOneLengthByte) {
    iax_ie_data d{};
    // One more than the length byte can express. Cutting 256 to a byte would give 0 and turn the
    // data into stray elements for the receiver.
    const std::string long_text(256, 'x');
    EXPECT_EQ(iax_ie_append_str(&d, IAX_IE_CALLED_NUMBER, long_text.c_str()), -1);
    EXPECT_EQ(d.used, 0);
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0],
              "Data of ie 'CALLED NUMBER' (1) too long: 256 bytes, at most 255 fit\n");
    // Skipping one character leaves 255, the longest that fits: 2 + 255 = 257 bytes used.
    EXPECT_EQ(iax_ie_append_str(&d, IAX_IE_CALLED_NUMBER, long_text.c_str() + 1), 0);
    EXPECT_EQ(d.used, 257);
    EXPECT_EQ(d.bytes[1], 255);
}

TEST_F(Ies, AppendRefusesBadArguments) {
    iax_ie_data d{};
    EXPECT_EQ(iax_ie_append_str(&d, 1, nullptr), -1);
    EXPECT_EQ(iax_ie_append_addr(&d, 18, nullptr), -1);
    // Null data is refused here because the length is not zero.
    EXPECT_EQ(iax_ie_append_raw(&d, 1, nullptr, 3), -1);
    EXPECT_EQ(iax_ie_append_raw(&d, 1, "x", -1), -1);
    EXPECT_EQ(iax_ie_append(nullptr, 1), -1);
    // A fill level outside 0 to 1024 is refused before it is used as an index, first one past the
    // end and then below zero.
    d.used = 1025;
    EXPECT_EQ(iax_ie_append(&d, 1), -1);
    d.used = -1;
    EXPECT_EQ(iax_ie_append(&d, 1), -1);
    // One report for each of the seven refusals, so none of them is silent, not even the one for a
    // missing buffer.
    EXPECT_EQ(err_lines.size(), 7u);
}

// Builds elements with the append functions, parses them in one go and looks for each value in its
// own field. The values mostly differ from one another, so two fields mixed up in the parser table
// would show.
TEST_F(Ies, EveryElementBuiltIsParsedIntoItsField) {
    iax_ie_data d{};
    const struct sockaddr_in sin = iaxtest::make_addr("192.0.2.16", 4570);
    // The first string of a pair is the element number written as a single character, which
    // t[0][0] reads back; the second is the text to send.
    const char *texts[][2] = {
        {"\x01", "200"}, {"\x02", "100"},  {"\x03", "ani"},   {"\x04", "Desk"},  {"\x05", "inside"},
        {"\x06", "u7"},  {"\x07", "pw"},   {"\x0a", "en"},    {"\x0d", "dnid"},  {"\x0f", "chal"},
        {"\x10", "md5"}, {"\x11", "rsa"},  {"\x16", "cause"}, {"\x1c", "rdnis"}, {"\x20", "dev"},
        {"\x21", "svc"}, {"\x2d", "prefs"}};
    for (auto &t : texts)
        ASSERT_EQ(iax_ie_append_str(&d, t[0][0], t[1]), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_CAPABILITY, 12), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_FORMAT, 4), 0);
    // All 16 bits set: a parser that sign-extended the value would give -1, the same as the absent
    // mark of some fields, instead of 65535.
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_VERSION, 0xffff), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_ADSICPE, 3), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_AUTHMETHODS, 2), 0);
    ASSERT_EQ(iax_ie_append_addr(&d, IAX_IE_APPARENT_ADDR, &sin), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_REFRESH, 60), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_DPSTATUS, 5), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_CALLNO, 0x7fff), 0);
    ASSERT_EQ(iax_ie_append_byte(&d, IAX_IE_IAX_UNKNOWN, 99), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_MSGCOUNT, 7), 0);
    ASSERT_EQ(iax_ie_append(&d, IAX_IE_AUTOANSWER), 0);
    ASSERT_EQ(iax_ie_append(&d, IAX_IE_MUSICONHOLD), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_TRANSFERID, 0xdeadbeef), 0);
    // Several of the values from here on are the element's own number, such as 31 for DATETIME and
    // 46 for RR_JITTER, which makes a value in the wrong field easy to trace.
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_DATETIME, 31), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_FIRMWAREVER, 34), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_FWBLOCKDESC, 35), 0);
    // Binary data, which may hold zeros, so the record gives its length in a field of its own
    // instead of relying on a terminator.
    ASSERT_EQ(iax_ie_append_raw(&d, IAX_IE_FWBLOCKDATA, "\x01\x02\x03", 3), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_PROVVER, 37), 0);
    // Single bytes with the top bit set must come back as 128 and 255. Sign extension would turn
    // 0xff into -1, which means that the element was absent.
    ASSERT_EQ(iax_ie_append_byte(&d, IAX_IE_CALLINGPRES, 0x80), 0);
    ASSERT_EQ(iax_ie_append_byte(&d, IAX_IE_CALLINGTON, 0xff), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_CALLINGTNS, 40), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_SAMPLINGRATE, IAX_RATE_16KHZ), 0);
    ASSERT_EQ(iax_ie_append_byte(&d, IAX_IE_CAUSECODE, 16), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_RR_JITTER, 46), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_RR_LOSS, 47), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_RR_PKTS, 48), 0);
    ASSERT_EQ(iax_ie_append_short(&d, IAX_IE_RR_DELAY, 49), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_RR_DROPPED, 50), 0);
    ASSERT_EQ(iax_ie_append_int(&d, IAX_IE_RR_OOO, 51), 0);
    ASSERT_EQ(iax_ie_append_raw(&d, IAX_IE_CALLTOKEN, "tok", 3), 0);

    // The parse runs on a copy in buf, so the pointers checked below lead into buf and not into d.
    ASSERT_EQ(parse(Bytes(d.bytes, d.bytes + d.used)), 0);
    EXPECT_TRUE(err_lines.empty()) << wiretest::joined(err_lines);
    EXPECT_TRUE(out_lines.empty()) << wiretest::joined(out_lines); // CALLTOKEN is silent
    EXPECT_STREQ(ies.called_number, "200");
    EXPECT_STREQ(ies.calling_number, "100");
    EXPECT_STREQ(ies.calling_ani, "ani");
    EXPECT_STREQ(ies.calling_name, "Desk");
    EXPECT_STREQ(ies.called_context, "inside");
    EXPECT_STREQ(ies.username, "u7");
    EXPECT_STREQ(ies.password, "pw");
    EXPECT_STREQ(ies.language, "en");
    EXPECT_STREQ(ies.dnid, "dnid");
    EXPECT_STREQ(ies.challenge, "chal");
    EXPECT_STREQ(ies.md5_result, "md5");
    EXPECT_STREQ(ies.rsa_result, "rsa");
    EXPECT_STREQ(ies.cause, "cause");
    EXPECT_STREQ(ies.referring_dnis, "rdnis");
    EXPECT_STREQ(ies.devicetype, "dev");
    EXPECT_STREQ(ies.serviceident, "svc");
    EXPECT_STREQ(ies.codec_prefs, "prefs");
    EXPECT_EQ(ies.capability, 12u);
    EXPECT_EQ(ies.format, 4u);
    EXPECT_EQ(ies.version, 65535); // zero-extended
    EXPECT_EQ(ies.adsicpe, 3);
    EXPECT_EQ(ies.authmethods, 2);
    ASSERT_NE(ies.apparent_address, nullptr);
    // The address can start at any offset in the payload, so it is copied into a properly aligned
    // struct before its members are read.
    struct sockaddr_in got;
    memcpy(&got, ies.apparent_address, 16);
    EXPECT_EQ(ntohs(got.sin_port), 4570);
    EXPECT_EQ(ntohl(got.sin_addr.s_addr), 0xc0000210u);
    EXPECT_EQ(ies.refresh, 60);
    EXPECT_EQ(ies.dpstatus, 5);
    EXPECT_EQ(ies.callno, 0x7fff);
    EXPECT_EQ(ies.unknown_command, 99);
    EXPECT_EQ(ies.msgcount, 7);
    EXPECT_EQ(ies.autoanswer, 1);
    EXPECT_EQ(ies.musiconhold, 1);
    EXPECT_EQ(ies.transferid, 0xdeadbeefu);
    EXPECT_EQ(ies.datetime, 31u);
    EXPECT_EQ(ies.firmwarever, 34);
    EXPECT_EQ(ies.fw_block_desc, 35u);
    ASSERT_NE(ies.fw_block_data, nullptr);
    EXPECT_EQ(ies.fw_block_data_len, 3);
    EXPECT_EQ(0, memcmp(ies.fw_block_data, "\x01\x02\x03", 3));
    EXPECT_EQ(ies.provisioning_version, 37u);
    // A separate flag tells that the element came, since any 32-bit value, 0 included, may be a
    // real version.
    EXPECT_EQ(ies.provisioning_version_present, 1);
    EXPECT_EQ(ies.callingpres, 0x80);
    EXPECT_EQ(ies.callington, 0xff);
    EXPECT_EQ(ies.callingtns, 40);
    EXPECT_EQ(ies.samplingrate, IAX_RATE_16KHZ);
    EXPECT_EQ(ies.causecode, 16);
    EXPECT_EQ(ies.rr_jitter, 46u);
    EXPECT_EQ(ies.rr_loss, 47u);
    EXPECT_EQ(ies.rr_pkts, 48u);
    EXPECT_EQ(ies.rr_delay, 49);
    EXPECT_EQ(ies.rr_dropped, 50u);
    EXPECT_EQ(ies.rr_ooo, 51u);
    // Every text lies inside the payload.
    for (const char *t : {ies.called_number, ies.codec_prefs, ies.cause})
        EXPECT_TRUE(reinterpret_cast<const uint8_t *>(t) > buf.data() &&
                    reinterpret_cast<const uint8_t *>(t) < buf.data() + buf.size());
}

TEST_F(Ies, EmptyPayloadGivesTheDefaults) {
    // The fill makes sure that the defaults below are written by the parser and do not come from
    // memory that happened to be zero.
    memset(&ies, 0x5a, sizeof ies);
    EXPECT_EQ(parse({}), 0);
    EXPECT_EQ(buf[0], 0xaa); // nothing is written past the payload
    EXPECT_EQ(ies.called_number, nullptr);
    EXPECT_EQ(ies.apparent_address, nullptr);
    EXPECT_EQ(ies.capability, 0u);
    // These fields take one or two zero-extended bytes, so no received value can equal -1 and
    // absence stays distinct from a received 0.
    EXPECT_EQ(ies.callington, -1);
    EXPECT_EQ(ies.callingtns, -1);
    EXPECT_EQ(ies.callingpres, -1);
    EXPECT_EQ(ies.msgcount, -1);
    EXPECT_EQ(ies.firmwarever, -1);
    EXPECT_EQ(ies.samplingrate, 1);
    EXPECT_EQ(ies.provisioning_version_present, 0);
    EXPECT_TRUE(err_lines.empty());
}

TEST_F(Ies, OneStrayByteIsAStrangeBoundary) {
    // A single byte can hold an element number but no length, so there is no element to take and
    // the parse fails.
    EXPECT_EQ(parse({7}), -1);
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0], "Invalid information element contents, strange boundary\n");
    // Everything before a trailing byte is parsed and terminated.
    EXPECT_EQ(parse({IAX_IE_USERNAME, 2, 'a', 'b', 9}), -1);
    EXPECT_STREQ(ies.username, "ab");
    EXPECT_EQ(buf[5], 0xaa); // the byte past the payload stays untouched
}

TEST_F(Ies, TextsAreTerminatedInPlace) {
    // CALLED NUMBER has its text at offsets 2 to 4. USERNAME has its number at 5, its length at 6
    // and its text at 7 to 9, where the payload ends.
    ASSERT_EQ(parse({IAX_IE_CALLED_NUMBER, 3, '1', '2', '3', IAX_IE_USERNAME, 3, 'b', 'o', 'b'}),
              0);
    // The first text stays where it came. Its terminator falls on offset 5, the number byte of the
    // next element, so that byte has to be read before it is overwritten.
    EXPECT_EQ(ies.called_number, reinterpret_cast<char *>(buf.data() + 2));
    // The last text moves down over its own length byte to end inside the payload.
    EXPECT_EQ(ies.username, reinterpret_cast<char *>(buf.data() + 6));
    EXPECT_STREQ(ies.called_number, "123");
    EXPECT_STREQ(ies.username, "bob");
    EXPECT_EQ(buf[5], 0);     // USERNAME's number byte became the terminator
    EXPECT_EQ(buf[9], 0);     // the last byte of the payload ends USERNAME
    EXPECT_EQ(buf[10], 0xaa); // nothing is written past the payload
}

TEST_F(Ies, EmptyTextIsEmptyNotNull) {
    // Neither element has a data byte. The last one can only use its own length byte as the
    // terminator, so the pointer stays inside the payload and is still not null.
    ASSERT_EQ(parse({IAX_IE_CALLING_NAME, 0, IAX_IE_CAUSE, 0}), 0);
    ASSERT_NE(ies.calling_name, nullptr);
    EXPECT_STREQ(ies.calling_name, "");
    ASSERT_NE(ies.cause, nullptr);
    EXPECT_STREQ(ies.cause, "");
}

// An empty call token announces support and must be told from none; a token
// of any bytes, up to the longest an element holds, comes through intact.
// iax_ies has no room for it (applications allocate that record), so the
// engine's parse hands it over beside the record.
TEST_F(Ies, CallTokenIsPresentEvenEmptyAndKeepsEveryByte) {
    iax::ie_extras extras;
    // Same copy and guard byte as the fixture's parse, but through the engine's entry point, which
    // also fills the extras.
    auto parse_extras = [&](const Bytes &payload) {
        buf.assign(payload.begin(), payload.end());
        buf.push_back(0xaa);
        return iax::parse_ies(&ies, buf.data(), static_cast<int>(payload.size()), &extras);
    };
    ASSERT_EQ(parse_extras({IAX_IE_USERNAME, 1, 'u'}), 0);
    EXPECT_EQ(extras.calltoken, nullptr);
    // Only the pointer tells an empty token from an absent one, since the length is 0 here.
    ASSERT_EQ(parse_extras({IAX_IE_CALLTOKEN, 0}), 0);
    ASSERT_NE(extras.calltoken, nullptr);
    EXPECT_EQ(extras.calltoken_len, 0);
    Bytes token(255);
    for (size_t i = 0; i < token.size(); ++i)
        token[i] = static_cast<uint8_t>(255 - i); // every value but 0, which is the last byte
    // A zero in the token would cut it short if it were handled as text, so the comparison below
    // goes by length.
    token.back() = 0;
    Bytes payload = {IAX_IE_CALLTOKEN, 255};
    payload.insert(payload.end(), token.begin(), token.end());
    // The element after the token shows that the parser steps over exactly 255 bytes, and gives it
    // a text to terminate behind the token.
    payload.insert(payload.end(), {IAX_IE_USERNAME, 1, 'u'});
    ASSERT_EQ(parse_extras(payload), 0);
    EXPECT_TRUE(err_lines.empty() && out_lines.empty());
    ASSERT_EQ(extras.calltoken_len, 255);
    EXPECT_EQ(Bytes(extras.calltoken, extras.calltoken + 255), token);
    EXPECT_STREQ(ies.username, "u");
    // The public parser takes the element silently, as before.
    ASSERT_EQ(parse(payload), 0);
    EXPECT_TRUE(err_lines.empty() && out_lines.empty());
    EXPECT_STREQ(ies.username, "u");
}

TEST_F(Ies, LengthRunningPastTheEndStopsParsing) {
    // CALLED NUMBER claims 9 bytes with only 1 left. The user name before it is complete.
    const Bytes payload = {IAX_IE_USERNAME, 2, 'a', 'b', IAX_IE_CALLED_NUMBER, 9, 'x'};
    EXPECT_EQ(parse(payload), -1);
    ASSERT_EQ(err_lines.size(), 1u);
    EXPECT_EQ(err_lines[0], "Information element length exceeds message size\n");
    // Just the pointer is checked, not the text: after a failure a caller should not read the
    // record's texts as finished strings.
    EXPECT_NE(ies.username, nullptr); // fields set so far stay set
    // From the faulty element on, the payload is as it came.
    EXPECT_EQ(Bytes(buf.begin() + 4, buf.end()), (Bytes{IAX_IE_CALLED_NUMBER, 9, 'x', 0xaa}));
}

TEST_F(Ies, FlagElementsIgnoreTheirLength) {
    // Presence alone sets the flag, whatever the data says. The length is still used to skip the
    // three bytes, or MUSICONHOLD would not be found.
    ASSERT_EQ(parse({IAX_IE_AUTOANSWER, 3, 1, 2, 3, IAX_IE_MUSICONHOLD, 0}), 0);
    EXPECT_EQ(ies.autoanswer, 1);
    EXPECT_EQ(ies.musiconhold, 1);
    EXPECT_TRUE(err_lines.empty());
}

TEST_F(Ies, WrongLengthsAreReportedIgnoredAndParsingGoesOn) {
    // A length of 3 is wrong for each element listed, so one payload shape serves them all. The
    // wording differs from element to element and is compared exactly.
    struct Case {
        int ie;
        const char *message; // with one byte too many or too few
    };
    const Case cases[] = {
        {8, "Expecting capability to be 4 bytes long but was 3\n"},
        {9, "Expecting format to be 4 bytes long but was 3\n"},
        {11, "Expecting version to be 2 bytes long but was 3\n"},
        {12, "Expecting adsicpe to be 2 bytes long but was 3\n"},
        {14, "Expecting authmethods to be 2 bytes long but was 3\n"},
        {18, "Expecting apparent address to be 16 bytes long but was 3\n"},
        {19, "Expecting refresh to be 2 bytes long but was 3\n"},
        {20, "Expecting dpstatus to be 2 bytes long but was 3\n"},
        {21, "Expecting callno to be 2 bytes long but was 3\n"},
        {23, "Expected single byte Unknown command, but was 3 long\n"},
        {24, "Expecting msgcount to be 2 bytes long but was 3\n"},
        {27, "Expecting transferid to be 4 bytes long but was 3\n"},
        {31, "Expecting date/time to be 4 bytes long but was 3\n"},
        {34, "Expecting firmwarever to be 2 bytes long but was 3\n"},
        {35, "Expected block desc to be 4 bytes long but was 3\n"},
        {37, "Expected provisioning version to be 4 bytes long but was 3\n"},
        {38, "Expected single byte callingpres, but was 3 long\n"},
        {39, "Expected single byte callington, but was 3 long\n"},
        {40, "Expecting callingtns to be 2 bytes long but was 3\n"},
        {41, "Expecting samplingrate to be 2 bytes long but was 3\n"},
        {42, "Expecting causecode to be single byte but was 3\n"},
        {46, "Expected jitter rr to be 4 bytes long but was 3\n"},
        {47, "Expected loss rr to be 4 bytes long but was 3\n"},
        {48, "Expected packets rr to be 4 bytes long but was 3\n"},
        {49, "Expected delay rr to be 2 bytes long but was 3\n"},
        {50, "Expected dropped rr to be 4 bytes long but was 3\n"},
        {51, "Expected ooo rr to be 4 bytes long but was 3\n"},
    };
    for (const Case &c : cases) {
        // The hook only appends, so without this the first line would still be the message of the
        // previous case.
        err_lines.clear();
        // The bad element is followed by a valid CAPABILITY of 9. It is found only if the parser
        // skips the 3 bytes announced and not the number of bytes it expected.
        ASSERT_EQ(parse({static_cast<uint8_t>(c.ie), 3, 0xff, 0xff, 0xff, IAX_IE_CAPABILITY + 0, 4,
                         0, 0, 0, 9}),
                  0)
            << c.ie;
        ASSERT_GE(err_lines.size(), 1u) << c.ie;
        EXPECT_EQ(err_lines[0], c.message);
        EXPECT_EQ(ies.capability, 9u); // the later element is still parsed
    }
    // Ignored means the default stays.
    ASSERT_EQ(parse({IAX_IE_CAPABILITY,
                     2,
                     1,
                     1,
                     IAX_IE_MSGCOUNT,
                     1,
                     5,
                     IAX_IE_APPARENT_ADDR,
                     15,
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
                     0,
                     0,
                     0,
                     0,
                     IAX_IE_PROVVER,
                     2,
                     0,
                     1}),
              0);
    // Each of these elements had a wrong length, so the record reads as if they had not been sent,
    // presence flag included.
    EXPECT_EQ(ies.capability, 0u);
    EXPECT_EQ(ies.msgcount, -1);
    EXPECT_EQ(ies.apparent_address, nullptr);
    EXPECT_EQ(ies.provisioning_version_present, 0);
    // Messages are appended in payload order, so the last one belongs to the last element.
    EXPECT_EQ(err_lines.back(), "Expected provisioning version to be 4 bytes long but was 2\n");
}

// Encryption is seen but never acted on: the elements, of any length, refuse
// nothing and write nothing to the hooks.
TEST_F(Ies, EncryptionElementsAreTakenSilently) {
    for (const Bytes &b : {Bytes{IAX_IE_ENCRYPTION, 1, 1}, Bytes{IAX_IE_ENCRYPTION, 2, 0, 1},
                           Bytes{IAX_IE_ENCRYPTION, 0}, Bytes{IAX_IE_ENCRYPTION, 3, 0, 0, 1},
                           Bytes{IAX_IE_ENCKEY, 4, 1, 2, 3, 4}}) {
        // A user name behind the element shows that the parser skipped by the given length and
        // went on.
        Bytes with = b;
        with.insert(with.end(), {IAX_IE_USERNAME, 1, 'u'});
        // The second byte is the element's length, which tells the cases apart in a failure
        // message.
        ASSERT_EQ(parse(with), 0) << int(b[1]);
        EXPECT_STREQ(ies.username, "u");
    }
    EXPECT_TRUE(err_lines.empty()) << wiretest::joined(err_lines);
    EXPECT_TRUE(out_lines.empty()) << wiretest::joined(out_lines);
}

TEST_F(Ies, UnknownElementsAreNoticedOnTheOutputHookAndSkipped) {
    // The rows do not follow the elements. They are: 0 with 'x', 29 with two bytes, 30 and 52
    // empty, 200 with a 7, a one-byte call token, and the user name 'u'.
    ASSERT_EQ(parse({0,  1,  'x',
                     29, 2,  1,
                     0,  30, 0,
                     52, 0,  200,
                     1,  7,  IAX_IE_CALLTOKEN,
                     1,  1,  IAX_IE_USERNAME,
                     1,  'u'}),
              0);
    EXPECT_TRUE(err_lines.empty());
    // Having a name does not make an element known to the parser: 29 and 30 are named and still
    // noticed. The call token is missing from the list because the parser knows it, though the
    // record has no field for it.
    EXPECT_EQ(out_lines,
              (std::vector<std::string>{
                  "Ignoring unknown information element 'Unknown IE' (0) of length 1\n",
                  "Ignoring unknown information element 'PROVISIONING' (29) of length 2\n",
                  "Ignoring unknown information element 'AES PROVISIONG' (30) of length 0\n",
                  "Ignoring unknown information element 'Unknown IE' (52) of length 0\n",
                  "Ignoring unknown information element 'Unknown IE' (200) of length 1\n",
              }));
    EXPECT_STREQ(ies.username, "u");
}

// The check made ahead of a parse refuses exactly what the parse refuses,
// with the same reports of a malformed payload, and reports nothing of
// single elements, which the parse itself reports.
TEST_F(Ies, TheCheckAheadOfAParseRefusesWhatTheParseRefuses) {
    // Covers both ways of being refused, a length past the end and a stray byte, next to payloads
    // with odd elements that a parse accepts.
    const struct {
        const char *what;
        Bytes payload;
    } cases[] = {
        {"empty", {}},
        {"one number", {IAX_IE_VERSION, 2, 0, 2}},
        {"a text last", {IAX_IE_VERSION, 2, 0, 2, IAX_IE_CALLED_NUMBER, 3, '1', '0', '0'}},
        {"a length past the end", {IAX_IE_VERSION, 2, 0, 2, IAX_IE_CALLED_NUMBER, 9, '1'}},
        {"a stray byte", {IAX_IE_VERSION, 2, 0, 2, IAX_IE_FORMAT}},
        {"an unknown element", {0xee, 1, 7, IAX_IE_VERSION, 2, 0, 2}},
        {"a number of the wrong length", {IAX_IE_FORMAT, 2, 0, 4}},
        {"an empty element last", {IAX_IE_CALLTOKEN, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        out_lines.clear();
        err_lines.clear();
        const int parsed = parse(c.payload);
        // Saved before the lists are cleared, so that the check starts with empty lists and its
        // reports can be held against those of the parse.
        const std::vector<std::string> parse_errors = err_lines;
        err_lines.clear();
        out_lines.clear();
        // The check gets the original bytes, not the copy the parse has already written
        // terminators into.
        const int checked = iax::check_ies(c.payload.data(), static_cast<int>(c.payload.size()));
        EXPECT_EQ(checked, parsed);
        EXPECT_TRUE(out_lines.empty()) << wiretest::joined(out_lines);
        // A refusal must give the same messages from both. For an accepted payload the parse may
        // have reported something, as with the two-byte FORMAT, but the check must stay silent so
        // that the report does not appear twice.
        if (parsed == -1)
            EXPECT_EQ(err_lines, parse_errors);
        else
            EXPECT_TRUE(err_lines.empty()) << wiretest::joined(err_lines);
    }
}

TEST_F(Ies, TheLaterOfTwoElementsWins) {
    // Both elements are valid, so nothing is reported; the second value simply replaces the first.
    ASSERT_EQ(parse({IAX_IE_FORMAT, 4, 0, 0, 0, 2, IAX_IE_FORMAT, 4, 0, 0, 0, 4}), 0);
    EXPECT_EQ(ies.format, 4u);
}

TEST_F(Ies, BadArgumentsWriteNothing) {
    EXPECT_EQ(iax_parse_ies(nullptr, nullptr, 0), -1);
    // A missing payload is an error only with a length above zero. With length 0 it counts as
    // empty, as the last call shows, and the defaults are filled in.
    EXPECT_EQ(iax_parse_ies(&ies, nullptr, 3), -1);
    uint8_t b[2] = {0xaa, 0xaa};
    // A negative length must be refused before any byte is touched, which the 0xaa values confirm.
    EXPECT_EQ(iax_parse_ies(&ies, b, -1), -1);
    EXPECT_EQ(b[0], 0xaa);
    EXPECT_EQ(iax_parse_ies(&ies, nullptr, 0), 0);
    EXPECT_EQ(ies.samplingrate, 1);
}

TEST_F(Ies, BuildingAndParsingAllocateNothing) {
    // The collecting hooks allocate; these do not.
    iax_set_output([](const char *) {});
    iax_set_error([](const char *) {});
    iax_ie_data d{};
    // Created after the hooks and the buffer are ready, so that only building and parsing fall
    // into its count.
    iaxtest::AllocCounter counter;
    iax_ie_append_short(&d, IAX_IE_VERSION, 2);
    iax_ie_append_str(&d, IAX_IE_CALLING_NUMBER, "100");
    iax_ie_append_int(&d, IAX_IE_FORMAT, 4);
    iax_ie_append_byte(&d, IAX_IE_CALLINGPRES, 0);
    iax_ie_append(&d, IAX_IE_AUTOANSWER);
    iax_ie_append_raw(&d, 99, "zz", 2);                // unknown: a notice on the output hook
    iax_ie_append_raw(&d, IAX_IE_CAPABILITY, "zz", 2); // wrong length: an error message
    // The seven elements take 4 + 5 + 6 + 3 + 2 + 4 + 4 = 28 bytes, so this index is well inside
    // the buffer.
    d.bytes[d.used] = 0;
    ASSERT_EQ(iax_parse_ies(&ies, d.bytes, d.used), 0);
    // The payload includes an unknown element and one of the wrong length, so the two message
    // paths must also manage without the heap.
    EXPECT_EQ(counter.allocations(), 0u);
}

} // namespace
