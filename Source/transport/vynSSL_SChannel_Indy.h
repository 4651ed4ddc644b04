// The handler that puts the provider-style TLS engine under the TCP socket: chosen with
// TLSOptions.IOHandler = iohSChannel, it opens a TvynSChannelSession on each connected socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/vynPlatform_TCP.h"
#include "transport/vynSSL_SChannel.h"
#include "transport/vynSocket_Classes.h"

namespace vyn {

class TvynIdSSLIOHandlerSocketSChannel {
public:
    TvynIdSSLIOHandlerSocketSChannel();

    // The clients overwrite it with TLSOptions.Version; TLS 1.2 is the floor whatever it says.
    TwsTLSVersions TLSVersion = tls1_0;
    TvynSChannelCertificate Certificate;
    std::string CipherList;
    std::vector<std::string> ALPNProtocols;
    // Raised (on the connecting thread) when the server asks for a certificate and neither a
    // thumbprint nor a file is set; it may fill either in.
    std::function<void(TvynIdSSLIOHandlerSocketSChannel& sender, TvynSChannelCertificate& certificate)> OnCredentials;

    // What the TCP socket opens its sessions with; each takes the settings as they are then.
    // With OnCredentials bound, the handler must outlive the connects the factory serves.
    TvynTlsSessionFactory SessionFactory();

    // Of the last session opened.
    std::string GetALPNProtocol() const;
    std::optional<TvynSChannelConnectionInfo> GetInfo() const;

    // A new handler with default settings.
    std::unique_ptr<TvynIdSSLIOHandlerSocketSChannel> Clone() const {
        return std::make_unique<TvynIdSSLIOHandlerSocketSChannel>();
    }

private:
    struct Shared {
        std::mutex Lock;
        std::string Alpn;
        std::optional<TvynSChannelConnectionInfo> Info;
    };
    std::shared_ptr<Shared> FShared;
};

// Puts the session engine into TLS parameters that already hold the options' verification and
// ALPN names, with the options' thumbprint, store, PFX file (CertFile, Password), cipher list
// and version; the OpenSSL-only fields stay empty.
void UseSChannelEngine(const TvynSocketTLS_Options& options, TvynTLSParams& params);

}  // namespace vyn
