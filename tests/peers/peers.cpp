/*
 * Starts external peer processes for tests (Python scripts, tinyproxy, microsocks, mosquitto,
 * azurite), each on a port from FreePort, and treats each as up once WaitForPort can connect to
 * it. PeerProcess forks and execs a command with stdout and stderr sent to a log file in a fresh
 * temp directory; tests poll that log, and the destructor terminates the child. CutProxy relays
 * loopback connections to a target port, one thread per connection, and Cut severs every open one
 * at once. Certs builds one certificate directory per process, shared by every TLS listener here.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vyn::test {

namespace {

// A port below the system's range for outgoing connections (32768 up on Linux): a port from that
// range can be taken as the local end of a connection of a test running beside this one between
// the moment it is chosen and the moment a peer listens on it.
int CandidatePort() {
    // Seeded once per process; its only caller, FreePort, holds a mutex, so two threads never draw
    // from it at once.
    static std::mt19937 random(std::random_device{}());
    // Both bounds are inclusive, giving 12001 candidates.
    return std::uniform_int_distribution<int>(20000, 32000)(random);
}

// True when nothing holds the port on any IPv4 address.
bool FreeOnIPv4(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // A successful bind only shows the port is free right now; the socket is closed at once, so
    // nothing holds the port until the peer binds it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// The servers listen on ::1 as well (see loopback.py): the port must be free there too. A
// machine without an IPv6 loopback has nothing to collide with.
bool FreeOnIPv6Loopback(int port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // A socket that cannot be created means no IPv6 support, which counts as free.
    if (fd < 0) return true;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    // errno is read only when bind failed; EADDRNOTAVAIL means ::1 is not configured on this
    // machine.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EADDRNOTAVAIL;
    ::close(fd);
    return free;
}

}  // namespace

int FreePort() {
    // The system may hand the same port out again before anyone listens on it (a broker asks
    // for several at once): a port given out once is never given again.
    static std::mutex mutex;
    static std::set<int> given;
    std::lock_guard lock(mutex);
    // Loops until one candidate passes all three checks; there is no attempt limit.
    for (;;) {
        const int port = CandidatePort();
        // The port enters `given` only after both bind checks pass, so a port that is busy now is
        // not recorded and may be drawn again later.
        if (FreeOnIPv4(port) && FreeOnIPv6Loopback(port) && given.insert(port).second) return port;
    }
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Refused connects return at once, so a 5 second timeout allows about 250 attempts at 20 ms
    // apart.
    while (std::chrono::steady_clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only the IPv4 loopback is probed, so a listener on ::1 alone is never seen as up.
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string TempDir(const std::string& tag) {
    std::string pattern =
        (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/vyn-" + tag + "-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of `pattern`
    // is passed. The directory is not removed here.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// VYN_TEST_PEERS_DIR must be defined at compile time.
std::string PeersDir() { return VYN_TEST_PEERS_DIR; }

const std::string& Certs() {
    // A function-local static is initialised once even across threads; if the lambda throws, the
    // next call tries again.
    static const std::string dir = [] {
        std::string d = TempDir("certs");
        const std::string command = PeersDir() + "/make-certs.sh " + d + " testpass";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("make-certs.sh failed");
        return d;
    }();
    return dir;
}

PeerProcess::PeerProcess(std::vector<std::string> argv) {
    FLogFile = TempDir("peer") + "/log";
    // In the parent FPid is the child's pid, or -1 when fork fails; the destructor skips any value
    // of 0 or below.
    FPid = ::fork();
    if (FPid == 0) {
        // A test binary that crashes must not leave its peers holding their ports.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Opened in the child, after the fork, with O_TRUNC, so each peer starts from an empty log
        // at the path the parent reads through Log.
        const int log = ::open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::vector<char*> args;
        // The pointers refer into `argv`, which stays alive until execvp replaces the process
        // image. execvp searches PATH for args[0].
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

PeerProcess::~PeerProcess() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    // 200 checks 10 ms apart give the child about 2 seconds to exit on SIGTERM before SIGKILL; the
    // final waitpid reaps it so no zombie remains.
    for (int i = 0; i < 200; ++i) {
        // With WNOHANG, waitpid returns 0 while the child is still running.
        if (::waitpid(FPid, nullptr, WNOHANG) == FPid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
}

std::string PeerProcess::Log() const {
    // Rereads the whole file on every call; a missing file gives an empty string.
    std::ifstream in(FLogFile);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool PeerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
    return WaitForLog([&](const std::string& log) { return log.find(text) != std::string::npos; }, timeout);
}

bool PeerProcess::WaitForLog(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout) const {
    // The peer only writes its log file, which raises nothing to wait on.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        // The predicate always gets the full log, so polling gets slower as the log grows.
        if (done(Log())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PeerProcess::WaitForLogCount(const std::string& text, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
    return WaitForLog(
        [&](const std::string& log) {
            std::size_t seen = 0;
            // The search resumes at at + 1, so matches may overlap: "aa" is counted twice in
            // "aaa". It stops as soon as `count` is reached.
            for (auto at = log.find(text); at != std::string::npos && seen < count; at = log.find(text, at + 1)) ++seen;
            return seen >= count;
        },
        timeout);
}

CutProxy::CutProxy(int target) : FTarget(target) {
    FListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zero-initialised sin_port of 0 makes the kernel pick the port, which getsockname then
    // reads back.
    socklen_t size = sizeof a;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FListen, 16) != 0 ||
        ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ::close(FListen);
        throw std::runtime_error("cut proxy: cannot listen");
    }
    FPort = ntohs(a.sin_port);
    // Started last, once FPort and FListen are set, since Accept uses FListen from its own thread.
    FAcceptor = std::thread([this] { Accept(); });
}

CutProxy::~CutProxy() {
    // Set before the shutdown so the failing accept4 in Accept returns instead of retrying.
    FStopping = true;
    ::shutdown(FListen, SHUT_RDWR);  // wakes accept()
    // Joined before FRelays is walked, so no thread can append to it during the loop below.
    FAcceptor.join();
    // Wakes relays blocked in poll; each then closes its own sockets and ends.
    Cut();
    for (auto& t : FRelays) t.join();
    ::close(FListen);
}

void CutProxy::Cut() {
    std::lock_guard lock(FMutex);
    // shutdown rather than close: the descriptors stay valid and owned by Relay, which closes
    // them. The listener keeps running, so new connections are still relayed after a Cut.
    for (int fd : FOpen) ::shutdown(fd, SHUT_RDWR);
}

void CutProxy::Accept() {
    for (;;) {
        const int client = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // EINTR and ECONNABORTED are retried; any other error, or any error once stopping,
            // ends the acceptor.
            if (FStopping || (errno != EINTR && errno != ECONNABORTED)) return;
            continue;
        }
        // Counted before the relay thread starts, so FLinks counts accepted connections, including
        // those whose target refuses.
        ++FLinks;
        std::lock_guard lock(FMutex);
        FRelays.emplace_back([this, client] { Relay(client); });
    }
}

void CutProxy::Relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(FTarget));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        std::lock_guard lock(FMutex);
        // Checked under the same mutex as Cut: a relay either registers its sockets before Cut
        // runs and is shut down by it, or sees FStopping here and quits.
        if (FStopping) {
            ::close(client), ::close(server);
            return;
        }
        FOpen.insert(client), FOpen.insert(server);
    }
    // If the target refuses, both sockets are closed without relaying, so the client sees its
    // connection close.
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[16384];
        bool open = true;
        // poll waits with no timeout; the loop ends on a poll error, a closed side, or a failed
        // send.
        while (open && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2 && open; ++i) {
                if (!fds[i].revents) continue;
                // Hang-up and error events also set revents; read then returns 0 or -1, which
                // closes the link.
                const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a
                // short send also counts as closed. When either direction ends, both sockets
                // close.
                open = n > 0 && ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
    }
    std::lock_guard lock(FMutex);
    // Removed under the mutex before closing, so Cut never shuts down a descriptor number that has
    // already been reused.
    FOpen.erase(client), FOpen.erase(server);
    ::close(client), ::close(server);
}

Peer StartPythonPeer(const std::string& script, const std::vector<std::string>& args, int port) {
    Peer peer;
    // A port of 0 means pick a free one.
    peer.port = port ? port : FreePort();
    std::vector<std::string> argv = {"/usr/bin/python3", PeersDir() + "/" + script, "--port",
                                     std::to_string(peer.port)};
    argv.insert(argv.end(), args.begin(), args.end());
    peer.process = std::make_unique<PeerProcess>(argv);
    // The error carries the peer's log, which shows why it failed to start.
    if (!WaitForPort(peer.port)) throw std::runtime_error(script + " did not start: " + peer.process->Log());
    return peer;
}

Peer StartTinyproxy(bool auth) {
    Peer peer{FreePort(), nullptr};
    const std::string conf = TempDir("tinyproxy") + "/tinyproxy.conf";
    std::ofstream(conf) << "Port " << peer.port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nDisableViaHeader Yes\n"
                        << (auth ? "BasicAuth proxyuser proxypass\n" : "");
    peer.process = std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf});
    if (!WaitForPort(peer.port)) throw std::runtime_error("tinyproxy did not start: " + peer.process->Log());
    return peer;
}

Peer StartMicrosocks(std::vector<std::string> auth) {
    Peer peer{FreePort(), nullptr};
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(peer.port)};
    // `auth` is appended verbatim after the listen options.
    argv.insert(argv.end(), auth.begin(), auth.end());
    peer.process = std::make_unique<PeerProcess>(argv);
    if (!WaitForPort(peer.port)) throw std::runtime_error("microsocks did not start: " + peer.process->Log());
    return peer;
}

Broker StartMosquitto() {
    Broker b;
    // FreePort never returns the same port twice, so the six listeners cannot collide with each
    // other.
    b.plain = FreePort();
    b.tls = FreePort();
    b.ws = FreePort();
    b.wss = FreePort();
    b.auth = FreePort();
    b.tlsAuth = FreePort();
    const std::string c = Certs();
    const std::string dir = TempDir("mosquitto");
    const std::string conf = dir + "/mosquitto.conf";
    // The guarded listener knows one account, which may only use topics under vyn/allowed/.
    if (std::system(("mosquitto_passwd -b -c " + dir + "/passwd device secret >/dev/null").c_str()) != 0) {
        throw std::runtime_error("mosquitto_passwd failed");
    }
    // The ACL gives the single account read and write access below vyn/allowed/ only.
    std::ofstream(dir + "/acl") << "user device\ntopic readwrite vyn/allowed/#\n";
    // As root mosquitto would drop to its own user, which cannot read the 0600 keys.
    std::ofstream(conf) << "per_listener_settings true\nuser root\n"
                        << "listener " << b.plain << " 127.0.0.1\nallow_anonymous true\n"
                        << "listener " << b.tls << " 127.0.0.1\nallow_anonymous true\n"
                        << "cafile " << c << "/ca.pem\ncertfile " << c << "/server.pem\n"
                        << "keyfile " << c << "/server.key\nrequire_certificate true\n"
                        << "listener " << b.ws << "\nprotocol websockets\nallow_anonymous true\n"
                        << "listener " << b.wss << "\nprotocol websockets\nallow_anonymous true\n"
                        << "certfile " << c << "/server.pem\nkeyfile " << c << "/server.key\n"
                        << "listener " << b.auth << " 127.0.0.1\nallow_anonymous false\n"
                        << "password_file " << dir << "/passwd\nacl_file " << dir << "/acl\n"
                        << "listener " << b.tlsAuth << " 127.0.0.1\nallow_anonymous false\n"
                        << "password_file " << dir << "/passwd\nacl_file " << dir << "/acl\n"
                        << "certfile " << c << "/server.pem\nkeyfile " << c << "/server.key\n";
    b.process = std::make_unique<PeerProcess>(std::vector<std::string>{"mosquitto", "-c", conf, "-v"});
    for (int port : {b.plain, b.tls, b.ws, b.wss, b.auth, b.tlsAuth}) {
        if (!WaitForPort(port)) throw std::runtime_error("mosquitto did not start: " + b.process->Log());
    }
    return b;
}

Hub::Hub(bool requireCertificate, const std::string& device) {
    plain = FreePort();
    const std::string c = Certs(), dir = TempDir("hub"), conf = dir + "/mosquitto.conf";
    const std::string tls = "cafile " + c + "/ca.pem\ncertfile " + c + "/server.pem\nkeyfile " + c +
                            "/server.key\nrequire_certificate " + (requireCertificate ? "true" : "false") + "\n";
    std::ofstream(conf) << "per_listener_settings true\nuser root\n"
                        << "listener " << plain << " 127.0.0.1\nallow_anonymous true\n"
                        << "listener 8883 127.0.0.1\nallow_anonymous true\n" << tls
                        << "listener 443 127.0.0.1\nprotocol websockets\nallow_anonymous true\n" << tls;
    broker = std::make_unique<PeerProcess>(std::vector<std::string>{"mosquitto", "-c", conf, "-v"});
    for (int port : {plain, 8883, 443})
        if (!WaitForPort(port, std::chrono::seconds(5))) throw std::runtime_error("hub did not start: " + broker->Log());
    service = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", PeersDir() + "/hub-peer.py", "--port", std::to_string(plain), "--device", device});
    // hub-peer signals readiness by writing "ready" to its log.
    if (!service->WaitForLog("ready")) throw std::runtime_error("hub-peer did not start: " + service->Log());
}

bool Hub::Saw(const std::string& topic, const std::string& text, int qos) const {
    // Matches the exact JSON text hub-peer logs: topic "a/b", text "hi", qos 1 gives {"topic":
    // "a/b", "payload": "hi", "qos": 1}, so key order and spacing must agree.
    return service->WaitForLog(R"({"topic": ")" + topic + R"(", "payload": ")" + text + R"(", "qos": )" +
                               std::to_string(qos) + "}");
}

AzureRest::AzureRest(const std::string& deviceKey) {
    const std::string c = Certs();
    azurite.port = FreePort();
    azurite.process = std::make_unique<PeerProcess>(std::vector<std::string>{
        PeersDir() + "/node_modules/.bin/azurite-blob", "--blobHost", "127.0.0.1", "--blobPort",
        std::to_string(azurite.port), "--cert", c + "/server.pem", "--key", c + "/server.key", "--inMemoryPersistence",
        "--disableTelemetry", "--skipApiVersionCheck", "--silent"});
    // Azurite must be listening before azure-rest.py starts, since the script receives azurite's
    // https URL.
    if (!WaitForPort(azurite.port)) throw std::runtime_error("azurite did not start: " + azurite.process->Log());
    service = StartPythonPeer("azure-rest.py", {"--cert", c + "/server.pem", "--key-file", c + "/server.key", "--cafile",
                                                c + "/ca.pem", "--key", deviceKey, "--azurite",
                                                "https://127.0.0.1:" + std::to_string(azurite.port)});
}

}  // namespace vyn::test
