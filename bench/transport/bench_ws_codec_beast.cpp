// Boost.Beast decoding the same frames as bench_ws_codec's decode_bin, from memory: a client
// websocket::stream over a stream that serves the handshake answer, then the frames, and
// swallows what is written. Usage: bench_ws_codec_beast [--size S] [--n FRAMES]
// Prints "bench_ws_codec_beast decode_bin_s<S> <MB/s> MB/s".
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

using Clock = std::chrono::steady_clock;
// Same pool rule as bench_ws_codec: max(4, 8 MiB / size) payloads.
constexpr std::size_t kWorkingSet = 8u << 20;

// Reads come from `input`; the handshake answer is made from the request written first.
class MemoryStream {
public:
    using executor_type = net::io_context::executor_type;
    // Keeps a reference to `frames`, which must outlive the stream; in Decode it is a local that
    // does.
    explicit MemoryStream(net::io_context& io, const std::vector<std::uint8_t>& frames)
        : FExecutor(io.get_executor()), FFrames(frames) {}
    executor_type get_executor() { return FExecutor; }

    // Serves FAnswer until it is used up, then the frames. Reading before the first write finds an
    // empty answer and returns eof, so the handshake request must be written first.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        const std::vector<std::uint8_t>& from = FAnswered ? FFrames : FAnswer;
        std::size_t& pos = FAnswered ? FFramesPos : FAnswerPos;
        if (pos == from.size()) {
            ec = net::error::eof;
            return 0;
        }
        // Copies the smaller of the buffer space and the bytes left.
        const std::size_t n = net::buffer_copy(buffers, net::buffer(from.data() + pos, from.size() - pos));
        pos += n;
        // Switching here makes the read after the last answer byte start on the frames.
        if (!FAnswered && pos == from.size()) FAnswered = true;
        return n;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        // Only the first write, the handshake request, is parsed; later writes are dropped.
        if (FAnswer.empty()) {
            std::string request(net::buffer_size(buffers), '\0');
            net::buffer_copy(net::buffer(request), buffers);
            const std::string field = "Sec-WebSocket-Key: ";
            const std::size_t at = request.find(field) + field.size();
            const std::string key = request.substr(at, request.find("\r\n", at) - at);
            beast::websocket::detail::sec_ws_accept_type accept;
            // The accept value derived from the client's key lets the stream's handshake check
            // succeed.
            beast::websocket::detail::make_sec_ws_accept(accept, key);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                       std::string(accept.data(), accept.size()) + "\r\n\r\n";
            FAnswer.assign(answer.begin(), answer.end());
        }
        // Reports every byte as written, so each write completes in one call.
        return net::buffer_size(buffers);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        return write_some(buffers, ec);
    }

private:
    executor_type FExecutor;
    const std::vector<std::uint8_t>& FFrames;
    std::vector<std::uint8_t> FAnswer;
    std::size_t FFramesPos = 0, FAnswerPos = 0;
    bool FAnswered = false;
};

// Found by argument-dependent lookup: closing a memory stream has nothing to tear down.
void teardown(beast::role_type, MemoryStream&, beast::error_code& ec) { ec = {}; }
// The handler is never called; Decode uses only synchronous calls.
template <class Handler>
void async_teardown(beast::role_type, MemoryStream&, Handler&&) {}

// Seeded on each call, so the payloads for a size repeat across runs. The framing matches
// bench_ws_codec's binary frames: unmasked, FIN plus binary opcode, and the shortest length form.
std::vector<std::uint8_t> Frames(std::size_t size, std::size_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::string> payloads(std::max<std::size_t>(4, kWorkingSet / size));
    for (auto& p : payloads) {
        p.resize(size);
        for (auto& c : p) c = static_cast<char>(rng());
    }
    std::vector<std::uint8_t> frames;
    frames.reserve(n * (size + 10));
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& p = payloads[i % payloads.size()];
        frames.push_back(0x82);
        if (size < 126) {
            frames.push_back(static_cast<std::uint8_t>(size));
        } else if (size <= 0xFFFF) {
            frames.insert(frames.end(), {126, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        } else {
            frames.push_back(127);
            for (int s = 56; s >= 0; s -= 8)
                frames.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(size) >> s));
        }
        frames.insert(frames.end(), p.begin(), p.end());
    }
    return frames;
}

void Decode(std::size_t size, std::size_t n) {
    const std::vector<std::uint8_t> frames = Frames(size, n);
    net::io_context io;
    beast::websocket::stream<MemoryStream> ws(io, frames);
    // Raises the message limit to 128 MiB so that large --size values decode rather than fail.
    ws.read_message_max(128u << 20);
    // The handshake runs before timing: write_some builds the answer and read_some serves it.
    ws.handshake("localhost", "/");
    beast::flat_buffer buffer;
    std::size_t delivered = 0;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        // Each read returns one message's payload size. Consuming the buffer afterwards keeps it
        // from growing across messages.
        delivered += ws.read(buffer);
        buffer.consume(buffer.size());
    }
    const std::chrono::duration<double> s = Clock::now() - start;
    if (delivered != n * size) {
        std::fprintf(stderr, "decode delivered %zu of %zu bytes\n", delivered, n * size);
        std::exit(1);
    }
    std::printf("bench_ws_codec_beast decode_bin_s%zu %.1f MB/s\n", size,
                static_cast<double>(delivered) / 1e6 / s.count());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {64, 1024, 65536};
    std::size_t n = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0) sizes = {static_cast<std::size_t>(std::atol(argv[i + 1]))};
        if (std::strcmp(argv[i], "--n") == 0) n = static_cast<std::size_t>(std::atol(argv[i + 1]));
    }
    // The default frame count is the same as bench_ws_codec's, about 64 MiB per size.
    for (std::size_t size : sizes) Decode(size, n ? n : std::max<std::size_t>(1000, (64u << 20) / size));
    return 0;
}
