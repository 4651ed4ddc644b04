// The connection's read path on arbitrary peer bytes: RFC 6455 frames in every fragmentation
// mode, with permessage-deflate negotiated, with and without UTF-8 validation, or raw TCP with
// each end-of-frame scan.
// Input: one control byte (bit 0 raw TCP; bits 1-2 fragmentation mode, 3 meaning compressed
// messages under frgAll, or scan mode; bit 3 ValidateUTF8; bits 4-7 read size selector), then
// the peer's bytes.
#include <cstddef>
#include <cstdint>

#include "platform/vynPlatform_MemorySocket.h"
#include "transport/vynWebSocket_Classes_Indy.h"
#include "transport/vynWebSocket_Extensions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    auto socket = std::make_shared<vyn::TvynMemorySocket>();
    socket->KeepWritten = false;
    auto conn = std::make_shared<vyn::TvynWSConnection>();
    conn->AttachSocket(socket);
    conn->Masked = true;
    conn->SetEnabled(true);
    const int mode = (control >> 1) & 3;
    if (control & 1) {
        conn->Transport = vyn::trpTCP;
        conn->TCPEndOfFrameScanBuffer = static_cast<vyn::TtcpEOFScanBuffer>(mode % 3);
        const std::uint8_t marker[] = {'\r', '\n'};
        conn->AddTCPEndOfFrame(marker);
    } else {
        conn->Transport = vyn::trpRFC6455;
        conn->FragmentedMessages = static_cast<vyn::TwsFragmentedMessages>(mode % 3);
        if (mode == 3) {
            auto extensions = std::make_unique<vyn::TvynWSExtensions>();
            extensions->PerMessage_Deflate.Enabled = true;
            extensions->PerMessage_Deflate.MaxInflatedSize = 1 << 20;
            extensions->SetMode(vyn::appClient);
            extensions->DecodeExtensions("permessage-deflate; server_max_window_bits=10");
            conn->Extensions = std::move(extensions);
            conn->FragmentedMessages = vyn::frgAll;
        }
    }
    conn->ValidateUTF8 = (control & 8) != 0;
    std::size_t delivered = 0;
    conn->OnMessage = [&](vyn::TvynWSConnection&, const std::string& t) { delivered += t.size(); };
    conn->OnBinary = [&](vyn::TvynWSConnection&, vyn::TvynMemoryStream& d) { delivered += d.Size(); };
    conn->OnFragmented = [&](vyn::TvynWSConnection&, vyn::TvynMemoryStream& d, vyn::TOpcode, bool) {
        delivered += d.Size();
    };
    static constexpr std::size_t kReads[] = {1,    2,    3,     7,     16, 64, 125, 256,
                                             1000, 4096, 16384, 65536, 1,  5,  13,  100000};
    const std::size_t chunk = kReads[control >> 4];
    try {
        for (std::size_t at = 1; at < size && !conn->Disconnected(); at += chunk) {
            socket->Push({data + at, std::min(chunk, size - at)});
            conn->ReadData();
        }
    } catch (const vyn::TvynWSException&) {
        // A protocol error: the connection closed with its code.
    }
    return 0;
}
