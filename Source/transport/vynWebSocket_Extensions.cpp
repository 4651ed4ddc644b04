/*
 * Implements WebSocket compression on zlib: raw deflate and inflate streams, extension objects
 * that read the handshake answer and turn their parameters into zlib settings, and the set that
 * picks which extension a connection uses. Streams are created lazily from Current() on the first
 * message and kept across messages. ResetStreams drops them whenever negotiation or Assign changes
 * the settings. A connection calls DecodeExtensions on the peer's header first. After that,
 * DecodeHeader must run on each incoming message's first byte before Inflate, while Deflate and
 * EncodeHeader apply to every outgoing message once an extension is active.
 */
#include "transport/vynWebSocket_Extensions.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace vyn {

namespace detail {

namespace {

// Every zlib failure in this file ends here, with zlib's numeric return code in the message.
[[noreturn]] void ZLibError(int code) {
    throw std::runtime_error("ZLib Error (" + std::to_string(code) + ")");
}

constexpr std::uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};  // the end of a sync-flushed block

}  // namespace

// One raw deflate stream; every message ends with a sync flush, whose empty stored block
// (00 00 FF FF) RFC 7692 takes off the wire.
class Deflater {
public:
    Deflater(int level, int bits, int memLevel) {
        // zlib has no 256-byte window for raw deflate. Run-length matches (distance 1) fit any
        // window, so a peer that asked for 8 bits still inflates everything we send.
        const int strategy = bits == 8 ? Z_RLE : Z_DEFAULT_STRATEGY;
        // A negative window-bits value selects raw deflate, with no zlib header or checksum. For
        // example, Deflater(1, 8, 9) opens a 9-bit window with the run-length strategy.
        const int r = deflateInit2(&FStream, level, Z_DEFLATED, -std::max(bits, 9), memLevel, strategy);
        if (r != Z_OK) ZLibError(r);
    }
    ~Deflater() { deflateEnd(&FStream); }

    // Compresses one whole message with a sync flush, so the peer can inflate all of it without
    // further data. reset is true when this side has no context takeover, so the window of earlier
    // messages is dropped first.
    TBytes Compress(std::span<const std::uint8_t> in, bool reset) {
        if (reset) deflateReset(&FStream);
        // deflateBound plus slack usually holds the output in one pass; the loop still doubles the
        // buffer whenever fewer than 64 bytes of room are left.
        TBytes out(deflateBound(&FStream, in.size()) + 16);
        FStream.next_in = const_cast<Bytef*>(in.data());
        FStream.avail_in = static_cast<uInt>(in.size());
        std::size_t used = 0;
        for (;;) {
            if (out.size() - used < 64) out.resize(out.size() * 2);
            FStream.next_out = out.data() + used;
            FStream.avail_out = static_cast<uInt>(out.size() - used);
            const int r = deflate(&FStream, Z_SYNC_FLUSH);
            // Z_BUF_ERROR only means no progress was possible this round, which the growth above
            // resolves, so it does not fail.
            if (r != Z_OK && r != Z_BUF_ERROR) ZLibError(r);
            used = out.size() - FStream.avail_out;
            // Room left over after all input is consumed means the flush finished; a full buffer
            // may hide pending output, so the loop runs again.
            if (FStream.avail_in == 0 && FStream.avail_out != 0) break;
        }
        out.resize(used);
        // Output ending in 00 00 FF FF loses those four bytes; Inflate appends them again before
        // inflating.
        if (out.size() >= 4 && std::equal(out.end() - 4, out.end(), kTail)) out.resize(out.size() - 4);
        return out;
    }

private:
    z_stream FStream{};
};

class Inflater {
public:
    explicit Inflater(int bits) {
        // Peers on zlib deflate with 9 bits when 8 were agreed; a larger window accepts both.
        const int r = inflateInit2(&FStream, -std::max(bits, 9));
        if (r != Z_OK) ZLibError(r);
    }
    ~Inflater() { inflateEnd(&FStream); }

    // Inflates the payload and then the four stripped tail bytes, so the sync-flush block
    // completes and everything comes out. limit bounds the total output.
    TBytes Inflate(std::span<const std::uint8_t> in, bool reset, std::size_t limit) {
        if (reset) inflateReset(&FStream);
        TBytes out;
        for (std::span<const std::uint8_t> part : {in, std::span<const std::uint8_t>(kTail)}) {
            FStream.next_in = const_cast<Bytef*>(part.data());
            FStream.avail_in = static_cast<uInt>(part.size());
            for (;;) {
                // Each round drains into a 64 KiB stack buffer and appends what came out, since
                // the output size is not known in advance.
                std::uint8_t buffer[65536];
                FStream.next_out = buffer;
                FStream.avail_out = sizeof buffer;
                const int r = inflate(&FStream, Z_SYNC_FLUSH);
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) ZLibError(r);
                const std::size_t produced = sizeof buffer - FStream.avail_out;
                // Checked before appending, so out never grows past limit: with limit 10 and 8
                // bytes held, a round producing 3 throws.
                if (out.size() + produced > limit)
                    throw std::runtime_error("the message inflates past " + std::to_string(limit) + " bytes");
                out.insert(out.end(), buffer, buffer + produced);
                // A final block ends the peer's stream; what follows starts a new one.
                if (r == Z_STREAM_END) inflateReset(&FStream);
                if (r == Z_BUF_ERROR) break;  // no progress possible: all that can come out has
                // Same end test as in Compress: once input is used up and room is left over, zlib
                // has nothing more for this part.
                if (FStream.avail_in == 0 && FStream.avail_out != 0) break;
            }
        }
        return out;
    }

private:
    z_stream FStream{};
};

}  // namespace detail

// ---- one extension ----------------------------------------------------------------------------

TvynWSExtension_Base::TvynWSExtension_Base() = default;
TvynWSExtension_Base::~TvynWSExtension_Base() = default;

// Accepts 8 to 15; 7 or 16 throw. 8 is returned unchanged, although the streams open 9-bit windows
// for it.
int TvynWSExtension_Base::CheckedWindowBits(int bits) {
    if (bits < 8 || bits > 15) throw TvynWSException("Invalid Value for WindowBits " + std::to_string(bits));
    return bits;
}

// The streams are rebuilt from Current() at the next message, so changed settings apply there; any
// context carried between messages is lost.
void TvynWSExtension_Base::ResetStreams() {
    FDeflater.reset();
    FInflater.reset();
}

void TvynWSExtension_Base::AssignBase(const TvynWSExtension_Base& source) {
    Enabled = source.Enabled;
    Mode = source.Mode;
    MaxInflatedSize = source.MaxInflatedSize;
    ResetStreams();
}

void TvynWSExtension_Base::DeflateFrame(TvynMemoryStream& stream) {
    // An empty message is compressed too (to the single byte 00): an empty payload with RSV1
    // would leave the peer's inflater half way into a block and spoil its context.
    const Settings s = Current();
    // Built on first use with the settings of that moment; a later change needs ResetStreams to
    // apply.
    if (!FDeflater) FDeflater = std::make_unique<detail::Deflater>(s.Level, s.DeflateBits, s.MemLevel);
    // Adopt replaces the bytes with the compressed ones, and rewinding lets the caller read the
    // payload from its start.
    stream.Adopt(FDeflater->Compress(stream.Bytes(), s.DeflateResets));
    stream.SetPosition(0);
}

void TvynWSExtension_Base::InflateFrame(TvynMemoryStream& stream) {
    // An empty payload is left as it is, with no stream created and no context touched.
    if (stream.Size() == 0) return;
    const Settings s = Current();
    if (!FInflater) FInflater = std::make_unique<detail::Inflater>(s.InflateBits);
    // If MaxInflatedSize is exceeded, Inflate throws before Adopt, so the stream keeps its
    // compressed bytes.
    stream.Adopt(FInflater->Inflate(stream.Bytes(), s.InflateResets, MaxInflatedSize));
    stream.SetPosition(0);
}

namespace {

// Strips whitespace from both ends; the cast keeps isspace defined for bytes above 127.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Case-insensitive substring test, so the name may appear anywhere in the item:
// "PerMessage-Deflate; x" matches permessage-deflate.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           }) != text.end();
}

// Reads a window-bits value with optional surrounding quotes: " 10 " and a quoted 10 both give 10,
// while "10x" or an empty value throws. The setters check the range.
int WindowValue(std::string_view value) {
    value = Trimmed(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    int n = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        throw TvynWSException("'" + std::string(value) + "' is not a valid integer value");
    return n;
}

}  // namespace

// Builds the client's offer. client_max_window_bits is always present, bare at 15; with client
// bits 10 and ServerNoContextTakeOver the line is permessage-deflate;
// client_max_window_bits=10;server_no_context_takeover.
std::string TvynWSExtension_PerMessage_Deflate::GetHeaderExtension() const {
    std::string line = "permessage-deflate; client_max_window_bits";
    if (FClientMaxWindowBits != 15) line += "=" + std::to_string(FClientMaxWindowBits);
    if (ClientNoContextTakeOver) line += ";client_no_context_takeover";
    if (FServerMaxWindowBits != 15) line += ";server_max_window_bits=" + std::to_string(FServerMaxWindowBits);
    if (ServerNoContextTakeOver) line += ";server_no_context_takeover";
    return line;
}

// Splits the item at semicolons and trims each parameter. Unknown names and window-bits names
// without '=' are skipped. A window value that is out of range or no number throws before Active
// is set.
bool TvynWSExtension_PerMessage_Deflate::DecodeExtension(std::string_view item) {
    if (!ContainsNoCase(item, GetName())) return false;
    std::size_t start = item.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = item.find(';', start + 1);
        const std::string_view parameter =
            Trimmed(item.substr(start + 1, end == std::string_view::npos ? item.npos : end - start - 1));
        const std::size_t eq = parameter.find('=');
        const std::string_view name = Trimmed(parameter.substr(0, eq));
        if (name == "client_no_context_takeover") {
            ClientNoContextTakeOver = true;
        } else if (name == "server_no_context_takeover") {
            ServerNoContextTakeOver = true;
        } else if (eq != std::string_view::npos && name == "client_max_window_bits") {
            SetClientMaxWindowBits(WindowValue(parameter.substr(eq + 1)));
        } else if (eq != std::string_view::npos && name == "server_max_window_bits") {
            SetServerMaxWindowBits(WindowValue(parameter.substr(eq + 1)));
        }
        // end is npos after the last parameter, which also ends the loop.
        start = end;
    }
    // Reached even for an item with no parameters; resetting the streams makes the negotiated
    // settings apply from the first message.
    Active = true;
    ResetStreams();
    return true;
}

void TvynWSExtension_PerMessage_Deflate::Assign(const TvynWSExtension_PerMessage_Deflate& source) {
    AssignBase(source);
    FClientMaxWindowBits = source.FClientMaxWindowBits;
    FServerMaxWindowBits = source.FServerMaxWindowBits;
    ClientNoContextTakeOver = source.ClientNoContextTakeOver;
    ServerNoContextTakeOver = source.ServerNoContextTakeOver;
    MemLevel = source.MemLevel;
}

// Each side deflates with its own window and reset flag and inflates with the peer's. For example,
// a server with ClientMaxWindowBits 10 inflates with 10 bits. The level is fixed at 1.
TvynWSExtension_Base::Settings TvynWSExtension_PerMessage_Deflate::Current() const {
    const bool server = Mode == appServer;
    return {server ? FServerMaxWindowBits : FClientMaxWindowBits,
            server ? FClientMaxWindowBits : FServerMaxWindowBits,
            1,
            MemLevel,
            server ? ServerNoContextTakeOver : ClientNoContextTakeOver,
            server ? ClientNoContextTakeOver : ServerNoContextTakeOver};
}

// No parameters are read; finding the name is enough to accept it.
bool TvynWSExtension_DeflateFrame::DecodeExtension(std::string_view item) {
    if (!ContainsNoCase(item, GetName())) return false;
    Active = true;
    ResetStreams();
    return true;
}

void TvynWSExtension_DeflateFrame::Assign(const TvynWSExtension_DeflateFrame& source) {
    AssignBase(source);
    FWindowBits = source.FWindowBits;
}

TvynWSExtension_Base::Settings TvynWSExtension_DeflateFrame::Current() const {
    // Both directions share one window, zlib's default level and memory level 1, and never reset,
    // so context always carries over.
    return {FWindowBits, FWindowBits, Z_DEFAULT_COMPRESSION, 1, false, false};
}

// ---- the set ----------------------------------------------------------------------------------

void TvynWSExtensions::SetMode(TwsApplicationMode mode) {
    // Both extensions follow the set's mode, because permessage-deflate's Current() reads it to
    // choose its side.
    FMode = mode;
    PerMessage_Deflate.Mode = mode;
    DeflateFrame.Mode = mode;
}

void TvynWSExtensions::Assign(const TvynWSExtensions& source) {
    PerMessage_Deflate.Assign(source.PerMessage_Deflate);
    DeflateFrame.Assign(source.DeflateFrame);
    // Runs after the extension copies so the mode reaches both; Active and FNegotiated keep their
    // values.
    SetMode(source.FMode);
}

std::vector<std::string> TvynWSExtensions::List() const {
    std::vector<std::string> names;
    if (PerMessage_Deflate.Active) names.push_back(PerMessage_Deflate.GetName());
    if (DeflateFrame.Active) names.push_back(DeflateFrame.GetName());
    return names;
}

// A server answers with only the names of the extensions it activated; a client offers each
// enabled extension with its parameters.
void TvynWSExtensions::WriteHeader(std::vector<std::string>& values) const {
    if (FMode == appServer) {
        for (const std::string& name : List()) values.push_back(name);
        return;
    }
    if (PerMessage_Deflate.Enabled) values.push_back(PerMessage_Deflate.GetHeaderExtension());
    if (DeflateFrame.Enabled) values.push_back(DeflateFrame.GetHeaderExtension());
}

// Splits the value at commas and hands each item to the extensions not yet active.
// permessage-deflate is tried first on each item, and deflate-frame is no longer tried once it is
// active.
void TvynWSExtensions::DecodeExtensions(std::string_view value) {
    std::size_t start = 0;
    while (start <= value.size() && !value.empty()) {
        const std::size_t end = std::min(value.find(',', start), value.size());
        const std::string_view item = value.substr(start, end - start);
        if (PerMessage_Deflate.Enabled && !PerMessage_Deflate.Active) {
            PerMessage_Deflate.DecodeExtension(item);
        }
        if (DeflateFrame.Enabled && !PerMessage_Deflate.Active && !DeflateFrame.Active) {
            DeflateFrame.DecodeExtension(item);
        }
        // After the last item, end equals value.size(), so start passes it and the loop stops; a
        // trailing comma yields one empty item first.
        start = end + 1;
    }
    FNegotiated = Compression();
}

TvynWSExtension_Base* TvynWSExtensions::ActiveExtension() {
    // permessage-deflate wins when both are active.
    if (PerMessage_Deflate.Active) return &PerMessage_Deflate;
    if (DeflateFrame.Active) return &DeflateFrame;
    return nullptr;
}

const TvynWSExtension_Base* TvynWSExtensions::ActiveExtension() const {
    return const_cast<TvynWSExtensions*>(this)->ActiveExtension();
}

void TvynWSExtensions::DecodeHeader(std::uint8_t byte0) {
    // Each active extension records whether RSV1 (0x40) marks the incoming message as compressed.
    if (PerMessage_Deflate.Active) PerMessage_Deflate.DecodeHeader(byte0);
    if (DeflateFrame.Active) DeflateFrame.DecodeHeader(byte0);
}

bool TvynWSExtensions::MessageCompressed() const {
    const TvynWSExtension_Base* e = ActiveExtension();
    return e && e->MessageCompressed();
}

void TvynWSExtensions::Inflate(TvynMemoryStream& payload) {
    TvynWSExtension_Base* e = ActiveExtension();
    // Only messages whose first frame had RSV1 set are inflated; others pass through untouched.
    if (e && e->MessageCompressed()) e->InflateFrame(payload);
}

void TvynWSExtensions::Deflate(TvynMemoryStream& payload) {
    // Every outgoing message is compressed once an extension is active, matching EncodeHeader,
    // which then sets RSV1.
    if (TvynWSExtension_Base* e = ActiveExtension()) e->DeflateFrame(payload);
}

std::uint8_t TvynWSExtensions::EncodeHeader() const {
    std::uint8_t b = 0;
    if (const TvynWSExtension_Base* e = ActiveExtension()) e->EncodeHeader(b);
    // 0x40 when an extension is active and 0 otherwise, to be OR-ed into the first header byte.
    return b;
}

}  // namespace vyn
