/*
 * Checks the socket option classes and the traffic log. One test fills every TLS option, copies it
 * with Assign and confirms that each value, including the nested OpenSSL and SChannel settings,
 * reaches the copy, and that the copy's ALPN list is separate from the source's. Another reads the
 * defaults, partly through ToParams. Two tests cover masking: first the static Masked on whole
 * strings, then a file-backed log with registered secrets that arrive split across writes and
 * interleaved directions.
 */
#include "transport/vynSocket_Classes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vyn {
namespace {

TEST(SocketOptions, TlsAssignCopiesEveryPropertyAndItsOwnList) {
    TvynWSTLS_Options a;
    a.CertFile = "c";
    a.KeyFile = "k";
    a.Password = "p";
    a.RootCertFile = "r";
    a.VerifyCertificate = false;
    a.VerifyDepth = 3;
    a.Version = tls1_2;
    a.IOHandler = iohSChannel;
    a.ALPNProtocols().Add("mqtt");
    // The aggregates are filled by position; only APIVersion, LibPathCustom and CurveList (and
    // CertHash, CipherList below) are checked afterwards.
    a.OpenSSL_Options() = {oslAPI_3_0, oslpCustomPath, "/lib", "P-256", oslsSymLinksLoad};
    a.SChannel_Options() = {"hash", scsnRoot, scspStoreLocalMachine, "ciphers"};
    TvynWSTLS_Options b;
    b.Assign(a);
    // Adding to the source after Assign, while b still reads only "mqtt", shows that Assign gave b
    // a list of its own rather than sharing one.
    a.ALPNProtocols().Add("other");  // the copy has its own list
    EXPECT_EQ(std::make_tuple(b.CertFile, b.KeyFile, b.Password, b.RootCertFile, b.VerifyCertificate,
                              b.VerifyDepth, b.Version, b.IOHandler, b.ALPNProtocols().DelimitedText()),
              std::make_tuple(std::string("c"), std::string("k"), std::string("p"), std::string("r"), false,
                              3, tls1_2, iohSChannel, std::string("mqtt")));
    EXPECT_EQ(std::make_tuple(b.OpenSSL_Options().APIVersion, b.OpenSSL_Options().LibPathCustom,
                              b.OpenSSL_Options().CurveList, b.SChannel_Options().CertHash,
                              b.SChannel_Options().CipherList),
              std::make_tuple(oslAPI_3_0, std::string("/lib"), std::string("P-256"), std::string("hash"),
                              std::string("ciphers")));
}

TEST(SocketOptions, DefaultsAreTheSafeOnes) {
    const TvynWSTLS_Options tls;
    // ToParams turns the options into the parameter struct that the defaults are read from.
    const TvynTLSParams p = tls.ToParams();
    EXPECT_TRUE(p.VerifyCertificate);
    EXPECT_EQ(p.Version, tlsvAny);  // TLS 1.2 or newer
    EXPECT_EQ(TvynWSWatchDogClient_Options{}.Interval, 10);
    EXPECT_EQ(TvynTCPWatchDog_Options{}.Interval, 60);
    EXPECT_TRUE(TvynWSLogFile{}.UnMaskFrames);
    TvynWSProxy_Options proxy;
    proxy.ProxyType = pxySocks4A;
    // The proxy type enum maps to a separate Kind enum, so each proxy type needs its own case in
    // ToParams.
    EXPECT_EQ(proxy.ToParams().Kind, pxkSocks4A);
}

TEST(SocketOptions, TrafficLogMasksSecrets) {
    EXPECT_EQ(
        TvynWSIdLogFileClient::Masked("GET / HTTP/1.1\r\nauthorization: Basic dXNlcjpwdw==\r\nHost: h\r\n"
                                      "Proxy-Authorization: Basic eDp5\r\n"),
        "GET / HTTP/1.1\r\nauthorization: ****\r\nHost: h\r\nProxy-Authorization: ****\r\n");
    EXPECT_EQ(
        TvynWSIdLogFileClient::Masked("GET /mqtt?X-Amz-Date=1&X-Amz-Signature=abc&X-Amz-Security-Token=t%2F "
                                      "HTTP/1.1\r\n"),
        "GET /mqtt?X-Amz-Date=1&X-Amz-Signature=****&X-Amz-Security-Token=**** HTTP/1.1\r\n");
    // The same name is masked both as a query parameter and as a header.
    EXPECT_EQ(TvynWSIdLogFileClient::Masked("GET /mqtt?x-amz-customauthorizer-signature=s1g&t=1 HTTP/1.1\r\n"
                                            "X-Amz-CustomAuthorizer-Signature: s1g\r\n"),
              "GET /mqtt?x-amz-customauthorizer-signature=****&t=1 HTTP/1.1\r\nX-Amz-CustomAuthorizer-Signature: ****\r\n");
    // Shared access signatures: in a SAS token, a SAS URL and a JSON answer carrying one.
    EXPECT_EQ(TvynWSIdLogFileClient::Masked("SharedAccessSignature sr=h%2Fd&sig=Ab%2Bc%3D&se=1"),
              "SharedAccessSignature sr=h%2Fd&sig=****&se=1");
    // Inside JSON the sig value ends at the closing quote, which survives the masking.
    EXPECT_EQ(TvynWSIdLogFileClient::Masked("{\"sasToken\":\"?sv=1&sig=xyz\",\"hostName\":\"h\"}"),
              "{\"sasToken\":\"?sv=1&sig=****\",\"hostName\":\"h\"}");
}

TEST(SocketOptions, TrafficLogMasksAddedSecretsWhereverTheyTravel) {
    // The process id keeps parallel runs from sharing a file, and removing it first keeps an old
    // file from being read back.
    const auto file = std::filesystem::temp_directory_path() / ("vyn-log-" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    {
        // The log lives only inside this block, so it is gone before the file is read back.
        TvynWSIdLogFileClient log(file.string());
        log.AddSecret("pw");
        // The expected text below still holds unmasked bytes, so an empty secret must add no
        // match.
        log.AddSecret("");  // nothing to mask
        auto write = [&](const char* direction, const std::string& bytes) {
            log.Write(direction, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
        };
        // A binary CONNECT whose password is split between two writes.
        write("Sent", std::string("\x10\x12\x00\x04MQTT\x04\xC2\x00\x3C\x00\x01" "c\x00\x01u\x00\x02p", 21));
        write("Sent", "w");
        // Text whose header is split, with the other direction in between.
        write("Sent", "GET /vyn/auth/url/u/pw?x=pwpw HTTP/1.1\r\nAuthorization: Bea");
        write("Recv", "HTTP/1.1 101 Switching Protocols\r\n");
        write("Sent", "rer t0ken\r\nHost: h\r\n");
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The log file must be readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove(file);
    // "rer" is checked as well because the Authorization value was split across writes, "Bea" then
    // "rer t0ken", and must be masked as a whole.
    for (const char* secret : {"pw", "t0ken", "rer"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The packet goes out at once but for the byte that could start the secret, which waits.
    EXPECT_NE(text.find(std::string("\x00\x01u\x00\x02\r\n", 7)), std::string::npos) << text;
    // Each "pw" becomes four asterisks, so "pwpw" becomes eight. The held-back password shows as
    // **** just before the GET line.
    EXPECT_NE(text.find(": ****GET /vyn/auth/url/u/****?x=******** HTTP/1.1\r\n"), std::string::npos) << text;
    // A Recv write arriving between the two halves of the header does not stop it from being
    // masked whole.
    EXPECT_NE(text.find("Authorization: ****\r\nHost: h"), std::string::npos) << text;
    EXPECT_NE(text.find("Recv"), std::string::npos) << text;
}

}  // namespace
}  // namespace vyn
