// The token-in/token-out TLS client context against a real OpenSSL server over memory BIOs in
// the test: handshake in one piece and byte by byte, data arriving with the last flight, ALPN,
// client certificates asked for mid-handshake, versions, ciphers, and a hostile server.
#include "platform/vynPlatform_SecurityContext.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>

#include "peers.h"
#include "read_text.h"

namespace vyn {
namespace {

using test::Certs;
using test::ReadText;

// Views the string's bytes without copying, so the span is valid only while `s` lives; the tests
// pass it straight into one call.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Copies bytes into a string byte for byte, so decrypted data can be compared with literal text.
std::string Text(const TBytes& b) { return {b.begin(), b.end()}; }
void Append(TBytes& to, const TBytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// The defaults describe a server taking TLS 1.2 through 1.3 that asks for no client certificate
// and ignores ALPN.
struct ServerOptions {
    int minVersion = TLS1_2_VERSION, maxVersion = TLS1_3_VERSION;
    bool askForCertificate = false;
    std::vector<std::string> alpn;  // names the server accepts, in its order of preference
};

// Positional builder; minVersion comes last, and in this document only the version-floor test
// passes it.
ServerOptions Options(int maxVersion = TLS1_3_VERSION, bool askForCertificate = false,
                      std::vector<std::string> alpn = {}, int minVersion = TLS1_2_VERSION) {
    ServerOptions o;
    o.minVersion = minVersion;
    o.maxVersion = maxVersion;
    o.askForCertificate = askForCertificate;
    o.alpn = std::move(alpn);
    return o;
}

// The server end: an OpenSSL server session over memory BIOs.
class Server {
public:
    // Builds a fresh context and session per Server, loads the test server chain and key from
    // Certs(), and joins two memory BIOs: FIn holds bytes from the client, FOut collects bytes for
    // it. With askForCertificate the CA file is both the verify store and the issuer list sent in
    // the certificate request, and a client sending no certificate fails the handshake.
    explicit Server(const ServerOptions& o) : FAlpn(o.alpn) {
        const std::string c = Certs();
        FCtx = SSL_CTX_new(TLS_server_method());
        if (o.minVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(FCtx, 0);  // lets TLS 1.0/1.1 run
        SSL_CTX_set_min_proto_version(FCtx, o.minVersion);
        SSL_CTX_set_max_proto_version(FCtx, o.maxVersion);
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(FCtx, (c + "/server.pem").c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(FCtx, (c + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
        if (o.askForCertificate) {
            SSL_CTX_load_verify_locations(FCtx, (c + "/ca.pem").c_str(), nullptr);
            SSL_CTX_set_client_CA_list(FCtx, SSL_load_client_CA_file((c + "/ca.pem").c_str()));
            SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        if (!FAlpn.empty()) SSL_CTX_set_alpn_select_cb(FCtx, &SelectAlpn, this);
        FSsl = SSL_new(FCtx);
        FIn = BIO_new(BIO_s_mem());
        FOut = BIO_new(BIO_s_mem());
        // Makes an empty FIn read as "retry" instead of end of file, so SSL_do_handshake and
        // SSL_read report WANT_READ and wait for more bytes rather than treating the client as
        // gone.
        BIO_set_mem_eof_return(FIn, -1);
        // The session takes ownership of both BIOs here, so SSL_free in the destructor releases
        // them as well.
        SSL_set_bio(FSsl, FIn, FOut);
        // Server role; nothing happens until the first SSL_do_handshake in Feed.
        SSL_set_accept_state(FSsl);
    }
    // The session is freed before the context it was created from.
    ~Server() {
        SSL_free(FSsl);
        SSL_CTX_free(FCtx);
    }

    // Takes the client's bytes and returns what the server sends back.
    TBytes Feed(const TBytes& bytes) {
        // An empty input is not written; the call still runs the handshake and drains whatever the
        // server has queued.
        if (!bytes.empty()) BIO_write(FIn, bytes.data(), static_cast<int>(bytes.size()));
        // After the handshake, Feed only queues input; reading application data is left to
        // Receive.
        if (!SSL_is_init_finished(FSsl)) {
            const int r = SSL_do_handshake(FSsl);
            // WANT_READ only means the flight is incomplete; any other result latches FFailed,
            // which the missing-certificate test checks after the client went on without one.
            if (r <= 0 && SSL_get_error(FSsl, r) != SSL_ERROR_WANT_READ) FFailed = true;
        }
        // Returns everything the handshake step produced, possibly several records, possibly
        // nothing.
        return Drain();
    }
    TBytes Send(const std::string& text) {
        // The whole text must be written in one call; the texts used here are short enough for a
        // single record.
        EXPECT_EQ(SSL_write(FSsl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
        return Drain();
    }
    // Everything the server can read from `bytes`; ZERO_RETURN noted as `closed`.
    std::string Receive(const TBytes& bytes) {
        BIO_write(FIn, bytes.data(), static_cast<int>(bytes.size()));
        std::string out;
        char buf[4096];
        // Reads until SSL_read stops: close_notify ends it with ZERO_RETURN and sets `closed`,
        // while running out of input gives WANT_READ and leaves `closed` false.
        for (;;) {
            const int n = SSL_read(FSsl, buf, sizeof buf);
            if (n <= 0) {
                closed = SSL_get_error(FSsl, n) == SSL_ERROR_ZERO_RETURN;
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        // Clears the error queue so an error from the last read does not surface in a later
        // OpenSSL call on this thread.
        ERR_clear_error();
        return out;
    }
    TBytes Close() {
        // Queues the server's close_notify; the draining returns it for the client's Decrypt.
        SSL_shutdown(FSsl);
        return Drain();
    }
    bool Done() const { return SSL_is_init_finished(FSsl); }
    bool Failed() const { return FFailed; }
    SSL* Ssl() const { return FSsl; }
    bool closed = false;

private:
    // Takes all pending output from FOut in one read sized by BIO_ctrl_pending; an empty result
    // means the server had nothing to say, which Handshake reports as a stall when the client is
    // waiting.
    TBytes Drain() {
        TBytes out(BIO_ctrl_pending(FOut));
        if (!out.empty()) BIO_read(FOut, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // The server's list is the outer loop, so the server's order of preference wins over the
    // client's: with the client offering x-amzn-mqtt-ca then mqtt and the server preferring mqtt,
    // mqtt is chosen. No match returns NOACK, which leaves the connection without a protocol
    // instead of failing it.
    static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                          unsigned inLength, void* arg) {
        auto* self = static_cast<Server*>(arg);
        for (const std::string& name : self->FAlpn) {
            // The client list is length-prefixed: in[i] is the length of the name starting at i +
            // 1, so each step skips one length byte plus that name.
            for (unsigned i = 0; i < inLength; i += 1u + in[i]) {
                if (in[i] == name.size() && std::equal(name.begin(), name.end(), in + i + 1)) {
                    *out = in + i + 1;
                    *outLength = in[i];
                    return SSL_TLSEXT_ERR_OK;
                }
            }
        }
        return SSL_TLSEXT_ERR_NOACK;
    }

    SSL_CTX* FCtx = nullptr;
    SSL* FSsl = nullptr;
    BIO *FIn = nullptr, *FOut = nullptr;
    // Names the server accepts, copied from the options so SelectAlpn can read them through
    // `this`.
    std::vector<std::string> FAlpn;
    // Set once by Feed on a handshake error other than WANT_READ and never cleared.
    bool FFailed = false;
};

// A failed acquisition is recorded as a test failure with its detail text but does not stop the
// test; the pointer is returned as Acquire left it.
TvynCredentialsPtr Acquire(const TvynCredentialParams& params = {}) {
    TvynCredentialsPtr creds;
    std::string detail;
    EXPECT_EQ(TvynCredentials::Acquire(params, creds, &detail), SEC_E_OK) << detail;
    return creds;
}

struct Outcome {
    // Starts as an internal error, so a run that ends without a verdict ("stalled", "too many
    // steps") never reads as success.
    TvynSecStatus status = SEC_E_INTERNAL_ERROR;
    TBytes pending;        // bytes for Decrypt: the last Extra and what the server sent since
    int incomplete = 0;    // SEC_E_INCOMPLETE_MESSAGE results seen
    // Times the context returned SEC_I_INCOMPLETE_CREDENTIALS.
    int askedForCredentials = 0;
    std::string detail;
};

// Drives the handshake as an engine would: send every Output, hand the server's bytes over
// `chunk` at a time (0: all at once), keep Extra for the next call. `replace` gives the
// credentials to go on with after SEC_I_INCOMPLETE_CREDENTIALS.
Outcome Handshake(TvynSecurityContext& ctx, TvynCredentialsPtr creds, Server& server, std::size_t chunk = 0,
                  const TBytes& alpn = {}, const std::function<TvynCredentialsPtr()>& replace = {},
                  const std::string& target = "localhost") {
    Outcome o;
    // The first call has no input and yields the ClientHello in Output.
    TvynSecResult r = ctx.Initialize(creds, target, alpn, {});
    EXPECT_EQ(r.Status, SEC_I_CONTINUE_NEEDED) << r.Detail;
    // toServer holds client bytes not yet fed, fromServer holds server bytes not yet shown to the
    // client, and received holds bytes shown to the client but not yet consumed.
    TBytes toServer = r.Output, fromServer, received;
    bool receive = true;
    // The cap only stops a runaway loop; chunk 1 spends one step per byte of every server flight.
    for (int step = 0; step < 100000; ++step) {
        // Each round first feeds the server whatever the client produced, even nothing, and queues
        // its reply.
        Append(fromServer, server.Feed(toServer));
        toServer.clear();
        if (receive) {
            // The client needs input and the server has none queued: neither side can move.
            if (fromServer.empty()) {
                o.detail = "stalled";
                return o;
            }
            // With chunk 7 and 20 server bytes queued, 7 move to received this round and 13 wait.
            const std::size_t n = chunk ? std::min(chunk, fromServer.size()) : fromServer.size();
            received.insert(received.end(), fromServer.begin(), fromServer.begin() + static_cast<long>(n));
            fromServer.erase(fromServer.begin(), fromServer.begin() + static_cast<long>(n));
        }
        // The whole unconsumed buffer is passed each time, as an engine keeps it between reads.
        r = ctx.Initialize(creds, target, alpn, received);
        Append(toServer, r.Output);
        o.status = r.Status;
        o.detail = r.Detail;
        // Incomplete consumes nothing, so received stays whole and the next round appends to it.
        if (r.Status == SEC_E_INCOMPLETE_MESSAGE) {
            ++o.incomplete;
            receive = true;
            continue;
        }
        EXPECT_LE(r.Extra, received.size());
        // Extra counts unconsumed bytes at the tail; keeping just those drops what the context
        // used. With 100 bytes received and Extra 30, bytes 0 to 69 are erased.
        received.erase(received.begin(), received.end() - static_cast<long>(r.Extra));
        receive = true;
        // The context stops mid-handshake when the server asks for a certificate; the next call
        // runs on the leftover bytes with the replacement credentials before any new server data
        // is added.
        if (r.Status == SEC_I_INCOMPLETE_CREDENTIALS) {
            ++o.askedForCredentials;
            if (replace) creds = replace();
            receive = false;  // go on with what is there
            continue;
        }
        // Only SEC_E_OK or a failure gets past this line.
        if (r.Status == SEC_I_CONTINUE_NEEDED) continue;
        // Done or failed: the server gets the last words (Finished or an alert).
        Append(fromServer, server.Feed(toServer));
        // Unconsumed client-side bytes come first, then server bytes not yet handed over, keeping
        // stream order for DecryptAll; under TLS 1.3 these hold session tickets.
        o.pending = received;
        Append(o.pending, fromServer);
        return o;
    }
    o.detail = "too many steps";
    return o;
}

// Decrypts every record of `pending`, one call each, as an engine's read loop does.
std::string DecryptAll(TvynSecurityContext& ctx, TBytes pending, TvynSecStatus* last = nullptr) {
    std::string text;
    // Each Decrypt gets the whole remainder and takes one record; any status other than OK
    // (incomplete, expired, failure) ends the loop with the text read so far.
    while (!pending.empty()) {
        const TvynSecResult r = ctx.Decrypt(pending);
        if (last) *last = r.Status;
        if (r.Status != SEC_E_OK) break;
        text += Text(r.Data);
        // Extra must be smaller than the input, otherwise the buffer would not shrink and the loop
        // would not end.
        EXPECT_LT(r.Extra, pending.size());
        pending.erase(pending.begin(), pending.end() - static_cast<long>(r.Extra));
    }
    return text;
}

// Any value other than TLS 1.3 is labelled TLS12; only those two versions are passed to it.
const char* VersionName(int v) { return v == TLS1_3_VERSION ? "TLS13" : "TLS12"; }

// ---- handshake, data both ways, attributes -----------------------------------------------------

class Handshaking : public ::testing::TestWithParam<std::tuple<int, std::size_t>> {};

TEST_P(Handshaking, CompletesAndCarriesDataBothWays) {
    const auto [version, chunk] = GetParam();
    Server server(Options(version));
    TvynSecurityContext ctx;
    // Before Initialize there is no session, so both directions refuse with INVALID_HANDLE.
    EXPECT_EQ(ctx.Decrypt(Bytes("x")).Status, SEC_E_INVALID_HANDLE);
    EXPECT_EQ(ctx.Encrypt(Bytes("x")).Status, SEC_E_INVALID_HANDLE);
    const Outcome o = Handshake(ctx, Acquire(), server, chunk);
    ASSERT_EQ(o.status, SEC_E_OK) << o.detail;
    EXPECT_TRUE(ctx.Established());
    EXPECT_TRUE(server.Done());
    // All at once, the client never lacks bytes; fed 1 or 7 bytes at a time it must report
    // incomplete many times, which shows it waited instead of failing.
    if (chunk == 0) {
        EXPECT_EQ(o.incomplete, 0);
    } else {
        EXPECT_GT(o.incomplete, 10);
    }

    TvynConnectionInfo info;
    ASSERT_EQ(ctx.ConnectionInfo(info), SEC_E_OK);
    // Attributes are reported under SP_PROT_ and CALG_ names: an EC ephemeral exchange, a cipher
    // of at least 128 bits, and no application protocol since none was offered.
    EXPECT_EQ(info.Protocol, version == TLS1_3_VERSION ? SP_PROT_TLS1_3_CLIENT : SP_PROT_TLS1_2_CLIENT);
    EXPECT_EQ(info.Exchange, "CALG_ECDH_EPHEM");
    EXPECT_GE(info.ExchangeStrength, 253);
    EXPECT_GE(info.CipherStrength, 128);
    EXPECT_FALSE(info.CipherSuite.empty());
    EXPECT_EQ(ctx.ApplicationProtocol(), "");

    // The engine checks the chain itself, afterwards.
    const std::vector<TvynX509> chain = ctx.RemoteCertificateChain();
    // The chain holds two certificates, the localhost leaf first.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(SubjectText(chain[0].get()), "CN = localhost");
    TvynTrustSources trust;
    // With every trust source off, the chain cannot reach a root; adding the test CA as an extra
    // root makes verification pass with status 0.
    trust.SystemDefault = trust.UserStores = trust.MachineStores = false;
    EXPECT_EQ(VerifyServerCertificateChain(chain, "localhost", trust).Status, CERT_E_CHAINING);
    FILE* f = std::fopen((Certs() + "/ca.pem").c_str(), "r");
    trust.ExtraRoots = {AdoptX509(PEM_read_X509(f, nullptr, nullptr, nullptr))};
    std::fclose(f);
    EXPECT_EQ(VerifyServerCertificateChain(chain, "localhost", trust).Status, 0u);

    // Client to server, the largest message in one record, and one byte more refused.
    TvynStreamSizes sizes;
    ASSERT_EQ(ctx.StreamSizes(sizes), SEC_E_OK);
    // A 5-byte record header and a 16384-byte plaintext limit: the largest message fits in one
    // record, and one byte more is refused rather than split.
    EXPECT_EQ(sizes.Header, 5u);
    EXPECT_EQ(sizes.MaximumMessage, 16384u);
    const std::string big(sizes.MaximumMessage, 'b');
    const TvynSecResult sent = ctx.Encrypt(Bytes(big));
    ASSERT_EQ(sent.Status, SEC_E_OK) << sent.Detail;
    EXPECT_LE(sent.Output.size(), sizes.Header + sizes.MaximumMessage + sizes.Trailer);
    EXPECT_EQ(server.Receive(sent.Output), big);
    EXPECT_EQ(ctx.Encrypt(Bytes(big + "!")).Status, SEC_E_INVALID_PARAMETER);

    // Server to client: session tickets (TLS 1.3) and two records, delivered in one piece and
    // byte by byte; each Decrypt takes one record and hands the rest back as Extra.
    TBytes stream = o.pending;
    Append(stream, server.Send("hello "));
    Append(stream, server.Send("world"));
    // Byte-by-byte path: the buffer grows until a whole record is there; Extra 0 each time shows
    // that exactly one record was present.
    if (chunk == 1) {
        std::string text;
        TBytes buffer;
        for (const std::uint8_t b : stream) {
            buffer.push_back(b);
            const TvynSecResult r = ctx.Decrypt(buffer);
            if (r.Status == SEC_E_INCOMPLETE_MESSAGE) continue;
            ASSERT_EQ(r.Status, SEC_E_OK) << r.Detail;
            ASSERT_EQ(r.Extra, 0u);
            text += Text(r.Data);
            buffer.clear();
        }
        EXPECT_EQ(text, "hello world");
    } else {
        EXPECT_EQ(DecryptAll(ctx, stream), "hello world");
    }

    // Closing: our close_notify reaches the server.
    const TBytes bye = ctx.Shutdown();
    EXPECT_FALSE(bye.empty());
    server.Receive(bye);
    EXPECT_TRUE(server.closed);
}

// Six cases, two versions times chunk sizes 0, 1 and 7, named like TLS13_ChunksOf7.
INSTANTIATE_TEST_SUITE_P(VersionsAndChunks, Handshaking,
                         ::testing::Combine(::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                                            ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{7})),
                         [](const auto& info) {
                             const std::size_t chunk = std::get<1>(info.param);
                             return std::string(VersionName(std::get<0>(info.param))) +
                                    (chunk ? "_ChunksOf" + std::to_string(chunk) : "_AllAtOnce");
                         });

TEST(SecurityContext, DataArrivingWithTheLastFlightComesBackAsExtra) {
    // A TLS 1.2 server finishes first and may speak at once: its Finished and its first record
    // reach the client in one read.
    Server server(Options(TLS1_2_VERSION));
    TvynSecurityContext ctx;
    TvynCredentialsPtr creds = Acquire();
    // The ClientHello, which the server answers with its first flight.
    TvynSecResult r = ctx.Initialize(creds, "localhost", {}, {});
    TBytes flight = server.Feed(r.Output);
    // The client still owes its own Finished, and nothing of the flight is left over.
    r = ctx.Initialize(creds, "localhost", {}, flight);
    ASSERT_EQ(r.Status, SEC_I_CONTINUE_NEEDED);
    ASSERT_EQ(r.Extra, 0u);
    // The client's last flight lets the TLS 1.2 server finish, after which it can send data at
    // once.
    TBytes last = server.Feed(r.Output);
    ASSERT_TRUE(server.Done());
    Append(last, server.Send("first words"));
    Append(last, server.Send(", more"));
    const TBytes partial = server.Send("!");
    // Only the first three bytes of the third record are added, so the buffer ends inside a record
    // header.
    last.insert(last.end(), partial.begin(), partial.begin() + 3);  // and a record cut short

    // One call completes the handshake, sends nothing more, and hands back the two whole records
    // plus the three bytes as Extra.
    r = ctx.Initialize(creds, "localhost", {}, last);
    ASSERT_EQ(r.Status, SEC_E_OK) << r.Detail;
    EXPECT_TRUE(r.Output.empty());
    ASSERT_GT(r.Extra, 3u);
    TBytes pending(last.end() - static_cast<long>(r.Extra), last.end());
    TvynSecResult d = ctx.Decrypt(pending);
    ASSERT_EQ(d.Status, SEC_E_OK);
    EXPECT_EQ(Text(d.Data), "first words");
    pending.erase(pending.begin(), pending.end() - static_cast<long>(d.Extra));
    d = ctx.Decrypt(pending);
    EXPECT_EQ(Text(d.Data), ", more");
    pending.erase(pending.begin(), pending.end() - static_cast<long>(d.Extra));
    EXPECT_EQ(pending.size(), 3u);
    // Three bytes are short of a 5-byte header, so the context waits without consuming them.
    EXPECT_EQ(ctx.Decrypt(pending).Status, SEC_E_INCOMPLETE_MESSAGE);
    pending.insert(pending.end(), partial.begin() + 3, partial.end());
    d = ctx.Decrypt(pending);
    EXPECT_EQ(Text(d.Data), "!");
    EXPECT_EQ(d.Extra, 0u);
}

// ---- ALPN --------------------------------------------------------------------------------------

TEST(SecurityContext, AlpnOfferedAndReadBack) {
    struct Case {
        std::vector<std::string> offered, accepted;
        std::string chosen;
    };
    // Covers the server's preference overriding the client's order, no offer, no overlap, and an
    // empty name that BuildAlpnBuffer drops; where nothing is agreed the handshake still succeeds
    // with no protocol.
    for (const Case& k : {Case{{"h2", "mqtt"}, {"mqtt"}, "mqtt"}, Case{{"x-amzn-mqtt-ca", "mqtt"}, {"mqtt", "x-amzn-mqtt-ca"}, "mqtt"},
                          Case{{}, {"mqtt"}, ""}, Case{{"h2"}, {"mqtt"}, ""}, Case{{"", "mqtt"}, {"mqtt"}, "mqtt"}}) {
        for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            Server server(Options(version, false, k.accepted));
            TvynSecurityContext ctx;
            const Outcome o = Handshake(ctx, Acquire(), server, 0, BuildAlpnBuffer(k.offered));
            ASSERT_EQ(o.status, SEC_E_OK) << o.detail;
            EXPECT_EQ(ctx.ApplicationProtocol(), k.chosen) << ::testing::PrintToString(k.offered);
        }
    }
}

TEST(SecurityContext, AlpnBufferFormat) {
    // The empty middle name is dropped, so the wire list holds only h2 and mqtt.
    const TBytes built = BuildAlpnBuffer({"h2", "", "mqtt"});
    const TBytes expected = {14, 0, 0, 0, 2, 0, 0, 0, 8, 0, 2, 'h', '2', 4, 'm', 'q', 't', 't'};
    EXPECT_EQ(built, expected);
    std::string wire;
    ASSERT_EQ(ParseAlpnBuffer(built, wire), SEC_E_OK);
    EXPECT_EQ(wire, std::string("\x02h2\x04mqtt", 8));
    // An empty list and a name over 255 bytes, too long for its one-byte length, both give an
    // empty buffer.
    EXPECT_TRUE(BuildAlpnBuffer({}).empty());
    EXPECT_TRUE(BuildAlpnBuffer({std::string(256, 'a')}).empty());

    // A next-protocol list ahead of the ALPN one is skipped.
    const TBytes two = {17, 0, 0, 0, 1, 0, 0, 0, 3, 0, 2, 'x', 'y', 2, 0, 0, 0, 2, 0, 1, 'a'};
    ASSERT_EQ(ParseAlpnBuffer(two, wire), SEC_E_OK);
    EXPECT_EQ(wire, std::string("\x01" "a", 2));

    const std::vector<TBytes> malformed = {
        {1, 0},                                               // shorter than its size field
        {13, 0, 0, 0, 2, 0, 0, 0, 8, 0, 2, 'h', '2'},         // size beyond the buffer
        {9, 0, 0, 0, 2, 0, 0, 0, 8, 0, 2, 'h', '2'},          // list size beyond the total
        {7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0},                    // a zero-length name
        {8, 0, 0, 0, 2, 0, 0, 0, 2, 0, 5, 'h'},               // a name running past its list
        {5, 0, 0, 0, 2, 0, 0, 0, 0},                          // a list header cut short
        {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 2, 0, 1, 'a'},   // a huge claimed size
    };
    // Each malformed buffer is refused both by the parser and by Initialize, before any
    // ClientHello is produced.
    for (const TBytes& bad : malformed) {
        EXPECT_EQ(ParseAlpnBuffer(bad, wire), SEC_E_INVALID_TOKEN) << ::testing::PrintToString(bad);
        TvynSecurityContext ctx;
        const TvynSecResult r = ctx.Initialize(Acquire(), "localhost", bad, {});
        EXPECT_EQ(r.Status, SEC_E_INVALID_TOKEN);
        EXPECT_TRUE(r.Output.empty()) << "nothing goes out";
    }
}

// ---- client certificates -----------------------------------------------------------------------

enum class CertSource { StoreThumbprint, Pfx, IssuerList };

class ClientCertificate : public ::testing::TestWithParam<std::tuple<int, CertSource>> {
protected:
    // Runs once for the suite: a folder store with the client certificate and key under MY, the
    // key file at mode 0600, and a PKCS#12 file with password pfx-pass made by the openssl
    // command, which must be on PATH.
    static void SetUpTestSuite() {
        const std::string c = Certs();
        store = test::TempDir("sc-store");
        ::mkdir((store + "/MY").c_str(), 0700);
        std::ofstream(store + "/MY/client.pem") << ReadText(c + "/client.pem");
        std::ofstream(store + "/MY/client.key") << ReadText(c + "/client.key");
        ::chmod((store + "/MY/client.key").c_str(), 0600);
        pfx = test::TempDir("sc-pfx") + "/client.pfx";
        const std::string command = "openssl pkcs12 -export -in " + c + "/client.pem -inkey " + c +
                                    "/client.key -passout pass:pfx-pass -out " + pfx + " 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Shared by every parameter case of the suite.
    static inline std::string store, pfx;
};

TEST_P(ClientCertificate, AskedForMidHandshakeThenSupplied) {
    const auto [version, source] = GetParam();
    Server server(Options(version, true));
    TvynSecurityContext ctx;
    std::vector<TBytes> issuers;
    // Runs when the context asks for credentials: it first records the issuer list from the
    // server's request, then builds new credentials from the chosen source.
    const auto supply = [&, source = source]() -> TvynCredentialsPtr {
        issuers = ctx.IssuerList();
        TvynCredentialParams params;
        if (source == CertSource::StoreThumbprint) {
            // Thumbprint path: the hex digits after "=" in openssl's SHA-1 fingerprint line,
            // colons dropped, are looked up in the folder store.
            FILE* p = ::popen(("openssl x509 -noout -fingerprint -sha1 -in " + store + "/MY/client.pem").c_str(), "r");
            char line[200] = {};
            const bool read = std::fgets(line, sizeof line, p) != nullptr;
            ::pclose(p);
            EXPECT_TRUE(read);
            std::string hex;
            for (const char* q = std::strchr(line, '=') + 1; *q; ++q)
                if (std::isxdigit(static_cast<unsigned char>(*q))) hex += *q;
            const auto cert = TvynCertStore::OpenFolder(store + "/MY").FindByThumbprint(*ThumbprintFromHex(hex));
            EXPECT_TRUE(cert);
            params.ClientCertificate = TvynCertChain{*cert, {}};
        } else if (source == CertSource::Pfx) {
            const std::string bytes = ReadText(pfx);
            const TvynCertStore imported = TvynCertStore::ImportPfx(Bytes(bytes), "pfx-pass");
            params.ClientCertificate = TvynCertChain{imported.Certificates().front(), {}};
        } else {
            // Issuer-list path: the store picks a chain matching a name the server asked for.
            params.ClientCertificate = TvynCertStore::OpenFolder(store + "/MY").FindClientAuthChain(issuers);
            EXPECT_TRUE(params.ClientCertificate);
        }
        return Acquire(params);
    };
    const Outcome o = Handshake(ctx, Acquire(), server, 0, {}, supply);
    // Exactly one request: after the supplied credentials, the handshake goes on to the end
    // without asking again.
    EXPECT_EQ(o.askedForCredentials, 1);
    ASSERT_EQ(o.status, SEC_E_OK) << o.detail;
    // The server's certificate request named the test CA.
    ASSERT_EQ(issuers.size(), 1u);
    FILE* f = std::fopen((Certs() + "/ca.pem").c_str(), "r");
    const TvynX509 ca = AdoptX509(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    // Issuer entries are DER subject names, compared byte for byte with the test CA's.
    EXPECT_EQ(issuers[0], SubjectNameDer(ca.get()));
    // The server verified what it got.
    ASSERT_TRUE(server.Done());
    X509* peer = SSL_get0_peer_certificate(server.Ssl());
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(SubjectText(peer), "CN = test-client");
    EXPECT_EQ(SSL_get_verify_result(server.Ssl()), X509_V_OK);
    // The server's first record follows whatever was still pending from the handshake.
    EXPECT_EQ(DecryptAll(ctx, [&] {
                  TBytes b = o.pending;
                  Append(b, server.Send("welcome"));
                  return b;
              }()),
              "welcome");
}

// Six cases, two versions times three certificate sources.
INSTANTIATE_TEST_SUITE_P(Sources, ClientCertificate,
                         ::testing::Combine(::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                                            ::testing::Values(CertSource::StoreThumbprint, CertSource::Pfx,
                                                              CertSource::IssuerList)),
                         [](const auto& info) {
                             const CertSource s = std::get<1>(info.param);
                             return std::string(VersionName(std::get<0>(info.param))) +
                                    (s == CertSource::StoreThumbprint ? "_StoreThumbprint"
                                     : s == CertSource::Pfx           ? "_Pfx"
                                                                      : "_IssuerList");
                         });

TEST(SecurityContext, CertificateGivenUpFrontIsSentWithoutAsking) {
    const std::string c = Certs();
    TvynCertStore my;
    FILE* f = std::fopen((c + "/client.pem").c_str(), "r");
    FILE* k = std::fopen((c + "/client.key").c_str(), "r");
    // The certificate and its matching private key go into an in-memory store.
    my.Add({AdoptX509(PEM_read_X509(f, nullptr, nullptr, nullptr)), AdoptPKey(PEM_read_PrivateKey(k, nullptr, nullptr, nullptr)), ""});
    std::fclose(f);
    std::fclose(k);
    TvynCredentialParams params;
    params.ClientCertificate = TvynCertChain{my.Certificates()[0], {}};
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        Server server(Options(version, true));
        TvynSecurityContext ctx;
        // With the certificate in the credentials from the start, the context answers the server's
        // request itself and never returns INCOMPLETE_CREDENTIALS.
        const Outcome o = Handshake(ctx, Acquire(params), server);
        EXPECT_EQ(o.status, SEC_E_OK) << o.detail;
        EXPECT_EQ(o.askedForCredentials, 0);
        EXPECT_NE(SSL_get0_peer_certificate(server.Ssl()), nullptr);
    }
    // A certificate with someone else's key is refused when acquiring.
    FILE* sk = std::fopen((c + "/server.key").c_str(), "r");
    params.ClientCertificate->Leaf.Key = AdoptPKey(PEM_read_PrivateKey(sk, nullptr, nullptr, nullptr));
    std::fclose(sk);
    TvynCredentialsPtr creds;
    std::string detail;
    EXPECT_EQ(TvynCredentials::Acquire(params, creds, &detail), SEC_E_NO_CREDENTIALS);
    // The failure detail must hold no PEM text, so no "BEGIN" marker of key material appears in
    // it.
    EXPECT_EQ(detail.find("BEGIN"), std::string::npos);
    params.ClientCertificate->Leaf.Key = nullptr;
    // A certificate without any key is refused too, and creds is left null.
    EXPECT_EQ(TvynCredentials::Acquire(params, creds), SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(creds, nullptr);
}

TEST(SecurityContext, GoingOnWithoutACertificateTheServerRequires) {
    for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        Server server(Options(version, true));
        TvynSecurityContext ctx;
        TvynCredentialsPtr creds = Acquire();
        // The replacement hands back the same certificate-less credentials, so the context goes on
        // without one.
        const Outcome o = Handshake(ctx, creds, server, 0, {}, [&] { return creds; });
        EXPECT_EQ(o.askedForCredentials, 1);
        EXPECT_TRUE(server.Failed());
        // TLS 1.2 fails in the handshake; TLS 1.3 at the first read, once the alert arrives.
        TvynSecStatus status = o.status;
        if (status == SEC_E_OK) DecryptAll(ctx, o.pending, &status);
        EXPECT_TRUE(SecFailed(status)) << SecStatusHex(status) << " " << VersionName(version);
    }
}

// ---- records after the handshake ---------------------------------------------------------------

class Established : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        server = std::make_unique<Server>(Options(GetParam()));
        const Outcome o = Handshake(ctx, Acquire(), *server);
        ASSERT_EQ(o.status, SEC_E_OK) << o.detail;
        // Leaves the shared connection with nothing pending before each test.
        EXPECT_EQ(DecryptAll(ctx, o.pending), "");  // session tickets only
    }
    std::unique_ptr<Server> server;
    TvynSecurityContext ctx;
};

TEST_P(Established, TamperedRecordFailsToDecryptAndStaysFailed) {
    // Each offset runs on its own fresh connection; flipping one bit at either place makes the
    // record fail authentication, and the context then stays failed: a good next record and any
    // Encrypt return the same status, and Established turns false.
    for (const std::size_t offset : {std::size_t{5}, std::size_t{12}}) {  // first body byte, and one in the middle
        TvynSecurityContext fresh;
        Server s(Options(GetParam()));
        const Outcome o = Handshake(fresh, Acquire(), s);
        ASSERT_EQ(o.status, SEC_E_OK);
        DecryptAll(fresh, o.pending);
        TBytes record = s.Send("secret data");
        record[offset] ^= 0x40;
        const TvynSecResult r = fresh.Decrypt(record);
        EXPECT_EQ(r.Status, SEC_E_DECRYPT_FAILURE) << r.Detail;
        EXPECT_EQ(fresh.Decrypt(s.Send("more")).Status, SEC_E_DECRYPT_FAILURE);
        EXPECT_EQ(fresh.Encrypt(Bytes("x")).Status, SEC_E_DECRYPT_FAILURE);
        EXPECT_FALSE(fresh.Established());
    }
}

TEST_P(Established, CloseNotifyExpiresTheContext) {
    TBytes stream = server->Send("last");
    Append(stream, server->Close());
    TvynSecStatus last = 0;
    // The data before the close still comes out; the close_notify itself yields CONTEXT_EXPIRED,
    // which then sticks for both directions.
    EXPECT_EQ(DecryptAll(ctx, stream, &last), "last");
    EXPECT_EQ(last, SEC_I_CONTEXT_EXPIRED);
    EXPECT_EQ(ctx.Decrypt(Bytes("anything")).Status, SEC_I_CONTEXT_EXPIRED);
    EXPECT_EQ(ctx.Encrypt(Bytes("late")).Status, SEC_I_CONTEXT_EXPIRED);
}

TEST_P(Established, MalformedRecordsAndAlerts) {
    struct Case {
        TBytes record;
        TvynSecStatus status;
    };
    const std::vector<Case> cases = {
        {{'H', 'T', 'T', 'P', '/'}, SEC_E_ILLEGAL_MESSAGE},
        {{23, 3, 3, 0xFF, 0xFF}, SEC_E_ILLEGAL_MESSAGE},  // longer than any record may be
        {[] {  // well framed, long enough for nonce and tag, but not from the server
             TBytes r = {23, 3, 3, 0, 40};
             for (std::uint8_t i = 0; i < 40; ++i) r.push_back(i);
             return r;
         }(),
         SEC_E_DECRYPT_FAILURE},
        {{23, 3}, SEC_E_INCOMPLETE_MESSAGE},
    };
    // Each record goes to a freshly established connection, so a failure in one case cannot leak
    // into the next; two bytes are less than a header and give incomplete.
    for (const Case& k : cases) {
        TvynSecurityContext fresh;
        Server s(Options(GetParam()));
        ASSERT_EQ(Handshake(fresh, Acquire(), s).status, SEC_E_OK);
        EXPECT_EQ(fresh.Decrypt(k.record).Status, k.status) << ::testing::PrintToString(k.record);
    }
}

// Runs the Established cases once per version.
INSTANTIATE_TEST_SUITE_P(Versions, Established, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& info) { return std::string(VersionName(info.param)); });

// ---- versions and ciphers ----------------------------------------------------------------------

TEST(SecurityContext, TlsOnePointTwoIsTheFloor) {
    struct Case {
        TvynTLSVersion asked;
        int serverMin, serverMax;
        TvynSecStatus status;
        std::uint32_t protocol;
    };
    // The asked version acts as a ceiling and is raised to 1.2 when lower, so 1.2 is the floor in
    // every case; a server capped below 1.2, or floored above the asked ceiling, leaves no common
    // version and gives UNSUPPORTED_FUNCTION.
    const std::vector<Case> cases = {
        {tlsv1_0, TLS1_VERSION, TLS1_3_VERSION, SEC_E_OK, SP_PROT_TLS1_2_CLIENT},
        {tlsv1_1, TLS1_VERSION, TLS1_3_VERSION, SEC_E_OK, SP_PROT_TLS1_2_CLIENT},
        {tlsv1_2, TLS1_VERSION, TLS1_3_VERSION, SEC_E_OK, SP_PROT_TLS1_2_CLIENT},
        {tlsv1_3, TLS1_VERSION, TLS1_3_VERSION, SEC_E_OK, SP_PROT_TLS1_3_CLIENT},
        {tlsvAny, TLS1_VERSION, TLS1_3_VERSION, SEC_E_OK, SP_PROT_TLS1_3_CLIENT},
        {tlsv1_3, TLS1_VERSION, TLS1_2_VERSION, SEC_E_OK, SP_PROT_TLS1_2_CLIENT},
        {tlsv1_1, TLS1_VERSION, TLS1_1_VERSION, SEC_E_UNSUPPORTED_FUNCTION, 0},
        {tlsv1_0, TLS1_VERSION, TLS1_VERSION, SEC_E_UNSUPPORTED_FUNCTION, 0},
        {tlsv1_2, TLS1_3_VERSION, TLS1_3_VERSION, SEC_E_UNSUPPORTED_FUNCTION, 0},
    };
    for (const Case& k : cases) {
        Server server(Options(k.serverMax, false, {}, k.serverMin));
        TvynSecurityContext ctx;
        TvynCredentialParams params;
        params.Version = k.asked;
        const Outcome o = Handshake(ctx, Acquire(params), server);
        EXPECT_EQ(o.status, k.status) << "asked " << k.asked << ", server up to " << std::hex << k.serverMax << ": "
                                      << o.detail;
        TvynConnectionInfo info;
        if (o.status == SEC_E_OK) {
            ASSERT_EQ(ctx.ConnectionInfo(info), SEC_E_OK);
            EXPECT_EQ(info.Protocol, k.protocol);
        } else {
            // A refused version leaves the server's handshake unfinished.
            EXPECT_FALSE(server.Done());
        }
    }
}

TEST(SecurityContext, AlgorithmListRestrictsTheSuites) {
    struct Case {
        std::vector<std::string> names;
        TvynTLSVersion version;
        TvynSecStatus status;
        std::string cipher, hash;
        bool restricted;
    };
    // Unknown names are skipped; if none maps to a TLS suite the credentials keep the defaults and
    // nothing is restricted, while a list that maps but shares no suite with the server's EC key
    // fails the handshake with ALGORITHM_MISMATCH.
    const std::vector<Case> cases = {
        {{"CALG_AES_256", "CALG_SHA_384"}, tlsv1_2, SEC_E_OK, "CALG_AES_256", "CALG_SHA_384", true},
        {{"CALG_AES_256", "CALG_SHA_384"}, tlsv1_3, SEC_E_OK, "CALG_AES_256", "CALG_SHA_384", true},
        {{"CALG_AES_128", "CALG_NOT_A_NAME"}, tlsv1_3, SEC_E_OK, "CALG_AES_128", "CALG_SHA_256", true},
        {{"CALG_AES_128", "CALG_SHA1"}, tlsv1_2, SEC_E_OK, "CALG_AES_128", "CALG_SHA", true},
        {{"CALG_ECDH_EPHEM", "CALG_ECDSA", "CALG_AES_256"}, tlsv1_2, SEC_E_OK, "CALG_AES_256", "", true},
        {{"CALG_RC4", "CALG_MD2"}, tlsv1_3, SEC_E_OK, "", "", false},   // nothing left: defaults
        {{"CALG_TLS1PRF"}, tlsv1_3, SEC_E_OK, "", "", false},           // no TLS counterpart
        // RSA key transport only, against a server with an EC key: no common suite.
        {{"CALG_RSA_KEYX"}, tlsv1_3, SEC_E_ALGORITHM_MISMATCH, "", "", true},
    };
    for (const Case& k : cases) {
        TvynCredentialParams params;
        params.Version = k.version;
        params.Algorithms = k.names;
        const TvynCredentialsPtr creds = Acquire(params);
        ASSERT_TRUE(creds);
        // Restricted means a TLS 1.2 cipher list or a TLS 1.3 suite list was built from the names.
        EXPECT_EQ(!creds->CipherList().empty() || !creds->CipherSuites().empty(), k.restricted)
            << ::testing::PrintToString(k.names);
        Server server(Options());
        TvynSecurityContext ctx;
        const Outcome o = Handshake(ctx, creds, server);
        EXPECT_EQ(o.status, k.status) << ::testing::PrintToString(k.names) << ": " << o.detail;
        TvynConnectionInfo info;
        // Failed handshakes stop here; an empty expected cipher or hash means that attribute is
        // not checked.
        if (o.status != SEC_E_OK || ctx.ConnectionInfo(info) != SEC_E_OK) continue;
        if (!k.cipher.empty()) {
            EXPECT_EQ(info.Cipher, k.cipher) << info.CipherSuite;
        }
        if (!k.hash.empty()) {
            EXPECT_EQ(info.Hash, k.hash) << info.CipherSuite;
        }
    }
}

// ---- a hostile server --------------------------------------------------------------------------

TEST(SecurityContext, HostileServerReplies) {
    struct Case {
        const char* what;
        TBytes reply;
        TvynSecStatus status;
    };
    // Each reply is the first thing the client sees after its ClientHello: malformed framing gives
    // ILLEGAL_MESSAGE, and each of the three alerts gives its own status.
    const std::vector<Case> cases = {
        {"plain HTTP", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, SEC_E_ILLEGAL_MESSAGE},
        {"SSL 2 style", {0x80, 0x2e, 0x01, 0x00, 0x02}, SEC_E_ILLEGAL_MESSAGE},
        {"oversized record", {22, 3, 3, 0x48, 0x01}, SEC_E_ILLEGAL_MESSAGE},
        {"handshake_failure alert", {21, 3, 3, 0, 2, 2, 40}, SEC_E_ALGORITHM_MISMATCH},
        {"protocol_version alert", {21, 3, 3, 0, 2, 2, 70}, SEC_E_UNSUPPORTED_FUNCTION},
        {"unknown_ca alert", {21, 3, 3, 0, 2, 2, 48}, SEC_E_CERT_UNKNOWN},
        {"garbage handshake", {22, 3, 3, 0, 6, 2, 0, 0, 2, 0xde, 0xad}, SEC_E_ILLEGAL_MESSAGE},
        {"application data first", {23, 3, 3, 0, 3, 1, 2, 3}, SEC_E_ILLEGAL_MESSAGE},
    };
    for (const Case& k : cases) {
        TvynSecurityContext ctx;
        const TvynCredentialsPtr creds = Acquire();
        ASSERT_EQ(ctx.Initialize(creds, "localhost", {}, {}).Status, SEC_I_CONTINUE_NEEDED);
        const TvynSecResult r = ctx.Initialize(creds, "localhost", {}, k.reply);
        EXPECT_EQ(r.Status, k.status) << k.what << ": " << SecStatusHex(r.Status) << " " << r.Detail;
        // Failed stays failed.
        EXPECT_EQ(ctx.Initialize(creds, "localhost", {}, k.reply).Status, k.status) << k.what;
        EXPECT_FALSE(ctx.Established());
    }
}

TEST(SecurityContext, PartialRecordsAreNeverConsumed) {
    // A server that announces the largest legal record and sends it slowly: the context answers
    // "incomplete" without consuming, so the caller's buffer is the only place the bytes wait,
    // and it never needs more than one record.
    TvynSecurityContext ctx;
    const TvynCredentialsPtr creds = Acquire();
    ctx.Initialize(creds, "localhost", {}, {});
    TBytes slow = {22, 3, 3, 0x48, 0x00};  // 18432: the most TLS 1.2 allows
    // Partial records of 5, 4101, 8197, 12293 and 16389 bytes each give incomplete with Extra 0,
    // so the context keeps none of the bytes itself.
    for (int i = 0; i < 18431; i += 4096) {
        slow.resize(5 + static_cast<std::size_t>(i), 0);
        const TvynSecResult r = ctx.Initialize(creds, "localhost", {}, slow);
        EXPECT_EQ(r.Status, SEC_E_INCOMPLETE_MESSAGE);
        EXPECT_EQ(r.Extra, 0u);
    }
    // Once the whole record is present, its zeroed contents fail the handshake instead of making
    // it wait.
    slow.resize(5 + 18432, 0);
    slow[5] = 2;  // a ServerHello of zeros
    slow[7] = 0x47;
    slow[8] = 0xFC;
    EXPECT_TRUE(SecFailed(ctx.Initialize(creds, "localhost", {}, slow).Status));
}

TEST(SecurityContext, TargetNameAndServerNameIndication) {
    struct Case {
        std::string target, sni;
        TvynSecStatus status;
    };
    // A DNS name goes out as SNI; IP literals, bracketed or not, and an empty target send none,
    // while a control character or a 300-character name is refused before any output.
    for (const Case& k : {Case{"localhost", "localhost", SEC_E_OK}, Case{"127.0.0.1", "", SEC_E_OK},
                          Case{"[::1]", "", SEC_E_OK}, Case{"::1", "", SEC_E_OK}, Case{"", "", SEC_E_OK},
                          Case{"bad\nname", "", SEC_E_INVALID_PARAMETER},
                          Case{std::string(300, 'a'), "", SEC_E_INVALID_PARAMETER}}) {
        Server server(Options());
        TvynSecurityContext ctx;
        if (k.status != SEC_E_OK) {
            EXPECT_EQ(ctx.Initialize(Acquire(), k.target, {}, {}).Status, k.status);
            continue;
        }
        const Outcome o = Handshake(ctx, Acquire(), server, 0, {}, {}, k.target);
        ASSERT_EQ(o.status, SEC_E_OK) << o.detail;
        const char* sni = SSL_get_servername(server.Ssl(), TLSEXT_NAMETYPE_host_name);
        EXPECT_EQ(sni ? std::string(sni) : std::string(), k.sni) << k.target;
    }
    TvynSecurityContext ctx;
    // Without credentials, Initialize refuses at once.
    EXPECT_EQ(ctx.Initialize(nullptr, "localhost", {}, {}).Status, SEC_E_NO_CREDENTIALS);
}

TEST(SecurityContext, StatusTextIsEightUpperCaseDigits) {
    // Statuses print as eight zero-padded upper-case hex digits.
    for (const auto& [status, text] : {std::pair{SEC_E_OK, "00000000"}, std::pair{SEC_I_CONTINUE_NEEDED, "00090312"},
                                       std::pair{SEC_E_ILLEGAL_MESSAGE, "80090326"},
                                       std::pair{SEC_E_DECRYPT_FAILURE, "80090330"}, std::pair{0xABCDEF01u, "ABCDEF01"}})
        EXPECT_EQ(SecStatusHex(status), text);
    // SEC_E_ codes count as failures, while the SEC_I_ credentials request does not, since the
    // handshake goes on after it.
    EXPECT_TRUE(SecFailed(SEC_E_INCOMPLETE_MESSAGE));
    EXPECT_FALSE(SecFailed(SEC_I_INCOMPLETE_CREDENTIALS));
}

}  // namespace
}  // namespace vyn
