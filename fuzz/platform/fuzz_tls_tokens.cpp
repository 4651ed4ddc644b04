// What the second TLS engine reads from outside: an ALPN buffer, a PFX file, and a server's
// handshake and records fed to a client security context in pieces. None may crash, hang or
// grow without bound; the unconsumed rest never exceeds what was given, and a failed context
// stays failed.
// Input: one control byte (bits 0-1: what is fuzzed; bits 2-4: the piece size of server bytes),
// then the bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "../fuzz_check.h"
#include "platform/vynPlatform_CertStore.h"
#include "platform/vynPlatform_SecurityContext.h"

using vyn::fuzz::Check;

namespace {

constexpr std::size_t kPieceSizes[] = {1, 5, 16, 100, 1000, 4096, 20000, 1 << 20};

void ServerBytes(std::span<const std::uint8_t> bytes, std::size_t piece) {
    static const vyn::TvynCredentialsPtr credentials = [] {
        vyn::TvynCredentialsPtr made;
        vyn::TvynCredentials::Acquire({}, made);
        return made;
    }();
    if (!credentials) return;
    vyn::TvynSecurityContext context;
    const vyn::TBytes alpn = vyn::BuildAlpnBuffer({"h2", "mqtt"});
    vyn::TvynSecResult result = context.Initialize(credentials, "localhost", alpn, {});
    Check(result.Status == vyn::SEC_I_CONTINUE_NEEDED);
    vyn::TBytes pending;
    bool failed = false;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const auto next = bytes.subspan(at, std::min(piece, bytes.size() - at));
        pending.insert(pending.end(), next.begin(), next.end());
        for (int step = 0; step < 64 && !pending.empty(); ++step) {
            result = context.Established() ? context.Decrypt(pending) : context.Initialize(credentials, "", {}, pending);
            if (vyn::SecFailed(result.Status) && result.Status != vyn::SEC_E_INCOMPLETE_MESSAGE) {
                failed = true;
                break;
            }
            if (result.Status == vyn::SEC_E_INCOMPLETE_MESSAGE) break;
            Check(result.Extra <= pending.size());
            pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(result.Extra));
        }
        if (failed) break;
    }
    if (failed) {
        const std::uint8_t more[] = {0x17, 0x03, 0x03, 0x00, 0x01, 0x00};
        const vyn::TvynSecResult again =
            context.Established() ? context.Decrypt(more) : context.Initialize(credentials, "", {}, more);
        Check(vyn::SecFailed(again.Status));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    switch (data[0] & 3) {
        case 0: {
            std::string wire;
            if (vyn::ParseAlpnBuffer(bytes, wire) == vyn::SEC_E_OK) Check(wire.size() <= bytes.size());
            break;
        }
        case 1:
            try {
                vyn::TvynCertStore::ImportPfx(bytes, "fuzz");
            } catch (const vyn::ECertStoreError&) {
            }
            break;
        default: ServerBytes(bytes, kPieceSizes[(data[0] >> 2) & 7]); break;
    }
    return 0;
}
