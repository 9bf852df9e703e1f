// Placing calls: the dial string, the NEW it produces, and the codec
// preference list.
#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "client/session_part.h"
#include "client/call.h"
#include "client/call_fixture.h"
#include "engine/sched.h"
#include "support/alloc_counter.h"

using namespace iaxtest;
using iax::client::dial_error;
using iax::client::dial_parts;
using iax::client::parse_dial_string;

namespace {

// Makes a null piece comparable: a std::string cannot be built from null, and the marker keeps an
// absent piece distinct from an empty one.
std::string piece(const char *p) {
    return p ? p : "<none>";
}

// A dial string and the pieces expected from it. Null means the piece must be absent; the port is
// always set, to 4569 when the string names none.
struct DialCase {
    const char *dial;
    const char *user, *secret, *host, *number, *context;
    int port;
};

// The splitting rules: runs of separators count once, leading ones are
// skipped, no field is empty, a third field is ignored.
const DialCase kDialCases[] = {
    {"192.0.2.10", nullptr, nullptr, "192.0.2.10", nullptr, nullptr, 4569},
    {"u7@192.0.2.10:4570/200@inside", "u7", nullptr, "192.0.2.10", "200", "inside", 4570},
    {"u7:pw@host/200", "u7", "pw", "host", "200", nullptr, 4569},
    {"u7:pw:more@host", "u7", "pw", "host", nullptr, nullptr, 4569},
    {":pw@host", "pw", nullptr, "host", nullptr, nullptr, 4569},
    {"192.0.2.10/", nullptr, nullptr, "192.0.2.10", nullptr, nullptr, 4569},
    {"192.0.2.10/@ctx", nullptr, nullptr, "192.0.2.10", "ctx", nullptr, 4569},
    {"a/b/c", nullptr, nullptr, "a", "b", nullptr, 4569},
    {"//host//200", nullptr, nullptr, "host", "200", nullptr, 4569},
    {"u@@host", "u", nullptr, "host", nullptr, nullptr, 4569},
    {"host: +81x", nullptr, nullptr, "host", nullptr, nullptr, 81},
    {"host:1", nullptr, nullptr, "host", nullptr, nullptr, 1},
    {"host:65535/7", nullptr, nullptr, "host", "7", nullptr, 65535},
    // Hosts: a name, an IPv4 address, an IPv6 address in brackets (the
    // brackets are not part of the host).
    {"host", nullptr, nullptr, "host", nullptr, nullptr, 4569},
    {"1.2.3.4:5", nullptr, nullptr, "1.2.3.4", nullptr, nullptr, 5},
    {"[::1]", nullptr, nullptr, "::1", nullptr, nullptr, 4569},
    {"[::1]:4570", nullptr, nullptr, "::1", nullptr, nullptr, 4570},
    {"user@[::1]/100", "user", nullptr, "::1", "100", nullptr, 4569},
    {"u:pw@[2001:db8::1]:4570/100@ctx", "u", "pw", "2001:db8::1", "100", "ctx", 4570},
    {"[fe80::1%lo]:4570", nullptr, nullptr, "fe80::1%lo", nullptr, nullptr, 4570},
    {"h:1:2", nullptr, nullptr, "h", nullptr, nullptr, 1},
};

// Some rows traced: ":pw@host" loses its leading colon, so "pw" becomes the user and no secret is
// left. "host: +81x" gives port 81, as the blank and the plus sign are skipped and reading stops
// at the x. "h:1:2" has a third field, which is ignored, so the port is 1.
TEST(DialString, SplitsEveryPiece) {
    for (const DialCase &c : kDialCases) {
        SCOPED_TRACE(c.dial);
        dial_parts p;
        ASSERT_EQ(parse_dial_string(c.dial, p), dial_error::none);
        EXPECT_EQ(piece(p.username), piece(c.user));
        EXPECT_EQ(piece(p.secret), piece(c.secret));
        EXPECT_EQ(piece(p.host), piece(c.host));
        EXPECT_EQ(piece(p.number), piece(c.number));
        EXPECT_EQ(piece(p.context), piece(c.context));
        EXPECT_EQ(p.port, c.port);
    }
}

TEST(DialString, RefusesAMissingHostOrPort) {
    // missing_port means nothing follows the colon; bad_port means something follows that is no
    // number from 1 to 65535, even a lone blank as in "host: /200". "@host" has no host because
    // the leading separator is skipped and "host" is then taken as the user. ":4570" lacks a host,
    // whereas "::1" is refused as an address without brackets.
    const struct {
        const char *dial;
        dial_error want;
    } cases[] = {
        {"", dial_error::missing_host},
        {"///", dial_error::missing_host},
        {"user@", dial_error::missing_host},
        {"@host", dial_error::missing_host},
        {"user@/200", dial_error::missing_host},
        {":4570", dial_error::missing_host},
        {"u@:4570/1", dial_error::missing_host},
        {"host:", dial_error::missing_port},
        {"u:p@host:/200", dial_error::missing_port},
        // A port out of range used to be cut to its low 16 bits: 99999 went
        // to 34463, 70000 to 4464.
        {"host:0", dial_error::bad_port},
        {"host:65536", dial_error::bad_port},
        {"host:99999", dial_error::bad_port},
        {"host:99999999999999999999", dial_error::bad_port},
        {"host:-1", dial_error::bad_port},
        {"host:abc", dial_error::bad_port},
        {"host: /200", dial_error::bad_port},
        {"[::1]:", dial_error::missing_port},
        {"[]", dial_error::missing_host},
        {"[::1]:0", dial_error::bad_port},
        // A bare IPv6 address: its colons would be read as a port.
        {"::1", dial_error::bad_host},
        {"u@2001:db8::1/100", dial_error::bad_host},
        {"::1:4570", dial_error::bad_host},
        {"[::1", dial_error::bad_host},
        {"[::1]x", dial_error::bad_host},
        {"[::1]4570", dial_error::bad_host},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dial);
        dial_parts p;
        EXPECT_EQ(parse_dial_string(c.dial, p), c.want);
    }
}

TEST(DialString, LongDialStringIsCutTo255Characters) {
    // The cut applies to the whole string: of the 302 characters 255 remain, and "h/" takes two of
    // them, which leaves 253 for the number.
    std::string dial = "h/" + std::string(300, 'n');
    dial_parts p;
    ASSERT_EQ(parse_dial_string(dial.c_str(), p), dial_error::none);
    EXPECT_EQ(std::strlen(p.number), 253u);
}

TEST(CodecPrefLetters, MapFormatsBothWays) {
    using iax::client::codec_pref_format;
    using iax::client::codec_pref_letter;
    // The letter is 'B' plus the position of the format's single bit: 0x400 is bit 10 and gives
    // 'L', bit 31 gives 'a'. A value with no bit set or with several, such as 6, has no letter of
    // its own and becomes 'A'.
    EXPECT_EQ(codec_pref_letter(1), 'B');
    EXPECT_EQ(codec_pref_letter(0x400), 'L');
    EXPECT_EQ(codec_pref_letter(1u << 31), 'a');
    EXPECT_EQ(codec_pref_letter(6), 'A');
    EXPECT_EQ(codec_pref_letter(0), 'A');
    // The way back accepts 'B' to 'a' only. Among the characters refused below, '\x80' is negative
    // where char is signed, so the range has to hold at both ends.
    EXPECT_EQ(codec_pref_format('B'), 1u);
    EXPECT_EQ(codec_pref_format('a'), 1u << 31);
    // 'A' and characters beyond the range name no format.
    for (char c : {'A', '@', 'b', 'z', '\x7f', '\x80', ' '})
        EXPECT_EQ(codec_pref_format(c), 0u) << int(c);
}

class CallTest : public ScriptedPeerTest {};

TEST_F(CallTest, NewCarriesTheWorkedExampleElementsInOrder) {
    iax_session *s = iax_session_new();
    // The arguments after the session are the calling number, the calling name, the dial string,
    // the language (none here), the wait flag, the preferred format 4 and the capability 12, which
    // is formats 4 and 8 together.
    int r = iax_call(s, "100", "Desk", "u7@192.0.2.10:4570/200@inside", nullptr, 0, 4, 12);
    ASSERT_GT(r, 0);
    ASSERT_EQ(net->sent().size(), 1u);
    const Datagram &d = net->sent()[0];
    EXPECT_EQ(d.to.sin_port, htons(4570));
    EXPECT_EQ(d.to.sin_addr.s_addr, inet_addr("192.0.2.10"));
    // The result of a successful call is the size of the datagram sent.
    EXPECT_EQ(r, int(d.bytes.size()));
    FrameView v = FrameView::parse(d.bytes);
    ASSERT_TRUE(v.is_iax(IAX_CMD_NEW));
    // The peer has not given its call number yet, so the destination is 0, and the NEW is the
    // first frame of the call.
    EXPECT_EQ(v.dcallno, 0);
    EXPECT_EQ(v.oseqno, 0);
    // The order is checked as well as the contents. The number dialled goes out twice, as the
    // called number and as the DNID, and no language element appears because none was given.
    EXPECT_EQ(
        ie_order(v.payload),
        (std::vector<int>{IAX_IE_VERSION, IAX_IE_CALLING_NUMBER, IAX_IE_CALLING_NAME, IAX_IE_FORMAT,
                          IAX_IE_CAPABILITY, IAX_IE_USERNAME, IAX_IE_CALLED_NUMBER, IAX_IE_DNID,
                          IAX_IE_CALLED_CONTEXT, IAX_IE_CALLTOKEN}));
    EXPECT_EQ(size_of_ie(v.payload, IAX_IE_CALLTOKEN), 0); // "I can do call tokens"
    EXPECT_EQ(uint_of(v.payload, IAX_IE_VERSION), 2);
    EXPECT_EQ(size_of_ie(v.payload, IAX_IE_VERSION), 2);
    EXPECT_EQ(text_of(v.payload, IAX_IE_CALLING_NUMBER), "100");
    EXPECT_EQ(text_of(v.payload, IAX_IE_CALLING_NAME), "Desk");
    EXPECT_EQ(uint_of(v.payload, IAX_IE_FORMAT), 4);
    EXPECT_EQ(size_of_ie(v.payload, IAX_IE_FORMAT), 4);
    EXPECT_EQ(uint_of(v.payload, IAX_IE_CAPABILITY), 12u);
    EXPECT_EQ(text_of(v.payload, IAX_IE_USERNAME), "u7");
    EXPECT_EQ(text_of(v.payload, IAX_IE_CALLED_NUMBER), "200");
    EXPECT_EQ(text_of(v.payload, IAX_IE_DNID), "200");
    EXPECT_EQ(text_of(v.payload, IAX_IE_CALLED_CONTEXT), "inside");
    EXPECT_STREQ(iax::client::credentials(s).username, "u7");
    EXPECT_EQ(iax_session_get_capability(s), 12u);
    sockaddr_in peer = iax_get_peer_addr(s);
    EXPECT_EQ(peer.sin_family, AF_INET);
    EXPECT_EQ(peer.sin_port, htons(4570));
}

TEST_F(CallTest, SecretIsStoredButNeverSent) {
    iax_session *s = iax_session_new();
    // Names a language but no calling number or name, so LANGUAGE appears in the NEW while the two
    // calling elements do not.
    ASSERT_GT(iax_call(s, nullptr, nullptr, "u7:s3cret@127.0.0.9", "en", 0, 4, 4), 0);
    FrameView v = last_to_peer();
    EXPECT_EQ(ie_order(v.payload),
              (std::vector<int>{IAX_IE_VERSION, IAX_IE_FORMAT, IAX_IE_CAPABILITY, IAX_IE_LANGUAGE,
                                IAX_IE_USERNAME, IAX_IE_CALLTOKEN}));
    // The secret stays with the session, where the answer to a later challenge finds it.
    EXPECT_STREQ(iax::client::credentials(s).secret, "s3cret");
    std::string bytes(net->sent()[0].bytes.begin(), net->sent()[0].bytes.end());
    EXPECT_EQ(bytes.find("s3cret"), std::string::npos);
}

TEST_F(CallTest, PlainHostKeepsCredentialsAndSendsNoDialElements) {
    iax_session *s = iax_session_new();
    // Puts credentials in place before the call. A dial string that names no user must leave both
    // as they are and must not send the stored user name either.
    std::strcpy(iax::client::credentials_to_store(s)->username, "old");
    std::strcpy(iax::client::credentials_to_store(s)->secret, "oldpw");
    ASSERT_GT(iax_call(s, nullptr, nullptr, "127.0.0.9", nullptr, 0, 4, 4), 0);
    EXPECT_EQ(
        ie_order(last_to_peer().payload),
        (std::vector<int>{IAX_IE_VERSION, IAX_IE_FORMAT, IAX_IE_CAPABILITY, IAX_IE_CALLTOKEN}));
    EXPECT_STREQ(iax::client::credentials(s).username, "old");
    EXPECT_STREQ(iax::client::credentials(s).secret, "oldpw");
    EXPECT_EQ(net->sent()[0].to.sin_port, htons(4569));
}

TEST_F(CallTest, LongUserNameIsStoredCutButSentWhole) {
    iax_session *s = iax_session_new();
    std::string user(100, 'u');
    ASSERT_GT(iax_call(s, nullptr, nullptr, (user + "@127.0.0.9").c_str(), nullptr, 0, 4, 4), 0);
    // 79 characters of the name are stored, but the NEW carries all 100, so the element is built
    // from the dial string and not from the stored copy.
    EXPECT_EQ(std::string(iax::client::credentials(s).username), user.substr(0, 79));
    EXPECT_EQ(text_of(last_to_peer().payload, IAX_IE_USERNAME), user);
}

TEST_F(CallTest, RefusedDialStringsSendNothingAndChangeNothing) {
    iax_session *s = iax_session_new();
    // A known user name from before, to show that a refused string such as "u:p@:5/1" does not
    // overwrite it.
    std::strcpy(iax::client::credentials_to_store(s)->username, "keep");
    const char *bad[] = {"",
                         "///",
                         "user@",
                         "@127.0.0.9",
                         "127.0.0.9:",
                         "u:p@:5/1",
                         "127.0.0.9:0",
                         "127.0.0.9:65536",
                         "u:p@127.0.0.9:99999/1",
                         "127.0.0.9:-5",
                         "::1",
                         "[::1",
                         "[::1]x"};
    for (const char *dial : bad) {
        SCOPED_TRACE(dial);
        // A marker, so that each refusal has to write its own message; otherwise the text of the
        // row before could pass for it.
        std::strcpy(iax_errstr, "untouched");
        EXPECT_EQ(iax_call(s, "1", "n", dial, nullptr, 0, 4, 4), -1);
        EXPECT_STRNE(iax_errstr, "untouched");
        EXPECT_NE(std::strstr(iax_errstr, "dial string"), nullptr) << iax_errstr;
    }
    EXPECT_TRUE(net->sent().empty());
    EXPECT_STREQ(iax::client::credentials(s).username, "keep");
    // The capability passed was 4. That it is still 0 shows the string is checked before the
    // session takes anything from the call.
    EXPECT_EQ(s->capability, 0u);
    EXPECT_EQ(iax_time_to_next_event(), -1); // no keep-alive timer started
}

// Credentials are kept in a block of their own, made for the first call
// that names a user: without memory for it the call is refused before
// anything changes or goes out.
TEST_F(CallTest, NoMemoryForTheCredentialsRefusesTheCallAndChangesNothing) {
    // Created before the failer is armed, so the allocation that fails belongs to iax_call and not
    // to the session.
    iax_session *s = iax_session_new();
    {
        iaxtest::AllocFailer fail(1);
        EXPECT_EQ(iax_call(s, "1", "n", "u7:pw@127.0.0.9", nullptr, 0, 4, 4), -1);
        // Confirms that an allocation really failed, so the -1 has the intended cause.
        EXPECT_TRUE(fail.fired());
    }
    EXPECT_STREQ(iax_errstr, "Out of memory\n");
    EXPECT_TRUE(net->sent().empty());
    EXPECT_EQ(s->capability, 0u);
    EXPECT_EQ(iax_time_to_next_event(), -1);
    // Credentials can be read without a block: they come back as empty strings.
    EXPECT_STREQ(iax::client::credentials(s).username, "");
    // A call without a user needs no such block.
    ASSERT_GT(iax_call(s, "1", "n", "127.0.0.9", nullptr, 0, 4, 4), 0);
    EXPECT_EQ(s->client->credentials, nullptr);
}

TEST_F(CallTest, NullDialStringIsRefused) {
    iax_session *s = iax_session_new();
    EXPECT_EQ(iax_call(s, "1", "n", nullptr, nullptr, 0, 4, 4), -1);
    // Null is told apart from an empty string, which gets a message about the dial string instead.
    EXPECT_STREQ(iax_errstr, "Invalid IAX Call Handle\n");
    EXPECT_TRUE(net->sent().empty());
}

// Waiting is not supported. The NEW used to go out while -1 came back with
// an empty reason, so the call went on behind the application's back.
TEST_F(CallTest, WaitIsRefusedBeforeAnythingIsSent) {
    iax_session *s = iax_session_new();
    iax_errstr[0] = '\0';
    // The sixth argument, 1, asks to wait. The dial string is valid and names a user and a secret,
    // so the checks below can show that neither was stored.
    EXPECT_EQ(iax_call(s, nullptr, nullptr, "u:pw@127.0.0.9", nullptr, 1, 4, 4), -1);
    EXPECT_NE(std::strstr(iax_errstr, "wait"), nullptr) << iax_errstr;
    EXPECT_TRUE(net->sent().empty());
    EXPECT_EQ(iax_time_to_next_event(), -1); // no keep-alive, no retransmission
    EXPECT_STREQ(iax::client::credentials(s).username, "");
    EXPECT_STREQ(iax::client::credentials(s).secret, "");
    EXPECT_EQ(s->capability, 0u);
}

TEST_F(CallTest, NewIsRetransmittedUntilAcknowledgedThenTimesOut) {
    dial();
    // The peer never answers, so the NEW runs through all its repeats within this time.
    auto events = run_for(40000, 100);
    EXPECT_EQ(count_iax_to_peer(IAX_CMD_NEW), 1);
    int retransmissions = 0;
    // Repeats are counted by their flag because count_iax_to_peer sees just the first copy. Ten
    // repeats make eleven transmissions in all.
    for (const FrameView &v : frames_to_peer())
        retransmissions += v.is_iax(IAX_CMD_NEW) && v.retransmitted;
    EXPECT_EQ(retransmissions, 10);
    int timeouts = 0;
    for (iax_event *e : events)
        timeouts += e->kind == IAX_EV_TIMEOUT && e->session == session;
    EXPECT_GE(timeouts, 1);
    free_events(events);
}

TEST_F(CallTest, CodecPreferencesEditAndRead) {
    iax_session *s = iax_session_new();
    EXPECT_EQ(iax_pref_codec_add(s, 1), 'B');
    EXPECT_EQ(iax_pref_codec_add(s, 0x400), 'L');
    EXPECT_EQ(iax_pref_codec_add(s, 6), 'A');
    iax_pref_codec_del(s, 1);
    iax_pref_codec_del(s, 0x400);
    // 3 is no single format, so it maps to 'A' just as the 6 added above does, and removes that
    // letter.
    iax_pref_codec_del(s, 3); // removes the 'A'
    EXPECT_EQ(s->client->codec_prefs_len, 0);

    iax_pref_codec_add(s, 4);
    iax_pref_codec_add(s, 8);
    // Adding does not look for duplicates: 4, 8, 4 gives "DED". Deleting 4 then removes both D's
    // and closes the gap, leaving "E".
    iax_pref_codec_add(s, 4);
    EXPECT_STREQ(s->client->codec_prefs, "DED");
    iax_pref_codec_del(s, 4);
    EXPECT_STREQ(s->client->codec_prefs, "E");
    EXPECT_EQ(s->client->codec_prefs_len, 1);
    unsigned int got[5] = {};
    EXPECT_EQ(iax_pref_codec_get(s, got, 5), 1);
    EXPECT_EQ(got[0], 8u);

    // The list is now "EFA": 8, 16 and the letter for "no single format". The reads below fill at
    // most as many entries as the caller has room for and return the number filled.
    iax_pref_codec_add(s, 16);
    iax_pref_codec_add(s, 6);
    unsigned int two[2] = {};
    EXPECT_EQ(iax_pref_codec_get(s, two, 2), 2);
    EXPECT_EQ(two[0], 8u);
    EXPECT_EQ(two[1], 16u);
    // Filled with 9 so that the 0 expected in the last place must have been written by the call.
    unsigned int three[3] = {9, 9, 9};
    EXPECT_EQ(iax_pref_codec_get(s, three, 3), 3);
    EXPECT_EQ(three[2], 0u); // 'A' stands for no single format
    EXPECT_EQ(iax_pref_codec_get(s, three, 0), 0);
    EXPECT_EQ(iax_pref_codec_get(s, three, -1), 0);
}

TEST_F(CallTest, FullPreferenceListRefusesTheNextLetter) {
    iax_session *s = iax_session_new();
    // The list holds 31 letters and a terminating zero. Taking i modulo 24 keeps the letters
    // within 'B' to 'Y'; after 'Y' they start again at 'B'.
    for (int i = 0; i < 31; ++i)
        ASSERT_EQ(iax_pref_codec_add(s, 1u << (i % 24)), char('B' + i % 24));
    // A full list answers with '\0' instead of a letter and stays as it was, terminator included.
    EXPECT_EQ(iax_pref_codec_add(s, 1), '\0');
    EXPECT_EQ(s->client->codec_prefs_len, 31);
    EXPECT_EQ(s->client->codec_prefs[31], '\0');
    EXPECT_EQ(std::strlen(s->client->codec_prefs), 31u);
}

TEST_F(CallTest, PreferencesTravelInTheNewOnlyWhenPresent) {
    iax_session *s = iax_session_new();
    iax_pref_codec_add(s, 4);
    iax_pref_codec_add(s, 2);
    ASSERT_GT(iax_call(s, "1", nullptr, "127.0.0.9", nullptr, 0, 4, 6), 0);
    FrameView v = last_to_peer();
    EXPECT_EQ(ie_order(v.payload),
              (std::vector<int>{IAX_IE_VERSION, IAX_IE_CALLING_NUMBER, IAX_IE_CODEC_PREFS,
                                IAX_IE_FORMAT, IAX_IE_CAPABILITY, IAX_IE_CALLTOKEN}));
    // 4 is bit 2 and 2 is bit 1, so the letters are 'D' and 'C', sent in the order they were added
    // and not by value.
    EXPECT_EQ(text_of(v.payload, IAX_IE_CODEC_PREFS), "DC");
}

// GCC 12 reports a zero-length move inside vector::insert, inlined from
// the frame builder, as out of bounds; the code is sound.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
// A NEW from a peer replaces the list; an over-long one is cut to 31.
TEST_F(CallTest, ReceivedPreferencesReplaceTheList) {
    iax_disable_jitterbuffer();
    // The lengths lie below the limit of 31, at it, just past it and far past it.
    for (size_t len : {size_t(3), size_t(31), size_t(32), size_t(200)}) {
        SCOPED_TRACE(len);
        std::string prefs(len, 'E');
        prefs[0] = 'D';
        Ies ies;
        ies.u16(IAX_IE_VERSION, 2).u32(IAX_IE_CAPABILITY, 12).str(IAX_IE_CODEC_PREFS, prefs);
        // The address is the same in every round, so the number 50 + len (53, 81, 82, 250) keeps
        // the callers apart.
        ScriptedPeer caller(*net, make_addr("127.0.0.9", 4569), int(50 + len));
        caller.send_iax(0, IAX_CMD_NEW, ies);
        auto events = drain_events();
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0]->kind, IAX_EV_NEW);
        iax_session *s = events[0]->session;
        size_t want = len < 31 ? len : 31;
        EXPECT_EQ(s->client->codec_prefs_len, int(want));
        EXPECT_EQ(std::strlen(s->client->codec_prefs), want);
        // More room than the 31 letters the list can hold, so the count returned is the list's
        // length and not the array's.
        unsigned int formats[40] = {};
        EXPECT_EQ(iax_pref_codec_get(s, formats, 40), int(want));
        EXPECT_EQ(formats[0], 4u);
        // Only the first letter is 'D' (4); the rest are 'E' (8). Finding 8 in the last kept place
        // shows that a cut list keeps its beginning.
        EXPECT_EQ(formats[want - 1], want > 1 ? 8u : 4u);
        EXPECT_EQ(iax_session_get_capability(s), 12u);
        free_events(events);
    }
}

#pragma GCC diagnostic pop

} // namespace
