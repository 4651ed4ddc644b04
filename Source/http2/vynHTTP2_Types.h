// HTTP/2 vocabulary shared by the frame engine and HPACK: frame types, roles, stream states,
// the RFC 7540 error codes and the exception every HTTP/2 protocol failure raises.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vyn {

// Wire types 0 to 9 in order; any other type byte reads as h2ftUNKNOWN.
enum Th2FrameType : std::uint8_t {
    h2ftDATA,
    h2ftHEADERS,
    h2ftPRIORITY,
    h2ftRST_STREAM,
    h2ftSETTINGS,
    h2ftPUSH_PROMISE,
    h2ftPING,
    h2ftGOAWAY,
    h2ftWINDOW_UPDATE,
    h2ftCONTINUATION,
    h2ftUNKNOWN
};

// One engine reads a connection's incoming frames, another writes its outgoing ones.
enum Th2FrameRole { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

inline bool IsReadRole(Th2FrameRole role) { return role == h2frClientRead || role == h2frServerRead; }

// RFC 7540 section 5.1.
enum Th2StreamState {
    h2ssIdle,
    h2ssReservedLocal,
    h2ssReservedRemote,
    h2ssOpen,
    h2ssHalfClosedLocal,
    h2ssHalfClosedRemote,
    h2ssClosed
};

enum Th2Methods { h2meHead, h2meGet, h2mePost, h2meOptions, h2meTrace, h2mePut, h2meDelete, h2meConnect, h2mePatch };

inline constexpr std::string_view h2MethodTexts[] = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                     "PUT",  "DELETE", "CONNECT", "PATCH"};

// How received DATA reaches the owner: buffered per stream, frame by frame, or both.
enum Th2FragmentedData { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

enum TvynHTTP2ReadState { h2rsHeader, h2rsPayload, h2rsHeaderWait, h2rsPayloadWait };

// Largest flow-control window (RFC 7540 section 6.9.1) and the window every stream and the
// connection start with.
inline constexpr std::int64_t h2MaxWindowSize = 2147483647;
inline constexpr std::int64_t h2DefaultWindowSize = 65535;

// RFC 7540 section 7, codes 0x0 to 0xd in order.
enum Th2ErrorCodes {
    h2erNO_ERROR,
    h2erPROTOCOL_ERROR,
    h2erINTERNAL_ERROR,
    h2erFLOW_CONTROL_ERROR,
    h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED,
    h2erFRAME_SIZE_ERROR,
    h2erREFUSED_STREAM,
    h2erCANCEL,
    h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR,
    h2erENHANCE_YOUR_CALM,
    h2erINADEQUATE_SECURITY,
    h2erHTTP_1_1_REQUIRED
};

// A connection error is answered with GOAWAY, a stream error with RST_STREAM.
enum Th2ErrorResponse { h2errGO_AWAY, h2errRST_STREAM };

class TvynHTTP2Exception : public std::runtime_error {
public:
    TvynHTTP2Exception(const std::string& message, Th2ErrorCodes errorCode,
                       Th2ErrorResponse errorResponse = h2errGO_AWAY, std::uint32_t streamIdentifier = 0)
        : std::runtime_error(message),
          FErrorCode(errorCode),
          FErrorResponse(errorResponse),
          FStreamIdentifier(streamIdentifier) {}

    Th2ErrorCodes ErrorCode() const { return FErrorCode; }
    Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
    std::uint32_t StreamIdentifier() const { return FStreamIdentifier; }

private:
    Th2ErrorCodes FErrorCode;
    Th2ErrorResponse FErrorResponse;
    std::uint32_t FStreamIdentifier;
};

}  // namespace vyn
