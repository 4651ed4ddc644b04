// WebSocket compression extensions on zlib: permessage-deflate (RFC 7692) and the older
// deflate-frame ("x-webkit-deflate-frame"). The component holds the configuration; each
// connection negotiates a copy of its own and then compresses whole outgoing messages and
// inflates incoming ones, marking them with RSV1.
//
// One deflate and one inflate stream live across the messages of a connection, which is how
// context takeover carries the window; a side without context takeover resets its stream
// before each message. A connection uses its extensions under its own lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transport/vynWebSocket_Types.h"

namespace vyn {

enum TwsApplicationMode { appNone, appServer, appClient };

namespace detail {
class Deflater;
class Inflater;
}  // namespace detail

class TvynWSExtension_Base {
public:
    TvynWSExtension_Base();
    virtual ~TvynWSExtension_Base();
    TvynWSExtension_Base(const TvynWSExtension_Base&) = delete;
    TvynWSExtension_Base& operator=(const TvynWSExtension_Base&) = delete;

    bool Enabled = false;
    bool Active = false;
    TwsApplicationMode Mode = appNone;
    // The most an incoming message may inflate to; past it the message fails, so a small
    // compressed message cannot exhaust memory.
    std::size_t MaxInflatedSize = 64u << 20;

    bool MessageCompressed() const { return FMessageCompressed; }
    virtual std::string GetName() const = 0;
    // The offer's value (without "Sec-WebSocket-Extensions: ").
    virtual std::string GetHeaderExtension() const = 0;
    // Takes one item of the peer's answer; true when it accepts this extension.
    // @throws TvynWSException "Invalid Value for WindowBits %d"
    virtual bool DecodeExtension(std::string_view item) = 0;
    void DecodeHeader(std::uint8_t byte0) { FMessageCompressed = (byte0 & 0x40) != 0; }
    void EncodeHeader(std::uint8_t& byte0) const { byte0 |= 0x40; }
    // Compresses / inflates a whole message in place. @throws std::runtime_error ("ZLib Error (%d)")
    void DeflateFrame(TvynMemoryStream& stream);
    void InflateFrame(TvynMemoryStream& stream);

protected:
    struct Settings {
        int DeflateBits, InflateBits, Level, MemLevel;
        bool DeflateResets, InflateResets;
    };
    // The zlib settings of this side of the connection.
    virtual Settings Current() const = 0;
    // Drops the streams, so that changed settings take effect at the next message.
    void ResetStreams();
    // Copies what every extension has (never Active); the streams start afresh.
    void AssignBase(const TvynWSExtension_Base& source);
    static int CheckedWindowBits(int bits);

private:
    bool FMessageCompressed = false;
    std::unique_ptr<detail::Deflater> FDeflater;
    std::unique_ptr<detail::Inflater> FInflater;
};

class TvynWSExtension_PerMessage_Deflate : public TvynWSExtension_Base {
public:
    int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
    void SetClientMaxWindowBits(int bits) { FClientMaxWindowBits = CheckedWindowBits(bits); }
    int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
    void SetServerMaxWindowBits(int bits) { FServerMaxWindowBits = CheckedWindowBits(bits); }
    bool ClientNoContextTakeOver = false;
    bool ServerNoContextTakeOver = false;
    int MemLevel = 9;

    std::string GetName() const override { return "permessage-deflate"; }
    std::string GetHeaderExtension() const override;
    bool DecodeExtension(std::string_view item) override;
    void Assign(const TvynWSExtension_PerMessage_Deflate& source);

protected:
    Settings Current() const override;

private:
    int FClientMaxWindowBits = 15, FServerMaxWindowBits = 15;
};

class TvynWSExtension_DeflateFrame : public TvynWSExtension_Base {
public:
    int WindowBits() const { return FWindowBits; }
    void SetWindowBits(int bits) { FWindowBits = CheckedWindowBits(bits); }

    std::string GetName() const override { return "x-webkit-deflate-frame"; }
    std::string GetHeaderExtension() const override { return GetName(); }
    bool DecodeExtension(std::string_view item) override;
    void Assign(const TvynWSExtension_DeflateFrame& source);

protected:
    Settings Current() const override;

private:
    int FWindowBits = 15;
};

class TvynWSExtensions : public TvynWSFrameExtensions {
public:
    TvynWSExtension_PerMessage_Deflate PerMessage_Deflate;
    TvynWSExtension_DeflateFrame DeflateFrame;

    TwsApplicationMode Mode() const { return FMode; }
    void SetMode(TwsApplicationMode mode);
    // Copies the mode and each extension's settings, never what a connection negotiated.
    void Assign(const TvynWSExtensions& source);

    bool ExtensionNegotiated() const { return FNegotiated; }
    bool Compression() const { return PerMessage_Deflate.Active || DeflateFrame.Active; }
    std::vector<std::string> List() const;

    // The offers (client) or acceptances (server), one Sec-WebSocket-Extensions value each.
    void WriteHeader(std::vector<std::string>& values) const;
    // Negotiates from the peer's Sec-WebSocket-Extensions value (empty: nothing).
    // @throws TvynWSException for a window outside 8 to 15 or a parameter that is no number
    void DecodeExtensions(std::string_view value);

    // ---- the connection's side --------------------------------------------------------------
    void DecodeHeader(std::uint8_t byte0) override;
    bool MessageCompressed() const override;
    void Inflate(TvynMemoryStream& payload) override;
    void Deflate(TvynMemoryStream& payload) override;
    std::uint8_t EncodeHeader() const override;

private:
    // The extension that compresses: permessage-deflate when active, else deflate-frame.
    TvynWSExtension_Base* ActiveExtension();
    const TvynWSExtension_Base* ActiveExtension() const;

    TwsApplicationMode FMode = appNone;
    bool FNegotiated = false;
};

}  // namespace vyn
