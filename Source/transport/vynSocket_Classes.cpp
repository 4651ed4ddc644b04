/*
 * Turns option groups into the socket layer's parameter structs and implements the traffic log
 * writer. TLS options go either to the SChannel engine or to the OpenSSL fields, and proxy options
 * are mapped by enum position. The log writer keeps one pending buffer per direction so that
 * masking sees whole lines. Masking and file output happen outside the shared lock, and each
 * record is appended to a file opened for that one write.
 */
#include "transport/vynSocket_Classes.h"

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_HTTP.h"
#include "transport/vynSSL_SChannel_Indy.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyn {

void TvynSocketOpenSSL_Options::ApplyLibraryPath() const {
    switch (LibPath) {
    // oslpDefaultFolder points the TLS library loader at the program's own directory.
    case oslpDefaultFolder: SetTlsLibraryPath(ProgramDirectory()); break;
    case oslpCustomPath: SetTlsLibraryPath(LibPathCustom); break;
    case oslpNone: break;
    }
}

TvynTLSParams TvynSocketTLS_Options::ToParams() const {
    TvynTLSParams p;
    p.Enabled = true;
    p.VerifyCertificate = VerifyCertificate;
    // ALPN names are copied for both engines before the engine is chosen.
    for (int i = 0; i < FALPNProtocols.Count(); ++i) p.ALPNProtocols.push_back(FALPNProtocols[i]);
    if (IOHandler == iohSChannel) {
        // The SChannel path returns early, so the OpenSSL library path, files, depth, version and
        // curve list are never set for it.
        UseSChannelEngine(*this, p);
        return p;
    }
    FOpenSSL.ApplyLibraryPath();
    p.CertFile = CertFile;
    p.KeyFile = KeyFile;
    p.Password = Password;
    p.RootCertFile = RootCertFile;
    // OpenSSL counts depth 0 as "the peer and its trust anchor only", which refuses every
    // server whose chain has an intermediate CA (all public ones). So 0, the default, leaves
    // OpenSSL's own limit; a positive value is applied.
    p.VerifyDepth = VerifyDepth > 0 ? VerifyDepth : -1;
    static constexpr TvynTLSVersion kVersions[] = {tlsvAny, tlsv1_0, tlsv1_1, tlsv1_2, tlsv1_3};
    // Indexed by enum position: tlsUndefined maps to tlsvAny and tls1_2 to tlsv1_2. The table's
    // order must follow TwsTLSVersions.
    p.Version = kVersions[Version];
    p.CurveList = FOpenSSL.CurveList;
    return p;
}

TvynProxyParams TvynSocketProxy_Options::ToParams() const {
    // Mapped by position too: pxySocks4A is the third entry and gives pxkSocks4A.
    static constexpr TvynProxyKind kKinds[] = {pxkHTTP, pxkSocks4, pxkSocks4A, pxkSocks5};
    return {Enabled, kKinds[ProxyType], Host, Port, Username, Password};
}

std::string TvynWSIdLogFileClient::Masked(std::string text) { return MaskKnownSecrets(std::move(text)); }

void TvynWSIdLogFileClient::AddSecret(std::string_view secret) {
    if (secret.empty()) return;
    std::lock_guard lock(FMutex);
    // Duplicates are skipped, so each secret is masked by a single entry.
    if (std::find(FSecrets.begin(), FSecrets.end(), secret) == FSecrets.end()) FSecrets.emplace_back(secret);
}

std::string TvynWSIdLogFileClient::MaskedSecrets(std::string text) {
    std::lock_guard lock(FMutex);
    return MaskSecrets(std::move(text), FSecrets);
}

TvynWSIdLogFileClient::~TvynWSIdLogFileClient() { Flush(); }

void TvynWSIdLogFileClient::Flush() {
    // Held text is swapped out under the lock but masked and written after it is released.
    // MaskedSecrets and Append take FMutex themselves, and std::mutex cannot be locked twice by
    // one thread.
    std::vector<std::pair<std::string, std::string>> held;
    {
        std::lock_guard lock(FMutex);
        for (auto& [direction, bytes] : FHeld)
            if (!bytes.empty()) held.emplace_back(direction, std::exchange(bytes, {}));
    }
    for (auto& [direction, bytes] : held) Append(Record(direction, MaskedSecrets(std::move(bytes))));
}

void TvynWSIdLogFileClient::Append(const std::string& line) {
    std::lock_guard lock(FMutex);
    // Owner-only: the log holds whatever went over the link.
    const int fd = ::open(FFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    // Retries partial writes until the whole line is out. An error or a zero-byte write abandons
    // the rest of the record.
    for (std::size_t at = 0; at < line.size();) {
        const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

std::string TvynWSIdLogFileClient::Record(const std::string& direction, const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[80];
    // Milliseconds within the current second. For example, an epoch time of 1234567 ms gives 567,
    // printed as ".567".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return direction + " " + stamp + ": " + text + "\r\n";
}

void TvynWSIdLogFileClient::Write(const char* direction, std::span<const std::uint8_t> data) {
    // A secret or header may be split between two reads or writes. Text waits from its last
    // line break for the next data of the same direction, so that masking sees whole lines;
    // binary data (packets) goes out at once but for a tail that could start a secret.
    std::string text;
    {
        std::lock_guard lock(FMutex);
        std::string& held = FHeld[direction];
        held.append(reinterpret_cast<const char*>(data.data()), data.size());
        // Everything up to and including the last '\n' can be written now. Without any line break,
        // nothing is cut yet.
        const std::size_t lineEnd = held.find_last_of('\n');
        std::size_t cut = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        // Only the pending part after the cut is scanned. A control byte other than CR or TAB
        // marks the data as binary.
        const bool binary = std::any_of(held.begin() + static_cast<std::ptrdiff_t>(cut), held.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 && c != '\r' && c != '\t';
        });
        if (binary || held.size() - cut > kHoldLimit) {
            std::size_t tail = 0;
            // Secrets are never empty (AddSecret drops them), so size() - 1 does not wrap. A
            // secret of length L can be cut at most L - 1 bytes short at the end.
            for (const std::string& secret : FSecrets) tail = std::max(tail, secret.size() - 1);
            // Keeps only a tail that could begin a secret. Example: held 100 bytes, last newline
            // at 59 (cut 60), binary, longest secret 8. Then tail is 7, cut is 100 - min(40, 7) =
            // 93, and 7 bytes wait.
            cut = held.size() - std::min(held.size() - cut, tail);
        }
        // Nothing is complete yet, so everything stays held for the next data of this direction.
        if (cut == 0) return;
        text = held.substr(0, cut);
        held.erase(0, cut);
    }
    Append(Record(direction, MaskedSecrets(std::move(text))));
}

void TvynWSIdLogFileClient::WriteRecord(const char* direction, std::span<const std::uint8_t> data) {
    std::string held;
    {
        std::lock_guard lock(FMutex);
        // Earlier partial data of this direction goes out first so that records keep their order.
        held = std::exchange(FHeld[direction], {});
    }
    if (!held.empty()) Append(Record(direction, MaskedSecrets(std::move(held))));
    Append(Record(direction, MaskedSecrets(std::string(reinterpret_cast<const char*>(data.data()), data.size()))));
}

void TvynWSIdLogFileClient::Status(const std::string& text) {
    // Held data is written before the status line so that the status lands after the traffic it
    // follows.
    Flush();
    Append("Stat " + text + "\r\n");
}

}  // namespace vyn
