#include "transport/vynSocket_Classes.h"

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_HTTP.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace vyn {

void TvynSocketOpenSSL_Options::ApplyLibraryPath() const {
    switch (LibPath) {
    case oslpDefaultFolder: SetTlsLibraryPath(ProgramDirectory()); break;
    case oslpCustomPath: SetTlsLibraryPath(LibPathCustom); break;
    case oslpNone: break;
    }
}

TvynTLSParams TvynSocketTLS_Options::ToParams() const {
    FOpenSSL.ApplyLibraryPath();
    TvynTLSParams p;
    p.Enabled = true;
    p.CertFile = CertFile;
    p.KeyFile = KeyFile;
    p.Password = Password;
    p.RootCertFile = RootCertFile;
    p.VerifyCertificate = VerifyCertificate;
    // OpenSSL counts depth 0 as "the peer and its trust anchor only", which refuses every
    // server whose chain has an intermediate CA (all public ones). So 0, the default, leaves
    // OpenSSL's own limit; a positive value is applied.
    p.VerifyDepth = VerifyDepth > 0 ? VerifyDepth : -1;
    static constexpr TvynTLSVersion kVersions[] = {tlsvAny, tlsv1_0, tlsv1_1, tlsv1_2, tlsv1_3};
    p.Version = kVersions[Version];
    for (int i = 0; i < FALPNProtocols.Count(); ++i) p.ALPNProtocols.push_back(FALPNProtocols[i]);
    p.CurveList = FOpenSSL.CurveList;
    return p;
}

TvynProxyParams TvynSocketProxy_Options::ToParams() const {
    static constexpr TvynProxyKind kKinds[] = {pxkHTTP, pxkSocks4, pxkSocks4A, pxkSocks5};
    return {Enabled, kKinds[ProxyType], Host, Port, Username, Password};
}

std::string TvynWSIdLogFileClient::Masked(std::string text) { return MaskKnownSecrets(std::move(text)); }

void TvynWSIdLogFileClient::AddSecret(std::string_view secret) {
    if (secret.empty()) return;
    std::lock_guard lock(FMutex);
    if (std::find(FSecrets.begin(), FSecrets.end(), secret) == FSecrets.end()) FSecrets.emplace_back(secret);
}

std::string TvynWSIdLogFileClient::MaskedSecrets(std::string text) {
    std::lock_guard lock(FMutex);
    return MaskSecrets(std::move(text), FSecrets);
}

void TvynWSIdLogFileClient::Append(const std::string& line) {
    std::lock_guard lock(FMutex);
    std::ofstream(FFileName, std::ios::app | std::ios::binary) << line;
}

void TvynWSIdLogFileClient::Write(const char* direction, std::span<const std::uint8_t> data) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[80];
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    Append(std::string(direction) + " " + stamp + ": " +
           MaskedSecrets(std::string(reinterpret_cast<const char*>(data.data()), data.size())) +
           "\r\n");
}

void TvynWSIdLogFileClient::Status(const std::string& text) { Append("Stat " + text + "\r\n"); }

}  // namespace vyn
