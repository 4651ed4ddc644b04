// Starting real local peers for e2e tests: free loopback ports, processes stopped by PID,
// readiness probed by connecting, throwaway certificates made once per test binary.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vyn::test {

// A loopback TCP port nobody listens on right now.
int FreePort();
// True once something accepts connections on 127.0.0.1:port.
bool WaitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// A fresh directory under the system's temporary directory.
std::string TempDir(const std::string& tag);
// The certificate directory (ca.pem, server.pem/key, client.pem/key, client-enc.key with
// pass phrase "testpass", other-ca.pem), made on first use.
const std::string& Certs();
// The directory of the peer scripts and npm packages.
std::string PeersDir();

// A peer process; its output goes to a log file. Stopped (SIGTERM, then SIGKILL) on destruction.
class PeerProcess {
public:
    explicit PeerProcess(std::vector<std::string> argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::string Log() const;
    // Waits until the log holds `text`.
    bool WaitForLog(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `done` holds for the log.
    bool WaitForLog(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) const;
    // Waits until the log holds `text` at least `count` times.
    bool WaitForLogCount(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) const;

private:
    pid_t FPid = -1;
    std::string FLogFile;
};

// A TCP relay from a loopback port of its own to 127.0.0.1:target that can cut every link it
// carries at once, as a failing network path would: bytes on their way through are lost and
// both ends see the connection end. A link whose target refuses is closed at once.
class CutProxy {
public:
    explicit CutProxy(int target);
    ~CutProxy();
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    int Port() const { return FPort; }
    void Cut();
    int Links() const { return FLinks.load(); }

private:
    void Accept();
    void Relay(int client);

    int FTarget, FPort = 0, FListen = -1;
    std::atomic<int> FLinks{0};
    std::atomic<bool> FStopping{false};
    std::mutex FMutex;
    std::set<int> FOpen;  // sockets of the links being relayed
    std::vector<std::thread> FRelays;
    std::thread FAcceptor;
};

// A peer and the port it listens on.
struct Peer {
    int port = 0;
    std::unique_ptr<PeerProcess> process;
};
// Starts a Python script of the peers directory with "--port P" and `args`, on `port` (0: a
// free one), and waits until it listens.
Peer StartPythonPeer(const std::string& script, const std::vector<std::string>& args, int port = 0);

// tinyproxy (HTTP CONNECT), with Basic authentication proxyuser/proxypass when `auth`.
Peer StartTinyproxy(bool auth);
// microsocks (SOCKS 5); `auth` as its options, e.g. {"-u", "user", "-P", "pass"}.
Peer StartMicrosocks(std::vector<std::string> auth);

// A mosquitto broker with five listeners: plain TCP, TLS requiring a client certificate of the
// test CA, WebSocket and secure WebSocket (any path, subprotocol "mqtt"), and plain TCP that
// admits only user "device" with password "secret", to topics under vyn/allowed/.
// mosquitto's listeners: `auth` (plain) and `tlsAuth` (TLS, no client certificate) know one
// account, device/secret, and refuse any other login.
struct Broker {
    int plain = 0, tls = 0, ws = 0, wss = 0, auth = 0, tlsAuth = 0;
    std::unique_ptr<PeerProcess> process;
};
Broker StartMosquitto();

// An Azure IoT Hub stand-in on the hub's own ports: mosquitto on 127.0.0.1:8883 (TLS) and :443
// (secure WebSocket), a plain listener for the service side, and hub-peer.py (Eclipse Paho)
// playing that side for device `device`. Binding the fixed ports needs root.
struct Hub {
    int plain = 0;
    std::unique_ptr<PeerProcess> broker, service;
    Hub(bool requireCertificate, const std::string& device);
    // The service side saw the device send `text` on `topic` at `qos`.
    bool Saw(const std::string& topic, const std::string& text, int qos) const;
};

// The REST side of Azure: Azurite (npm) for blobs and azure-rest.py standing in for the hub's
// file endpoints and the provisioning service, checking SAS tokens made with `deviceKey`.
struct AzureRest {
    Peer azurite, service;
    explicit AzureRest(const std::string& deviceKey);
};

}  // namespace vyn::test
