#include "transport/vynWebSocket_Classes_Indy.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "foundation/vynBase_Helpers.h"
#include "platform/vynPlatform_Crypto.h"

namespace vyn {

// ---- opcodes ----------------------------------------------------------------------------------

std::uint8_t OpcodeWireValue(TOpcode op) {
    switch (op) {
    case opContinuation: return 0x0;
    case opText: return 0x1;
    case opBinary: return 0x2;
    case opClose: return 0x8;
    case opPing: return 0x9;
    case opPong: return 0xA;
    case opNone: break;
    }
    return 0xFF;
}

TOpcode OpcodeFromWire(std::uint8_t value) {
    switch (value) {
    case 0x0: return opContinuation;
    case 0x1: return opText;
    case 0x2: return opBinary;
    case 0x8: return opClose;
    case 0x9: return opPing;
    case 0xA: return opPong;
    default: return opNone;
    }
}

const char* OpcodeLogName(TOpcode op) {
    static constexpr const char* kNames[] = {"continuation", "text", "binary", "close",
                                             "ping",         "pong", "none"};
    return kNames[op];
}

// ---- helpers --------------------------------------------------------------------------------

namespace detail {

void MaskBytes(std::uint8_t* data, std::size_t n, const std::array<std::uint8_t, 4>& key) {
    std::uint64_t wide;
    std::uint8_t pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = key[static_cast<std::size_t>(i % 4)];
    std::memcpy(&wide, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= wide;
        std::memcpy(data + i, &word, 8);
    }
    for (; i < n; ++i) data[i] ^= key[i % 4];
}

bool ValidUtf8Message(std::string_view text) {
    if (IsValidUtf8(text)) return true;
    return !text.empty() && static_cast<unsigned char>(text.back()) == 0xF4 &&
           IsValidUtf8(text.substr(0, text.size() - 1));
}

bool ValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace detail

namespace {

// Queued frames are handed to the socket in writes of about this size.
constexpr std::size_t kBatchBytes = 64 * 1024;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// ---- message and ping queue -----------------------------------------------------------------

TvynMemoryStream& TvynWSMsg::EnsureStream() {
    if (!Stream) Stream = std::make_unique<TvynMemoryStream>();
    return *Stream;
}

void TvynWSMsg::Clear() { *this = TvynWSMsg{}; }

void TvynThreadListQueuePings::Add(TvynPing ping) {
    std::lock_guard lock(FMutex);
    FPings.push_back(std::move(ping));
}

std::pair<bool, bool> TvynThreadListQueuePings::Match(const std::string& text) {
    std::lock_guard lock(FMutex);
    if (FPings.empty()) return {true, false};
    auto it = std::find_if(FPings.begin(), FPings.end(), [&](const TvynPing& p) { return p.Text == text; });
    if (it == FPings.end()) return {false, false};
    FPings.erase(it);
    return {false, true};
}

std::size_t TvynThreadListQueuePings::Count() const {
    std::lock_guard lock(FMutex);
    return FPings.size();
}

void TvynThreadListQueuePings::Clear() {
    std::lock_guard lock(FMutex);
    FPings.clear();
}

// ---- identity, socket, state ----------------------------------------------------------------

TvynWSConnection::TvynWSConnection() = default;

TvynWSConnection::~TvynWSConnection() = default;

std::string TvynWSConnection::Guid() {
    std::lock_guard lock(FStateMutex);
    if (FGuid.empty()) FGuid = NewHexId();
    return FGuid;
}

void TvynWSConnection::AttachSocket(std::shared_ptr<TvynSocketIO> socket) {
    std::lock_guard lock(FStateMutex);
    FSocket = std::move(socket);
    FAddressRead = false;
}

std::shared_ptr<TvynSocketIO> TvynWSConnection::Socket() const {
    std::lock_guard lock(FStateMutex);
    return FSocket;
}

bool TvynWSConnection::Active() const {
    auto socket = Socket();
    return socket && socket->Connected();
}

std::string TvynWSConnection::IP() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FIP);
}

int TvynWSConnection::Port() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FPort);
}

std::string TvynWSConnection::LocalIP() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FLocalIP);
}

int TvynWSConnection::LocalPort() {
    IPVersion();  // reads and caches the addresses
    return Guarded(FLocalPort);
}

TwsIPVersion TvynWSConnection::IPVersion() {
    std::lock_guard lock(FStateMutex);
    if (!FAddressRead && FSocket) {
        // Read once and cached; a socket that cannot tell gives empty texts and zeros.
        try {
            FIP = FSocket->PeerIP();
            FPort = FSocket->PeerPort();
            FLocalIP = FSocket->LocalIP();
            FLocalPort = FSocket->LocalPort();
            FIPv6 = FSocket->IsIPv6();
        } catch (const std::exception&) {}
        FAddressRead = true;
    }
    return FIPv6 ? ipV6 : ipV4;
}

void TvynWSConnection::AddTCPEndOfFrame(std::span<const std::uint8_t> bytes) {
    FEndOfFrame.insert(FEndOfFrame.end(), bytes.begin(), bytes.end());
}

void TvynWSConnection::ClearTCPEndOfFrame() { FEndOfFrame.clear(); }

void TvynWSConnection::SetDisconnected(bool value) {
    if (value && !FDisconnected.exchange(true)) {
        FreeQueued();
    } else if (!value) {
        FDisconnected.store(false);
    }
}

std::string TvynWSConnection::CloseReason() const { return Guarded(FCloseReason); }

std::string TvynWSConnection::Pong() const { return Guarded(FPong); }

std::string TvynWSConnection::MsgReceived() const { return Guarded(FMsgReceived); }

void TvynWSConnection::SetMsgReceived(std::string text) {
    std::lock_guard lock(FStateMutex);
    FMsgReceived = std::move(text);
}

TvynDateTime TvynWSConnection::LastPing() const { return Guarded(FLastPing); }

TvynDateTime TvynWSConnection::FirstPing() const { return Guarded(FFirstPing); }

TvynDateTime TvynWSConnection::LastPong() const { return Guarded(FLastPong); }

void TvynWSConnection::ResetFirstPing() {
    std::lock_guard lock(FStateMutex);
    FFirstPing = {};
}

// ---- reading --------------------------------------------------------------------------------

std::size_t TvynWSConnection::ReadBytes(std::uint8_t* out, std::size_t max) {
    auto socket = Socket();
    if (!socket || max == 0) return 0;
    const std::size_t got = socket->ReadInput(out, max);
    RecBytes += static_cast<std::int64_t>(got);
    return got;
}

bool TvynWSConnection::ReadByte(std::uint8_t& b) { return ReadBytes(&b, 1) == 1; }

void TvynWSConnection::ReadData() {
    if (!Enabled()) {
        ReadHandshake();
        return;
    }
    for (;;) {
        auto socket = Socket();
        if (!socket || socket->InputBufferSize() == 0 || Disconnected() || MustDisconnect) return;
        if (Transport == trpTCP) {
            RawReadStep();
        } else {
            DecoderStep();
        }
        if (Socket() && !Disconnected() && !MustDisconnect && socket->InputBufferSize() == 0) {
            socket->CheckForDataOnSource(ReadTimeOut);
        }
    }
}

void TvynWSConnection::Fail(std::string_view message, int closeCode) {
    DisconnectWithCode(message, closeCode);
    // Without exceptions the disconnect alone ends the read loop.
}

void TvynWSConnection::DecoderStep() {
    if (!FCurrent) FCurrent = &FDataMsg;
    TvynWSMsg& msg = *FCurrent;
    std::uint8_t b = 0;
    switch (msg.State) {
    case 0: {
        if (!ReadByte(b)) return;
        {
            std::lock_guard lock(FStateMutex);
            FCloseReason.clear();
        }
        FCloseCode = 0;
        msg.Continuation = false;
        const std::uint8_t wire = b & 0x0F;
        const TOpcode op = OpcodeFromWire(wire);
        if (op == opContinuation) {
            FCurrent = &FDataMsg;
            FDataMsg.Continuation = true;
            if (FDataMsg.OpCode == opNone)
                return Fail("Unfragmented message after continuation frame with FIN", 1002);
        } else if (op == opText || op == opBinary) {
            // A data message still waiting for its last fragment, whatever control frames came between.
            if (FDataMsg.OpCode != opNone && FDataMsg.Fragmented) {
                return Fail(op == opText ? "OpCode error, received opText after Continuation not finished"
                                         : "OpCode error, received opBinary after Continuation not finished",
                            1002);
            }
            FDataMsg.OpCode = op;
            FCurrent = &FDataMsg;
        } else if (op == opClose || op == opPing || op == opPong) {
            FControlMsg.OpCode = op;
            FCurrent = &FControlMsg;
        } else {
            return Fail("Invalid Control OptCode", 1002);
        }
        TvynWSMsg& cur = *FCurrent;
        cur.Fragmented = (b & 0x80) == 0;
        if (op != opContinuation) {
            const bool data = op == opText || op == opBinary;
            if ((b & 0x70) != 0 && !Extensions)
                return Fail("Invalid value of RSV while no Extension Negotiated", 1002);
            // Only RSV1 has a meaning, and only on the first frame of a data message; a control
            // frame between fragments must not touch what that frame recorded.
            if ((b & 0x70) != 0 && (!data || (b & 0x30) != 0)) return Fail("Invalid value of RSV", 1002);
            if (data && Extensions) Extensions->DecodeHeader(b);
        }
        if (wire >= 8 && cur.Fragmented) return Fail("Control Message must not be fragmented", 1002);
        cur.State = 1;
        return;
    }
    case 1: {
        if (!ReadByte(b)) return;
        msg.ReadMasked = (b & 0x80) != 0;
        msg.MaskIndex = 0;
        msg.PayLoadLength = b & 0x7F;
        if (msg.PayLoadLength < 126) {
            msg.PayLoad = pa7bits;
            if (OverMaxMessageSize(msg)) return;
            if (msg.ReadMasked) {
                msg.State = 3;
            } else if (msg.PayLoadLength == 0) {
                CompleteFrame();
            } else {
                msg.State = 4;
            }
            return;
        }
        if (msg.OpCode == opClose || msg.OpCode == opPing || msg.OpCode == opPong) {
            return Fail("Control frames are only allowed to have payload up to and including 125 octets",
                        1002);
        }
        msg.PayLoad = msg.PayLoadLength == 126 ? pa16bits : pa64bits;
        msg.PayLoadLength = 0;
        msg.PLState = 0;
        msg.State = 2;
        return;
    }
    case 2: {
        if (!ReadByte(b)) return;
        msg.PayLoadLength = (msg.PayLoadLength << 8) | b;
        if (++msg.PLState < (msg.PayLoad == pa16bits ? 2 : 8)) return;
        // Lengths are held in 32 signed bits: a larger frame ends the connection as too big.
        if (msg.PayLoadLength > static_cast<std::uint64_t>(INT_MAX)) {
            return Fail("Frame payload of " + std::to_string(msg.PayLoadLength) + " bytes is too large",
                        1009);
        }
        if (OverMaxMessageSize(msg)) return;
        if (msg.ReadMasked) {
            msg.State = 3;
        } else if (msg.PayLoadLength == 0) {
            CompleteFrame();
        } else {
            msg.State = 4;
        }
        return;
    }
    case 3: {
        if (!ReadByte(b)) return;
        msg.Mask[static_cast<std::size_t>(msg.MaskIndex++)] = b;
        if (msg.MaskIndex < 4) return;
        if (msg.PayLoadLength > 0) {
            msg.State = 4;
        } else if (msg.OpCode == opClose) {
            msg.Clear();
            DisconnectWithCode("", 1000);
        } else {
            CompleteFrame();
        }
        return;
    }
    case 4: {
        const std::size_t want =
            std::min<std::size_t>(static_cast<std::size_t>(ReadBufferSize), msg.PayLoadLength);
        const std::size_t had = msg.ReadBuffer.size();
        msg.ReadBuffer.resize(had + want);
        const std::size_t got = ReadBytes(msg.ReadBuffer.data() + had, want);
        msg.ReadBuffer.resize(had + got);
        if (got == 0) {
            SetDisconnected(true);
            return;
        }
        msg.PayLoadLength -= got;
        if (msg.PayLoadLength > 0) return;
        TBytes payload;
        payload.swap(msg.ReadBuffer);
        if (msg.ReadMasked) detail::MaskBytes(payload.data(), payload.size(), msg.Mask);
        if (msg.OpCode == opClose) {
            if (payload.size() == 1) return Fail("Invalid Payload length for close code", 1002);
            if (payload.size() >= 2) {
                FCloseCode = payload[0] << 8 | payload[1];
                if (payload.size() == 2) {
                    if (!detail::ValidCloseCode(FCloseCode)) return Fail("Invalid close code", 1002);
                } else {
                    msg.EnsureStream().Write(payload.data() + 2, payload.size() - 2);
                    const std::string reason = DecodeText(*msg.Stream);
                    std::lock_guard lock(FStateMutex);
                    FCloseReason = reason;
                }
            }
        } else if (!msg.Stream || msg.Stream->Size() == 0) {
            msg.EnsureStream().Adopt(std::move(payload));
        } else {
            msg.Stream->Write(payload);
        }
        if (Socket()) CompleteFrame();
        return;
    }
    default: SetDisconnected(true); return;
    }
}

bool TvynWSConnection::OverMaxMessageSize(TvynWSMsg& msg) {
    // Checked as soon as a frame's length is known: the frame and what its message holds already.
    const std::uint64_t held = msg.Stream ? msg.Stream->Size() : 0;
    if (held + msg.PayLoadLength <= MaxMessageSize) return false;
    Fail("Message larger than the limit of " + std::to_string(MaxMessageSize) + " bytes", 1009);
    return true;
}

void TvynWSConnection::CompleteFrame() {
    TvynWSMsg& msg = *FCurrent;
    msg.PayLoadLength = 0;
    const bool data = msg.OpCode == opText || msg.OpCode == opBinary;
    if (!data) return DeliverMessage(msg);
    // A fragment of a compressed message is no data on its own: such messages are delivered
    // whole, once inflated, whatever FragmentedMessages says.
    const bool compressed = Extensions && Extensions->MessageCompressed();
    if (msg.Fragmented) {
        if (FragmentedMessages == frgOnlyBuffer || compressed) {
            msg.State = 0;
            msg.PLState = 0;
            return;
        }
        return DeliverFragment(msg);
    }
    if (compressed) return DeliverMessage(msg);
    switch (FragmentedMessages) {
    case frgOnlyBuffer: DeliverMessage(msg); break;
    case frgOnlyFragmented: DeliverFragment(msg); break;
    case frgAll:
        DeliverFragment(msg);
        DeliverMessage(msg);
        break;
    }
}

void TvynWSConnection::DeliverFragment(TvynWSMsg& msg) {
    TvynMemoryStream& stream = msg.EnsureStream();
    stream.SetPosition(0);
    const bool more = msg.Fragmented;
    msg.State = 0;
    msg.PLState = 0;
    if (FragmentedMessages == frgOnlyFragmented) {
        // Each event carries one fragment; after the last the message is over.
        std::unique_ptr<TvynMemoryStream> fragment = std::move(msg.Stream);
        const TOpcode op = msg.OpCode;
        if (!more) msg.Clear();
        if (OnFragmented) OnFragmented(*this, *fragment, op, more);
        return;
    }
    if (OnFragmented) OnFragmented(*this, stream, msg.OpCode, more);
    stream.Seek(0, soEnd);
}

std::string TvynWSConnection::DecodeText(const TvynMemoryStream& stream) {
    const std::string_view raw(reinterpret_cast<const char*>(stream.Bytes().data()), stream.Size());
    const bool endsInF4 = !raw.empty() && static_cast<unsigned char>(raw.back()) == 0xF4;
    const bool valid = detail::IsValidUtf8(raw);  // one pass serves the check and the decoding
    if (ValidateUTF8 && !valid && !detail::ValidUtf8Message(raw)) {
        Fail("Invalid UTF8 message", 1007);
        return {};
    }
    std::string text = valid ? std::string(raw) : Utf8BytesToText(stream.Bytes());
    if (!raw.empty() && text.empty() && !endsInF4) Fail("Invalid UTF8 message", 1007);
    return text;
}

void TvynWSConnection::DeliverMessage(TvynWSMsg& msg) {
    // Take the message out first, so that a handler that throws leaves a clean decoder.
    std::unique_ptr<TvynMemoryStream> stream = std::move(msg.Stream);
    const TOpcode op = msg.OpCode;
    msg.Clear();
    if (!stream) stream = std::make_unique<TvynMemoryStream>();
    if (Extensions && (op == opText || op == opBinary)) {
        try {
            Extensions->Inflate(*stream);
        } catch (const std::exception& e) {
            return Fail(std::string("Error Deflating Frame: ") + e.what(), 1002);
        }
    }
    stream->SetPosition(0);
    switch (op) {
    case opText: {
        const std::string text = DecodeText(*stream);
        if (Disconnected()) return;
        if (OnMessage) OnMessage(*this, text);
        break;
    }
    case opBinary:
        if (OnBinary) OnBinary(*this, *stream);
        break;
    case opClose: DisconnectWithCode("", 1000); break;
    case opPing: WriteStreamFrame(stream->Bytes(), opPong, false); break;
    case opPong: HandlePong(DecodeText(*stream)); break;
    default: break;
    }
}

void TvynWSConnection::HandlePong(const std::string& text) {
    {
        std::lock_guard lock(FStateMutex);
        FLastPong = std::chrono::system_clock::now();
    }
    const auto [wasEmpty, matched] = FPings.Match(text);
    if (matched) {
        std::lock_guard lock(FStateMutex);
        FPong = text;
    }
    if (!wasEmpty && !matched) Fail("Received Pong is different from Sent Ping", 1000);
}

void TvynWSConnection::DeliverRaw(TvynMemoryStream& stream) {
    stream.SetPosition(0);
    if (OnBinary) OnBinary(*this, stream);
}

void TvynWSConnection::RawReadStep() {
    auto socket = Socket();
    if (!socket) return;
    FReadScratch.resize(socket->InputBufferSize());
    FReadScratch.resize(ReadBytes(FReadScratch.data(), FReadScratch.size()));
    if (FReadScratch.empty()) return;
    const std::size_t m = FEndOfFrame.size();
    // Without a marker there is nothing to scan for: every read is delivered as it came.
    const TtcpEOFScanBuffer mode = m == 0 ? eofScanNone : TCPEndOfFrameScanBuffer;
    switch (mode) {
    case eofScanNone: {
        // Lent to the stream, not copied, and taken back for the next read.
        TvynMemoryStream stream;
        stream.Adopt(std::move(FReadScratch));
        DeliverRaw(stream);
        FReadScratch = stream.Release();
        break;
    }
    case eofScanLatestBytes: {
        TvynMemoryStream& stream = FDataMsg.EnsureStream();
        stream.Write(FReadScratch);
        if (FReadScratch.size() >= m && std::equal(FEndOfFrame.begin(), FEndOfFrame.end(),
                                                   FReadScratch.end() - static_cast<std::ptrdiff_t>(m))) {
            std::unique_ptr<TvynMemoryStream> whole = std::move(FDataMsg.Stream);
            DeliverRaw(*whole);
        }
        break;
    }
    case eofScanAllBytes: {
        TBytes& pending = FDataMsg.ReadBuffer;
        pending.insert(pending.end(), FReadScratch.begin(), FReadScratch.end());
        for (;;) {
            auto at = std::search(pending.begin(), pending.end(), FEndOfFrame.begin(), FEndOfFrame.end());
            if (at == pending.end()) break;
            const auto end = at + static_cast<std::ptrdiff_t>(m);
            TvynMemoryStream unit;
            unit.Write(&*pending.begin(), static_cast<std::size_t>(end - pending.begin()));
            pending.erase(pending.begin(), end);
            DeliverRaw(unit);
        }
        break;
    }
    }
}

// ---- writing --------------------------------------------------------------------------------

void TvynWSConnection::WriteFrameBytes(std::span<const std::uint8_t> frame) {
    if (FBatchThread.load() == std::this_thread::get_id()) {
        FBatch.insert(FBatch.end(), frame.begin(), frame.end());
        return;
    }
    SocketWrite(frame);
}

void TvynWSConnection::SocketWrite(std::span<const std::uint8_t> bytes) {
    auto socket = Socket();
    if (!socket) throw TvynWSException("Error writing message not connected.");
    try {
        socket->Write(bytes);
        SendBytes += static_cast<std::int64_t>(bytes.size());
    } catch (const TvynSocketError& e) {
        if (e.ConnectionLost()) SetDisconnected(true);
        throw TvynWSException(std::string("Error writing message ") + e.what() + ".");
    } catch (const std::exception& e) {
        throw TvynWSException(std::string("Error writing message ") + e.what() + ".");
    }
}

void TvynWSConnection::WriteStreamFrame(std::span<const std::uint8_t> payload, TOpcode opCode, bool notFinal,
                                        std::uint8_t rsv) {
    std::lock_guard lock(FLock);
    const std::size_t n = payload.size();
    FFrame.clear();
    FFrame.reserve(n + 14);
    FFrame.push_back(
        static_cast<std::uint8_t>(OpcodeWireValue(opCode) | (notFinal ? 0 : 0x80) | (rsv & 0x70)));
    const std::uint8_t mask = Masked ? 0x80 : 0;
    if (n < 126) {
        FFrame.push_back(static_cast<std::uint8_t>(mask | n));
    } else if (n <= 0xFFFF) {
        FFrame.push_back(mask | 126);
        FFrame.push_back(static_cast<std::uint8_t>(n >> 8));
        FFrame.push_back(static_cast<std::uint8_t>(n));
    } else {
        FFrame.push_back(mask | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            FFrame.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> shift));
    }
    const std::size_t start = FFrame.size() + (Masked ? 4 : 0);
    if (Masked) {
        const auto key = NewMaskingKey();  // under FLock
        FFrame.insert(FFrame.end(), key.begin(), key.end());
        FFrame.insert(FFrame.end(), payload.begin(), payload.end());
        detail::MaskBytes(FFrame.data() + start, n, key);
    } else {
        FFrame.insert(FFrame.end(), payload.begin(), payload.end());
    }
    if (!OnFrameWritten) return WriteFrameBytes(FFrame);
    auto socket = Socket();
    if (socket) socket->SetSentLogging(false);
    struct Reopen {
        std::shared_ptr<TvynSocketIO>& s;
        ~Reopen() {
            if (s) s->SetSentLogging(true);
        }
    } reopen{socket};
    WriteFrameBytes(FFrame);
    OnFrameWritten(opCode, payload);
}

std::array<std::uint8_t, 4> TvynWSConnection::NewMaskingKey() {
    // Bytes from the cryptographic generator, drawn a block at a time; 255 is skipped, so
    // each key byte is uniform on 0..254.
    std::array<std::uint8_t, 4> key{};
    for (auto& b : key) {
        do {
            if (FKeyPoolUsed == FKeyPool.size()) {
                RandomBytes(FKeyPool);
                FKeyPoolUsed = 0;
            }
            b = FKeyPool[FKeyPoolUsed++];
        } while (b == 255);
    }
    return key;
}

void TvynWSConnection::WriteTextFrame(std::string_view text, TOpcode opCode, bool notFinal) {
    WriteStreamFrame(AsBytes(text), opCode, notFinal);
}

void TvynWSConnection::RawWrite(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(FLock);
    WriteFrameBytes(bytes);
}

void TvynWSConnection::WriteChunks(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode first,
                                   std::uint8_t rsv) {
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        WriteStreamFrame(bytes.subspan(at, n), at == 0 ? first : opContinuation, at + n < bytes.size(),
                         at == 0 ? rsv : 0);
    }
}

void TvynWSConnection::WriteCompressed(std::span<const std::uint8_t> bytes, std::size_t chunk, TOpcode op) {
    // Messages leave in the order they were compressed: each carries on the window of the one
    // before.
    std::lock_guard lock(FCompressMutex);
    TvynMemoryStream message;
    message.Write(bytes);
    try {
        Extensions->Deflate(message);
    } catch (const std::exception& e) {
        throw TvynWSException(std::string("Error Inflating Frame: ") + e.what());
    }
    const std::uint8_t rsv = Extensions->EncodeHeader();  // on the first frame only
    if (chunk > 0 && chunk < message.Size()) return WriteChunks(message.Bytes(), chunk, op, rsv);
    WriteStreamFrame(message.Bytes(), op, false, rsv);
}

void TvynWSConnection::WriteTextNow(std::string_view text, int aSize, TwsStreaming aStreaming) {
    if (!Enabled()) return;
    if (Transport == trpTCP) return RawWrite(AsBytes(text));
    // The size test counts characters as UTF-16 units; the chunks are cut from the UTF-8 bytes.
    const bool split = aSize > 0 && (aStreaming == stmNone || aStreaming == stmContinueAndLast) &&
                       static_cast<std::size_t>(aSize) < Utf8ToUtf16(text).size();
    if (aStreaming == stmNone && Extensions)
        return WriteCompressed(AsBytes(text), split ? static_cast<std::size_t>(aSize) : 0, opText);
    switch (aStreaming) {
    case stmNone:
        if (split) return WriteChunks(AsBytes(text), static_cast<std::size_t>(aSize), opText);
        return WriteTextFrame(text, opText, false);
    case stmFirst: return WriteTextFrame(text, opText, true);
    case stmContinue: return WriteTextFrame(text, opContinuation, true);
    case stmLast: return WriteTextFrame(text, opContinuation, false);
    case stmContinueAndLast:
        if (split) return WriteChunks(AsBytes(text), static_cast<std::size_t>(aSize), opContinuation);
        return WriteTextFrame(text, opContinuation, false);
    }
}

void TvynWSConnection::WriteBinaryNow(std::span<const std::uint8_t> bytes, int aSize,
                                      TwsStreaming aStreaming) {
    if (!Enabled()) return;
    if (Transport == trpTCP) return RawWrite(bytes);
    const bool split = aSize > 0 && static_cast<std::size_t>(aSize) < bytes.size();
    if (aStreaming == stmNone && Extensions)
        return WriteCompressed(bytes, split ? static_cast<std::size_t>(aSize) : 0, opBinary);
    switch (aStreaming) {
    case stmNone:
        if (split) return WriteChunks(bytes, static_cast<std::size_t>(aSize), opBinary);
        return WriteStreamFrame(bytes, opBinary, false);
    case stmFirst: return WriteStreamFrame(bytes, opBinary, true);
    case stmContinue: return WriteStreamFrame(bytes, opContinuation, true);
    case stmLast: return WriteStreamFrame(bytes, opContinuation, false);
    case stmContinueAndLast:
        if (split) return WriteChunks(bytes, static_cast<std::size_t>(aSize), opContinuation);
        return WriteStreamFrame(bytes, opContinuation, false);
    }
}

std::deque<TvynWSConnection::QueuedWrite>& TvynWSConnection::QueueFor(TwsQueueMsgLevels level) {
    return FQueues[static_cast<std::size_t>(level) - 1];
}

void TvynWSConnection::Enqueue(TwsQueueMsgLevels level, QueuedWrite item) {
    bool wake;
    {
        std::lock_guard lock(FQueueMutex);
        auto& queue = QueueFor(level);
        // A queue that already held items has a wake-up pending that the next pass serves.
        wake = queue.empty();
        queue.push_back(std::move(item));
        ++FUnwritten;
    }
    if (wake)
        if (auto socket = Socket()) socket->Wake();
}

void TvynWSConnection::WriteData(std::string_view text, int aSize, TwsStreaming aStreaming) {
    if (QueueOptions.Text.Level != qmNone)
        return Enqueue(QueueOptions.Text.Level, {opText, std::string(text), {}, aSize, aStreaming});
    WriteTextNow(text, aSize, aStreaming);
}

void TvynWSConnection::WriteData(TvynMemoryStream& stream, int aSize, TwsStreaming aStreaming) {
    if (QueueOptions.Binary.Level != qmNone) {
        QueuedWrite item{opBinary, {}, {}, aSize, aStreaming};
        item.Stream.Write(stream.Bytes());
        return Enqueue(QueueOptions.Binary.Level, std::move(item));
    }
    WriteBinaryNow(stream.Bytes(), aSize, aStreaming);
}

void TvynWSConnection::PingNow(std::string_view text) {
    if (Transport == trpTCP) return RawWrite(AsBytes(text));
    const auto now = std::chrono::system_clock::now();
    {
        std::lock_guard lock(FStateMutex);
        if (FFirstPing == TvynDateTime{}) FFirstPing = now;
        FLastPing = now;
    }
    FPings.Add({std::string(text), now});
    WriteTextFrame(text, opPing, false);
}

void TvynWSConnection::Ping(std::string_view text) {
    if (QueueOptions.Ping.Level != qmNone) return Enqueue(QueueOptions.Ping.Level, {opPing, std::string(text), {}, 0, stmNone});
    PingNow(text);
}

bool TvynWSConnection::Ping(std::string_view text, int timeOutMs) {
    Ping(text);
    if (timeOutMs <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Pong() == text) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Pong() == text;
}

std::string TvynWSConnection::WriteAndWaitData(std::string_view text, int timeOutMs) {
    SetMsgReceived({});
    WriteData(text);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string got = MsgReceived();
        if (!got.empty()) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
}

void TvynWSConnection::FlushSendQueues() {
    if (QueueOptions.Text.Level == qmNone && QueueOptions.Binary.Level == qmNone &&
        QueueOptions.Ping.Level == qmNone)
        return;
    std::size_t taken = 0;
    // Frames logged one by one (OnFrameWritten) are written one by one.
    const bool batch = !OnFrameWritten;
    struct EndPass {
        TvynWSConnection& c;
        std::size_t& taken;
        bool batch;
        ~EndPass() {
            if (batch) {
                c.FBatchThread = std::thread::id{};
                c.FBatch.clear();
            }
            c.FUnwritten -= taken;
        }
    } end{*this, taken, batch};
    if (batch) FBatchThread = std::this_thread::get_id();
    for (std::size_t level = 0; level < FQueues.size(); ++level) {
        std::deque<QueuedWrite> items;
        {
            std::lock_guard lock(FQueueMutex);
            if (FQueues[level].empty() || !Enabled()) continue;
            items.swap(FQueues[level]);
            taken += items.size();
        }
        for (QueuedWrite& item : items) {
            switch (item.OpCode) {
            case opText: WriteTextNow(item.Text, item.Size, item.Streaming); break;
            case opBinary: WriteBinaryNow(item.Stream.Bytes(), item.Size, item.Streaming); break;
            default: PingNow(item.Text); break;
            }
            if (FBatch.size() >= kBatchBytes) WriteBatch();
        }
    }
    WriteBatch();
}

void TvynWSConnection::WriteBatch() {
    if (FBatch.empty()) return;
    std::lock_guard lock(FLock);
    SocketWrite(FBatch);
    FBatch.clear();
}

void TvynWSConnection::FreeQueued() {
    std::lock_guard lock(FQueueMutex);
    for (auto& queue : FQueues) {
        FUnwritten -= queue.size();
        queue.clear();
    }
}

// ---- closing --------------------------------------------------------------------------------

void TvynWSConnection::Close(int closeCode) {
    if (Transport == trpTCP) return Disconnect(closeCode);
    SetDisconnected(true);
    SendCloseFrame(closeCode);
}

void TvynWSConnection::Disconnect(int closeCode) {
    SetDisconnected(true);
    DisconnectWithCode("", closeCode);
}

void TvynWSConnection::SendCloseFrame(int closeCode) {
    SetDisconnected(true);
    auto socket = Socket();
    if (!socket) return;
    socket->ClearBuffers();
    if (Transport == trpTCP) return;
    if (closeCode < 0) return WriteStreamFrame({}, opClose, false);
    const std::uint8_t code[2] = {static_cast<std::uint8_t>(closeCode >> 8),
                                  static_cast<std::uint8_t>(closeCode)};
    WriteStreamFrame(code, opClose, false);
}

void TvynWSConnection::DisconnectWithCode(std::string_view message, int closeCode) {
    if (FDisconnectLatch.load() || (!Disconnected() && !Socket())) return;
    if (!FBeforeDisconnectDone.exchange(true)) BeforeDisconnect();
    if (FDisconnectLatch.exchange(true)) return;
    SetDisconnected(true);
    if (CleanDisconnect) {
        try {
            SendCloseFrame(closeCode);
        } catch (const std::exception&) {
            // The peer may be gone already; closing goes on.
        }
    }
    try {
        DisconnectPeer(false);
    } catch (const TvynSocketError&) {
        if (RaiseDisconnectExceptions) throw;
    }
    if (!message.empty() && RaiseDisconnectExceptions) throw TvynWSException(std::string(message));
}

void TvynWSConnection::DisconnectPeer(bool callOnDisconnectIfClosed) {
    auto socket = Socket();
    if (!socket) return;
    SetDisconnected(true);
    FreeQueued();
    socket->ClearBuffers();
    socket->Disconnect(callOnDisconnectIfClosed && !socket->Connected());
}

void TvynWSConnection::ForceDisconnect() {
    if (FDisconnectLatch.load() || Disconnected()) {
        SetDisconnected(true);
        return;
    }
    FDisconnectLatch = true;
    SetDisconnected(true);
    DisconnectPeer(true);
}

// ---- subscriptions and protocol objects -----------------------------------------------------

void TvynWSConnection::DoSubscribe(std::string_view channels) {
    TvynStringList names;
    names.SetDelimitedText(channels);
    for (int i = 0; i < names.Count(); ++i) {
        const std::string& name = names[i];
        {
            std::lock_guard lock(FIndexedLocks[0]);
            if (FSubscriptions.IndexOf(name) >= 0) continue;
            FSubscriptions.Add(name);
        }
        {
            std::lock_guard lock(FStateMutex);
            FLastSubscription = name;
        }
        if (OnSubscription) OnSubscription(*this, name);
    }
}

void TvynWSConnection::DoUnSubscribe(std::string_view channels) {
    TvynStringList names;
    names.SetDelimitedText(channels);
    for (int i = 0; i < names.Count(); ++i) {
        const std::string& name = names[i];
        {
            std::lock_guard lock(FIndexedLocks[0]);
            const int at = FSubscriptions.IndexOf(name);
            if (at < 0) continue;
            FSubscriptions.Delete(at);
        }
        {
            std::lock_guard lock(FStateMutex);
            FLastUnSubscription = name;
        }
        if (OnUnSubscription) OnUnSubscription(*this, name);
    }
}

bool TvynWSConnection::Subscribed(std::string_view channel) {
    if (channel.empty()) return true;
    TvynStringList names;
    names.SetDelimitedText(channel);
    std::lock_guard lock(FIndexedLocks[0]);
    for (int i = 0; i < names.Count(); ++i) {
        if (FSubscriptions.IndexOf(names[i]) >= 0) return true;
    }
    return false;
}

std::string TvynWSConnection::LastSubscription() const { return Guarded(FLastSubscription); }

std::string TvynWSConnection::LastUnSubscription() const { return Guarded(FLastUnSubscription); }

void TvynWSConnection::SetProtocolObject(const std::string& key, std::shared_ptr<void> object) {
    std::lock_guard lock(FIndexedLocks[1]);
    if (object) {
        FProtocolObjects[key] = std::move(object);
    } else {
        FProtocolObjects.erase(key);
    }
}

}  // namespace vyn
