// HTTP/2 vocabulary shared by the frame engine and HPACK: the RFC 7540 error codes and the
// exception every HTTP/2 protocol failure raises.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vyn {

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
