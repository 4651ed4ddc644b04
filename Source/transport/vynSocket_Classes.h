// The option groups a client component is told how to open its socket with: TLS (with the
// OpenSSL and SChannel sub-groups), proxy, TCP keep-alive, traffic log, throttle, watchdog
// and heart-beat. Each copies every property with Assign; a component's setter for a group
// copies into the group it owns.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/vynBase_Classes.h"
#include "platform/vynPlatform_TCP.h"

namespace vyn {

enum TwsTLSVersions { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };
enum TwsTLSIOHandler { iohOpenSSL, iohSChannel };
enum TwsOpenSSLAPI { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };
enum TwsOpenSSLLibPath { oslpNone, oslpDefaultFolder, oslpCustomPath };
enum TwsOpenSSLSymLinks {
    oslsSymLinksDefault,
    oslsSymLinksLoadFirst,
    oslsSymLinksLoad,
    oslsSymLinksDontLoad
};
enum TvynSChannelCertStoreName { scsnMY, scsnRoot, scsnTrust, scsnCA };
enum TvynSChannelCertStorePath { scspStoreCurrentUser, scspStoreLocalMachine };
enum TwsProxy { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };
enum TwsSSLHandler { sslClient, sslServer, sslSession, sslProxy, sslLoadBalancer };
enum TvynTCPMode { tcpmDefault, tcpmCommands };

struct TvynSocketOpenSSL_Options {
    TwsOpenSSLAPI APIVersion = oslAPI_1_0;
    TwsOpenSSLLibPath LibPath = oslpNone;
    std::string LibPathCustom;
    std::string CurveList;
    TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
    void Assign(const TvynSocketOpenSSL_Options& source) { *this = source; }
    // Records the TLS library directory LibPath names (process-wide; nothing for oslpNone).
    void ApplyLibraryPath() const;
};
using TvynOpenSSLClient_Options = TvynSocketOpenSSL_Options;
using TvynTCPOpenSSL_Options = TvynSocketOpenSSL_Options;

struct TvynSocketSChannel_Options {
    std::string CertHash;
    TvynSChannelCertStoreName CertStoreName = scsnMY;
    TvynSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    std::string CipherList;
    void Assign(const TvynSocketSChannel_Options& source) { *this = source; }
};
using TvynSChannelClient_Options = TvynSocketSChannel_Options;

// TLS settings. Server certificates are verified by default (against RootCertFile, else the
// system's trust store, with the host name checked); tlsUndefined means TLS 1.2 or newer.
class TvynSocketTLS_Options {
public:
    std::string CertFile;
    std::string KeyFile;
    std::string Password;  // pass phrase of the key
    std::string RootCertFile;
    bool VerifyCertificate = true;
    int VerifyDepth = 0;  // applied when above 0; 0 and below leave OpenSSL's limit
    TwsTLSVersions Version = tlsUndefined;
    TwsTLSIOHandler IOHandler = iohOpenSSL;

    TvynStringList& ALPNProtocols() { return FALPNProtocols; }
    const TvynStringList& ALPNProtocols() const { return FALPNProtocols; }
    void SetALPNProtocols(const TvynStringList& v) { FALPNProtocols = v; }
    TvynOpenSSLClient_Options& OpenSSL_Options() { return FOpenSSL; }
    const TvynOpenSSLClient_Options& OpenSSL_Options() const { return FOpenSSL; }
    void SetOpenSSL_Options(const TvynOpenSSLClient_Options& v) { FOpenSSL.Assign(v); }
    TvynSChannelClient_Options& SChannel_Options() { return FSChannel; }
    const TvynSChannelClient_Options& SChannel_Options() const { return FSChannel; }
    void SetSChannel_Options(const TvynSChannelClient_Options& v) { FSChannel.Assign(v); }

    void Assign(const TvynSocketTLS_Options& source) { *this = source; }
    // The socket layer's TLS parameters for a connection (the library path is recorded with
    // SetTlsLibraryPath as the options say).
    TvynTLSParams ToParams() const;

private:
    TvynStringList FALPNProtocols;
    TvynOpenSSLClient_Options FOpenSSL;
    TvynSChannelClient_Options FSChannel;
};
using TvynTCPTLS_Options = TvynSocketTLS_Options;
using TvynWSTLS_Options = TvynSocketTLS_Options;
using TvynIdHTTPTLS_Options = TvynSocketTLS_Options;

struct TvynSocketProxy_Options {
    bool Enabled = false;
    std::string Host;
    int Port = 0;
    std::string Username;
    std::string Password;
    TwsProxy ProxyType = pxyHTTP;
    void Assign(const TvynSocketProxy_Options& source) { *this = source; }
    TvynProxyParams ToParams() const;
};
using TvynTCPProxy_Options = TvynSocketProxy_Options;
using TvynWSProxy_Options = TvynSocketProxy_Options;
using TvynHTTPProxy_Options = TvynSocketProxy_Options;

struct TvynSocketKeepAlive {
    bool Enabled = false;
    int Time = 7200000;   // ms of idleness before the first probe
    int Interval = 1000;  // ms between probes
    void Assign(const TvynSocketKeepAlive& source) { *this = source; }
};
using TvynTCPKeepAlive = TvynSocketKeepAlive;

struct TvynSocketLogFile {
    bool Enabled = false;
    std::string FileName;
    void Assign(const TvynSocketLogFile& source) { *this = source; }
};
using TvynTCPLogFile = TvynSocketLogFile;

struct TvynWSLogFile : TvynSocketLogFile {
    bool UnMaskFrames = true;
    void Assign(const TvynWSLogFile& source) { *this = source; }
};

// Writes the traffic log: "Recv ", "Sent " or "Stat ", a local time stamp, ": ", the data as
// text, CR LF; each write under the writer's lock. Values of Authorization and
// Proxy-Authorization headers, the X-Amz-Signature and X-Amz-Security-Token parameters of a
// presigned request target, "sig=" values of shared access signatures, and every secret added
// with AddSecret (passwords wherever they travel, also inside binary packets) are written as "****".
class TvynWSIdLogFileClient {
public:
    explicit TvynWSIdLogFileClient(std::string fileName) : FFileName(std::move(fileName)) {}
    ~TvynWSIdLogFileClient();  // writes what is still held
    TvynWSIdLogFileClient(const TvynWSIdLogFileClient&) = delete;
    TvynWSIdLogFileClient& operator=(const TvynWSIdLogFileClient&) = delete;
    // Text is written by whole lines: the part after the last line break waits for the next
    // data of the same direction (or Flush). Binary data goes out at once but for a tail as
    // long as the longest added secret.
    void Write(const char* direction, std::span<const std::uint8_t> data);
    // One whole record (a decoded frame): written at once, after what its direction holds.
    void WriteRecord(const char* direction, std::span<const std::uint8_t> data);
    // Writes what is held back.
    void Flush();
    void Status(const std::string& text);
    // Masks every later occurrence of `secret` (ignored when empty). Safe from any thread.
    void AddSecret(std::string_view secret);
    // The text with the secrets of known header and parameter names masked.
    static std::string Masked(std::string text);

private:
    static constexpr std::size_t kHoldLimit = 16384;  // bytes of a line held back at most
    void Append(const std::string& line);
    static std::string Record(const std::string& direction, const std::string& text);
    std::string MaskedSecrets(std::string text);
    std::mutex FMutex;
    std::string FFileName;
    std::vector<std::string> FSecrets;
    std::map<std::string, std::string> FHeld;  // by direction: data after its last line break
};

struct TvynSocketThrottle {
    bool Enabled = false;
    int BitsPerSec = 0;
    void Assign(const TvynSocketThrottle& source) { *this = source; }
};
using TvynTCPThrottle = TvynSocketThrottle;
using TvynWSThrottle = TvynSocketThrottle;

struct TvynTCPWatchDog_Options {
    bool Enabled = false;
    int Interval = 60;  // s
    int Attempts = 0;   // 0: unlimited
    void Assign(const TvynTCPWatchDog_Options& source) { *this = source; }
};
struct TvynWSWatchDogClient_Options : TvynTCPWatchDog_Options {
    TvynWSWatchDogClient_Options() { Interval = 10; }
};

struct TvynWSHeartBeat_Options {
    bool Enabled = false;
    int Interval = 300;  // s between pings
    int Timeout = 0;     // s to wait for the pong; 0 disables the check
    void Assign(const TvynWSHeartBeat_Options& source) { *this = source; }
};

}  // namespace vyn
