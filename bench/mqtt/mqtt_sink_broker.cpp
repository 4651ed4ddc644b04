// A broker that isolates client cost: it acknowledges everything at once (CONNACK, PUBACK,
// SUBACK, PINGRESP) and, after a SUBACK, floods the subscriber with --flood PUBLISH packets of
// --size bytes at the QoS granted. One connection at a time, raw TCP, MQTT 3.1.1 or 5.
// Usage: mqtt_sink_broker --port P [--flood N] [--size S]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low 16 bits of v, high byte first.
void Put16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The MQTT remaining length: 7 bits per byte, lowest first, with the high bit set while more
// follow; 321 becomes 0xC1 0x02.
void PutLength(Bytes& out, std::size_t n) {
    do {
        std::uint8_t b = n % 128;
        n /= 128;
        out.push_back(n ? b | 0x80 : b);
    } while (n);
}

// Repeats send until every byte is out; MSG_NOSIGNAL turns a closed peer into an error result
// instead of SIGPIPE.
bool SendAll(int fd, const Bytes& out) {
    for (std::size_t at = 0; at < out.size();) {
        const ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends while taking in (and dropping) what the client sends meanwhile, such as its PUBACKs: a
// client whose acknowledgements nobody reads would stop reading in the end, and so would we.
bool SendDraining(int fd, const Bytes& out) {
    std::uint8_t drop[65536];
    for (std::size_t at = 0; at < out.size();) {
        pollfd p{fd, POLLIN | POLLOUT, 0};
        // Blocks with no timeout until the socket can be read or written.
        if (poll(&p, 1, -1) <= 0) return false;
        // A recv that returns 0 means the client closed the connection.
        if ((p.revents & POLLIN) && recv(fd, drop, sizeof drop, MSG_DONTWAIT) == 0) return false;
        if (p.revents & POLLOUT) {
            const ssize_t n = send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            // EAGAIN means the send buffer is full; the next poll waits for room.
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) at += static_cast<std::size_t>(n);
        }
        if (p.revents & (POLLERR | POLLHUP)) return false;
    }
    return true;
}

// Packet ids cycle through 1 to 65535, so id 0 is never used.
void Flood(int fd, bool v5, int qos, long count, std::size_t size) {
    const std::string topic = "bench/t";
    Bytes batch;
    for (long i = 0; i < count; ++i) {
        batch.push_back(static_cast<std::uint8_t>(0x30 | (qos << 1)));
        // Topic length field, topic, packet id at QoS 1, a zero property length for v5, and the
        // payload; a QoS 1 v5 packet of 64 bytes gives 2 + 7 + 2 + 1 + 64 = 76.
        PutLength(batch, 2 + topic.size() + (qos ? 2 : 0) + (v5 ? 1 : 0) + size);
        Put16(batch, topic.size());
        batch.insert(batch.end(), topic.begin(), topic.end());
        if (qos) Put16(batch, static_cast<std::size_t>(i % 65535 + 1));
        if (v5) batch.push_back(0);
        batch.insert(batch.end(), size, 'f');
        // Packets are sent in batches of just over 256 KiB, plus whatever remains after the last
        // packet.
        if (batch.size() > 256 * 1024 || i + 1 == count) {
            if (!SendDraining(fd, batch)) return;
            batch.clear();
        }
    }
}

// Serves one client until it goes away.
void Serve(int fd, long flood, std::size_t size) {
    // Holds received bytes that are not yet a whole packet, across recv calls.
    Bytes in;
    bool v5 = false;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        in.insert(in.end(), buffer, buffer + got);
        Bytes out;
        // -1 means no SUBSCRIBE arrived in this read.
        int floodQoS = -1;
        std::size_t at = 0;
        for (;;) {
            // p begins after the fixed-header byte and ends up past the length bytes.
            std::size_t length = 0, shift = 0, p = at + 1;
            bool more = true;
            for (; more && p < in.size(); ++p, shift += 7) {
                length |= std::size_t(in[p] & 0x7f) << shift;
                more = in[p] & 0x80;
            }
            // Either the length bytes or the body are incomplete; the rest waits in in for the
            // next recv.
            if (more || in.size() - p < length) break;
            const std::uint8_t type = in[at] >> 4, flags = in[at] & 0x0f;
            const std::uint8_t* body = in.data() + p;
            if (type == 1) {  // CONNECT: the level follows the protocol name
                // The body starts with the two-byte protocol name length and the name, and the
                // level byte follows; for the name MQTT that is body[6].
                v5 = length > 8 && body[2 + ((body[0] << 8) | body[1])] == 5;
                if (v5) {
                    // The MQTT 5 CONNACK adds a zero property length, which makes the remaining
                    // length 3.
                    out.insert(out.end(), {0x20, 3, 0, 0, 0});
                } else {
                    out.insert(out.end(), {0x20, 2, 0, 0});
                }
            } else if (type == 3 && (flags & 0x06) == 2) {  // PUBLISH at QoS 1
                const std::size_t topicLength = (body[0] << 8) | body[1];
                // A PUBACK that echoes the packet id, which follows the topic directly in both
                // versions.
                out.insert(out.end(), {0x40, 2, body[2 + topicLength], body[3 + topicLength]});
            } else if (type == 8) {  // SUBSCRIBE: grant what was asked of the (single) filter
                // The body's last byte holds the options of the single filter; its low two bits
                // are the QoS asked for, and that QoS is granted.
                floodQoS = body[length - 1] & 3;
                // A SUBACK that echoes the packet id, with a zero property length for v5.
                out.insert(out.end(), {0x90, static_cast<std::uint8_t>(v5 ? 4 : 3), body[0], body[1]});
                if (v5) out.push_back(0);
                out.push_back(static_cast<std::uint8_t>(floodQoS));
            } else if (type == 12) {
                out.insert(out.end(), {0xd0, 0});
            } else if (type == 14) {
                return;
            }
            at = p + length;
        }
        // Drops the packets handled in this read and keeps any partial packet.
        in.erase(in.begin(), in.begin() + static_cast<long>(at));
        if (!out.empty() && !SendAll(fd, out)) return;
        // The flood starts only after the SUBACK has been written.
        if (floodQoS >= 0) Flood(fd, v5, floodQoS, flood, size);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    long flood = 100000;
    std::size_t size = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--flood") == 0) flood = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--size") == 0) size = std::strtoul(argv[i + 1], nullptr, 10);
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Listens on loopback only.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // A port of 0 is rejected rather than left for the system to choose.
    if (port == 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0) {
        std::fprintf(stderr, "mqtt_sink_broker: cannot listen on port %d\n", port);
        return 1;
    }
    // Clients are served one after another; a second connection waits in the backlog.
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        // Without this, the small acknowledgements could be held back by Nagle's algorithm.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(fd, flood, size);
        close(fd);
    }
}
