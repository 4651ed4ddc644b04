/*
 * Drives a client TLS session over an abstract socket through the platform security-context
 * wrapper. The constructor acquires credentials, sends the first token, loops in Handshake until
 * SEC_E_OK, optionally verifies the server chain and queries the stream sizes. Any failure records
 * a text through SetStatus, and then Fail throws SChannelError carrying it. Received bytes that
 * are not yet consumed live at the front of the fixed FRecvBuffer, counted by FRecvCount;
 * KeepExtra compacts them after every Initialize or Decrypt. Read hands out plaintext from
 * FDataBuffer, while Write and Seal split plaintext by FSizes.MaximumMessage. Client certificates
 * come from a thumbprint, a PFX file or a search of the "MY" store, and ConfigureContextFromStores
 * applies the same sources to an OpenSSL context.
 */
#include "transport/vynSSL_SChannel.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace vyn {

namespace {

constexpr std::size_t kReceiveBufferSize = 65536;

// Any value without its own case, tlsUndefined included, maps to tlsvAny, which leaves the choice
// of version to the platform.
TvynTLSVersion PlatformVersion(TwsTLSVersions version) {
    switch (version) {
        case tls1_0: return tlsv1_0;
        case tls1_1: return tlsv1_1;
        case tls1_2: return tlsv1_2;
        case tls1_3: return tlsv1_3;
        default: return tlsvAny;
    }
}

// Any name without its own case, scsnMY included, maps to csnMY.
TvynCertStoreName PlatformStoreName(TvynSChannelCertStoreName name) {
    switch (name) {
        case scsnRoot: return csnRoot;
        case scsnTrust: return csnTrust;
        case scsnCA: return csnCA;
        default: return csnMY;
    }
}

// Any path other than the local machine maps to the current user.
TvynCertStoreLocation PlatformLocation(TvynSChannelCertStorePath path) {
    return path == scspStoreLocalMachine ? cslLocalMachine : cslCurrentUser;
}

// Empty segments are dropped. For example, "A::B:" gives {"A","B"}: start 0 yields "A"; start 2
// finds the colon at 2 and skips it; start 3 yields "B"; start 5 gets npos clamped to 5 and adds
// nothing; start 6 ends the loop. An empty text gives an empty vector.
std::vector<std::string> SplitColons(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Only a single exact protocol bit matches a case; any other value gives tlsUndefined.
TwsTLSVersions ProtocolOf(std::uint32_t bits) {
    switch (bits) {
        case SP_PROT_TLS1_0_CLIENT: return tls1_0;
        case SP_PROT_TLS1_1_CLIENT: return tls1_1;
        case SP_PROT_TLS1_2_CLIENT: return tls1_2;
        case SP_PROT_TLS1_3_CLIENT: return tls1_3;
        default: return tlsUndefined;
    }
}

}  // namespace

TvynSChannelSession::TvynSChannelSession(TvynSChannelSessionParams params) : FParams(std::move(params)) {
    if (FParams.Socket == nullptr) throw std::invalid_argument("A TLS session needs a socket.");
    FRecvBuffer.resize(kReceiveBufferSize);
    if (!AcquireCredentials(std::nullopt)) Fail();
    FAlpn = BuildAlpnBuffer(FParams.ALPNProtocols);
    // The first call has no input and produces the ClientHello token. Any status other than
    // CONTINUE_NEEDED means the handshake cannot proceed.
    TvynSecResult first = FContext.Initialize(FCredentials, FParams.Servername, FAlpn, {});
    if (first.Status != SEC_I_CONTINUE_NEEDED) {
        SetStatus(first.Status, "First call to InitializeSecurityContext returns " + SecStatusHex(first.Status));
        Fail();
    }
    // Handshake is told to receive first, since the server must answer the token just sent before
    // the context can take its next step.
    if (!SendAll(first.Output) || !Handshake(true)) Fail();
    if (FParams.Certificate.VerifyCertificate && !VerifyServer()) Fail();
    // The stream sizes are required later: MaximumMessage bounds the plaintext per record in Seal
    // and Write.
    if (const TvynSecStatus status = FContext.StreamSizes(FSizes); status != SEC_E_OK) {
        SetStatus(status, "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns " + SecStatusHex(status));
        Fail();
    }
}

void TvynSChannelSession::Fail() {
    throw SChannelError("SChannel initialization error: " + FLastStatusText, FLastCertStatus);
}

// It always returns false, so failing paths can write `return SetStatus(...)`.
bool TvynSChannelSession::SetStatus(TvynSecStatus status, const std::string& text) {
    FLastStatus = status;
    FLastStatusText = text;
    return false;
}

bool TvynSChannelSession::AcquireCredentials(std::optional<TvynCertChain> clientCertificate) {
    TvynCredentialParams params;
    params.Version = PlatformVersion(FParams.Version);
    params.Algorithms = SplitColons(FParams.CipherList);
    params.ClientCertificate = std::move(clientCertificate);
    TvynCredentialsPtr credentials;
    std::string detail;
    const TvynSecStatus status = TvynCredentials::Acquire(params, credentials, &detail);
    if (status != SEC_E_OK) {
        return SetStatus(status, "AcquireCredentialsHandle returns " + SecStatusHex(status) +
                                     (detail.empty() ? "" : " (" + detail + ")"));
    }
    // Credentials are replaced only on success, so a failed reacquisition during the handshake
    // leaves the earlier ones in place.
    FCredentials = std::move(credentials);
    return true;
}

bool TvynSChannelSession::SendAll(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const long sent = FParams.Socket->Send(bytes);
        if (sent <= 0) {
            // The raw socket result is kept so Write can return it. FLastStatus stays as it was;
            // only the text changes.
            FLastSendResult = sent;
            return SetStatus(FLastStatus, "send returns " + std::to_string(FParams.Socket->LastError()));
        }
        // A partial send advances past the bytes sent and loops for the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return true;
}

long TvynSChannelSession::Receive() {
    // A whole record always fits: one that does not is no record of ours to wait for.
    if (FRecvCount == FRecvBuffer.size()) {
        SetStatus(SEC_E_ILLEGAL_MESSAGE, "recv returns no room: a record larger than the receive buffer");
        return -1;
    }
    const long received = FParams.Socket->Recv(std::span(FRecvBuffer).subspan(FRecvCount));
    if (received > 0) {
        FRecvCount += static_cast<std::size_t>(received);
    } else if (received != TvynSChannelSocket::kWouldBlock) {
        SetStatus(FLastStatus, "recv returns " + SecStatusHex(static_cast<std::uint32_t>(FParams.Socket->LastError())));
    }
    return received;
}

bool TvynSChannelSession::WaitForServer() {
    if (FParams.Socket->WaitReadable(FParams.HandshakeTimeoutMs)) return true;
    return SetStatus(SEC_E_INTERNAL_ERROR, "recv returns no answer within " + std::to_string(FParams.HandshakeTimeoutMs) + " ms");
}

void TvynSChannelSession::KeepExtra(std::size_t extra) {
    // The leftover bytes are the tail of the buffer. For example, with FRecvCount 100 and extra
    // 30, bytes 70..99 move to 0..29 and the count becomes 30.
    if (extra > 0) std::memmove(FRecvBuffer.data(), FRecvBuffer.data() + FRecvCount - extra, extra);
    FRecvCount = extra;
}

// The token loop. Bytes left over from the last step are offered before receiving more, so a
// server flight that arrived whole is not waited for a second time.
bool TvynSChannelSession::Handshake(bool receiveFirst) {
    // Even when asked to receive first, bytes already buffered are processed before anything new
    // is read.
    bool receive = receiveFirst && FRecvCount == 0;
    while (true) {
        if (receive) {
            if (!WaitForServer()) return false;
            const long received = Receive();
            // The socket reported readable but Recv would block, so the loop waits again.
            if (received == TvynSChannelSocket::kWouldBlock) continue;
            if (received <= 0) return false;
        }
        const TvynSecResult result =
            FContext.Initialize(FCredentials, FParams.Servername, FAlpn, std::span(FRecvBuffer.data(), FRecvCount));
        // Any token the context produced is sent before the status is looked at, so alerts and the
        // next flight both go out.
        if (!result.Output.empty() && !SendAll(result.Output)) return false;
        // On an incomplete message the buffer is left untouched and more bytes are appended on the
        // next pass.
        if (result.Status == SEC_E_INCOMPLETE_MESSAGE) {
            receive = true;
            continue;
        }
        KeepExtra(result.Extra);
        switch (result.Status) {
            case SEC_E_OK: return true;
            // If bytes remain buffered, they are fed in at once without reading from the socket.
            case SEC_I_CONTINUE_NEEDED: receive = FRecvCount == 0; break;
            // The server asked for a certificate. The call is repeated with new credentials but no
            // new input, so the context continues from its own state.
            case SEC_I_INCOMPLETE_CREDENTIALS: {
                std::optional<TvynCertChain> certificate = ChooseClientCertificate();
                if (!certificate || !AcquireCredentials(std::move(certificate))) return false;
                receive = false;
                break;
            }
            default:
                return SetStatus(result.Status, "InitializeSecurityContext returns " + SecStatusHex(result.Status) +
                                                    (result.Detail.empty() ? "" : " (" + result.Detail + ")"));
        }
    }
}

std::optional<TvynCertChain> TvynSChannelSession::ChooseClientCertificate() {
    // A copy is taken, so what OnCredentials fills in is used for this request only and FParams
    // stays unchanged.
    TvynSChannelCertificate source = FParams.Certificate;
    if (source.CertHash.empty() && source.CertFile.empty() && FParams.OnCredentials) FParams.OnCredentials(source);
    std::string error;
    std::optional<TvynCertChain> chain = SChannelConfiguredCertificate(source, error);
    if (!error.empty()) SetStatus(SEC_E_NO_CREDENTIALS, error);
    // A configured source that fails ends the search with its error, without falling back to the
    // store search.
    if (chain || !error.empty()) return chain;
    try {
        const TvynCertStore store = TvynCertStore::Open(cslCurrentUser, csnMY);
        // Only a chain that one of the issuers accepted by the server stands behind can match.
        chain = store.FindClientAuthChain(FContext.IssuerList(), LoadIntermediateCertificates());
    } catch (const ECertStoreError&) {
        // no usable store: no chain
    }
    if (!chain) SetStatus(SEC_E_NO_CREDENTIALS, "CertFindChainInStore returns nil");
    return chain;
}

namespace {

// The store is opened before the hash is checked, so a store error is reported ahead of a bad
// hash.
std::optional<TvynCertChain> CertificateByHash(const TvynSChannelCertificate& source, std::string& error) {
    const TvynCertStoreName name = PlatformStoreName(source.CertStoreName);
    TvynCertStore store;
    try {
        store = TvynCertStore::Open(PlatformLocation(source.CertStorePath), name);
    } catch (const ECertStoreError& e) {
        error = std::string("Cannot Open Certificate Store. ") + e.what();
        return std::nullopt;
    }
    // 40 hex digits encode the 20-byte SHA-1 thumbprint.
    if (source.CertHash.size() != 40) {
        error = "Invalid Certificate Hash Length, must be 40.";
        return std::nullopt;
    }
    const std::optional<TvynThumbprint> thumbprint = ThumbprintFromHex(source.CertHash);
    if (!thumbprint) {
        error = "Error calling method CryptStringToBinary.";
        return std::nullopt;
    }
    std::optional<TvynCertificate> found = store.FindByThumbprint(*thumbprint);
    if (!found) {
        error = std::string("Certificate not found in Store ") + CertStoreNameText(name) + " with Hash " + source.CertHash;
        return std::nullopt;
    }
    return TvynCertChain{std::move(*found), {}};
}

std::optional<TvynCertChain> CertificateFromFile(const TvynSChannelCertificate& source, std::string& error) {
    try {
        std::ifstream file(source.CertFile, std::ios::binary);
        if (!file) throw ECertStoreError(ECertStoreError::IOError, "cannot read " + source.CertFile);
        // One byte past the limit tells ImportPfx that the file is too large.
        TBytes pfx(TvynCertStore::kMaxFileBytes + 1);
        file.read(reinterpret_cast<char*>(pfx.data()), static_cast<std::streamsize>(pfx.size()));
        // The buffer shrinks to the bytes actually read, so ImportPfx sees kMaxFileBytes + 1 only
        // when the file is larger.
        pfx.resize(static_cast<std::size_t>(file.gcount()));
        const TvynCertStore imported = TvynCertStore::ImportPfx(pfx, source.CertFilePassword);
        const std::vector<TvynCertificate>& certificates = imported.Certificates();
        // The first certificate must carry the private key; every later one becomes an
        // intermediate.
        if (certificates.empty() || !certificates.front().HasKey()) {
            throw ECertStoreError(ECertStoreError::BadData, "no certificate with a private key in " + source.CertFile);
        }
        TvynCertChain chain{certificates.front(), {}};
        for (std::size_t i = 1; i < certificates.size(); ++i) chain.Intermediates.push_back(certificates[i].Cert);
        return chain;
    } catch (const ECertStoreError& e) {
        error = std::string("Cannot import the certificate. ") + e.what();
        return std::nullopt;
    }
}

}  // namespace

std::optional<TvynCertChain> SChannelConfiguredCertificate(const TvynSChannelCertificate& source, std::string& error) {
    error.clear();
    // A thumbprint takes precedence when both it and a file are set.
    if (!source.CertHash.empty()) return CertificateByHash(source, error);
    if (!source.CertFile.empty()) return CertificateFromFile(source, error);
    return std::nullopt;
}

std::string ConfigureContextFromStores(void* sslCtx, const TvynSChannelCertificate& certificate) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
    for (const TvynCertStoreLocation location : {cslCurrentUser, cslLocalMachine}) {
        try {
            const TvynCertStore roots = TvynCertStore::Open(location, csnRoot);
            for (const TvynCertificate& root : roots.Certificates()) {
                X509_STORE_add_cert(trust, root.Cert.get());  // a duplicate is no error worth stopping for
            }
        } catch (const ECertStoreError&) {
            // a location without a usable "Root" store adds nothing
        }
    }
    std::string error;
    const std::optional<TvynCertChain> chain = SChannelConfiguredCertificate(certificate, error);
    // The roots have already been added even when the configured certificate then fails.
    if (!error.empty()) return error;
    if (!chain) return {};
    // The certificate is set before the key, because SSL_CTX_check_private_key compares the two;
    // the short-circuit stops at the first failure.
    if (SSL_CTX_use_certificate(ctx, chain->Leaf.Cert.get()) != 1 || !chain->Leaf.HasKey() ||
        SSL_CTX_use_PrivateKey(ctx, chain->Leaf.Key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return "the client certificate " + SubjectText(chain->Leaf.Cert.get()) + " has no matching private key";
    }
    for (const TvynX509& intermediate : chain->Intermediates) SSL_CTX_add1_chain_cert(ctx, intermediate.get());
    return {};
}

bool TvynSChannelSession::VerifyServer() {
    const std::vector<TvynX509> chain = FContext.RemoteCertificateChain();
    if (chain.empty()) {
        return SetStatus(SEC_E_CERT_UNKNOWN, "QueryCredentialsAttributes returns " + SecStatusHex(SEC_E_CERT_UNKNOWN));
    }
    const TvynChainPolicyResult result = VerifyServerCertificateChain(chain, FParams.Servername);
    // The status is stored before the success check, so the SChannelError thrown by Fail carries
    // it.
    FLastCertStatus = result.Status;
    if (result.Status == 0) return true;
    return SetStatus(FLastStatus, "CertVerifyCertificateChainPolicy.vStatus = " + SecStatusHex(result.Status) +
                                      (result.Text.empty() ? "" : " (" + result.Text + ")"));
}

// ---- records ------------------------------------------------------------------------------

long TvynSChannelSession::DecryptMore(int waitMs) {
    // Read calls this only once every decrypted byte has been handed out, so clearing discards
    // nothing.
    FDataBuffer.clear();
    FDataStart = FDataCount = 0;
    // The socket is waited on only when nothing is buffered; a negative waitMs counts as 0.
    if (FRecvCount == 0 && !FParams.Socket->WaitReadable(std::max(waitMs, 0))) return 0;
    // It receives first only when the buffer is empty or the last attempt lacked a whole record;
    // otherwise the buffered bytes are decrypted first.
    bool receive = FRecvCount == 0 || FRecvIncomplete;
    while (true) {
        if (receive) {
            const long received = Receive();
            // Nothing more yet: what is pending waits for the next read, nothing blocks.
            if (received == TvynSChannelSocket::kWouldBlock) return 0;
            if (received <= 0) return -1;
        }
        const TvynSecResult result = FContext.Decrypt(std::span(FRecvBuffer.data(), FRecvCount));
        // Tokens the context emits while decrypting collect in FOutput, which Read or the caller
        // sends.
        FOutput.insert(FOutput.end(), result.Output.begin(), result.Output.end());
        // The flag persists between calls, so Pending stays false and the next call receives
        // before decrypting.
        FRecvIncomplete = result.Status == SEC_E_INCOMPLETE_MESSAGE;
        if (FRecvIncomplete) {
            receive = true;
            continue;
        }
        KeepExtra(result.Extra);
        // The peer closed the session, so the read ends with -1.
        if (result.Status == SEC_I_CONTEXT_EXPIRED) {
            SetStatus(result.Status, "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
            return -1;
        }
        if (result.Status == SEC_E_DECRYPT_FAILURE) {
            SetStatus(result.Status, "DecryptMessage returns SEC_E_DECRYPT_FAILURE");
            return -1;
        }
        if (result.Status != SEC_E_OK) {
            SetStatus(result.Status, "DecryptMessage returns " + SecStatusHex(result.Status));
            return -1;
        }
        FDataBuffer.insert(FDataBuffer.end(), result.Data.begin(), result.Data.end());
        FDataCount = FDataBuffer.size();
        if (FDataCount > 0) return static_cast<long>(FDataCount);
        // A record without data (a session ticket): go on only with what is already here.
        receive = FRecvCount == 0;
        if (receive && !FParams.Socket->WaitReadable(0)) return 0;
    }
}

long TvynSChannelSession::Read(std::span<std::uint8_t> out, int waitMs) {
    if (FDataCount == 0) {
        const long decrypted = DecryptMore(waitMs);
        // Answers to post-handshake messages go out as they come, unless the caller sends them.
        if (!FParams.DeferOutput && !FOutput.empty() && !SendAll(TakeOutput())) return -1;
        if (decrypted <= 0) return decrypted;
    }
    // For example, with out.size() 10, FDataCount 25 and FDataStart 0, it copies 10 bytes, leaving
    // start at 10 and count at 15; later calls skip decryption until the count reaches 0.
    const std::size_t n = std::min(out.size(), FDataCount);
    std::memcpy(out.data(), FDataBuffer.data() + FDataStart, n);
    FDataStart += n;
    FDataCount -= n;
    return static_cast<long>(n);
}

bool TvynSChannelSession::Seal(std::span<const std::uint8_t> bytes, TBytes& records) {
    for (std::size_t taken = 0; taken < bytes.size();) {
        // For example, with a MaximumMessage of 16384, 40000 bytes become records of 16384, 16384
        // and 7232 plaintext bytes.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - taken, FSizes.MaximumMessage);
        const TvynSecResult result = FContext.Encrypt(bytes.subspan(taken, piece));
        if (result.Status != SEC_E_OK) {
            return SetStatus(result.Status, "EncryptMessage returns " + SecStatusHex(result.Status));
        }
        records.insert(records.end(), result.Output.begin(), result.Output.end());
        taken += piece;
    }
    return true;
}

long TvynSChannelSession::Write(std::span<const std::uint8_t> bytes) {
    // Record by record, so that a large write never holds all of its records at once.
    for (std::size_t taken = 0; taken < bytes.size();) {
        const std::size_t piece = std::min<std::size_t>(bytes.size() - taken, FSizes.MaximumMessage);
        // Any pending session output is placed ahead of the data record, so it reaches the peer
        // first.
        TBytes record = TakeOutput();
        if (!Seal(bytes.subspan(taken, piece), record)) return -1;
        // The socket's own result is returned here rather than -1.
        if (!SendAll(record)) return FLastSendResult;
        taken += piece;
    }
    return static_cast<long>(bytes.size());
}

std::string TvynSChannelSession::ApplicationProtocol() const { return FContext.ApplicationProtocol(); }

const TvynSChannelConnectionInfo& TvynSChannelSession::ConnectionInfo() {
    if (!FConnectionInfo) {
        TvynConnectionInfo info;
        FContext.ConnectionInfo(info);
        // ProtocolOf turns the protocol bits into a version; any combination it does not know
        // gives tlsUndefined.
        FConnectionInfo = std::make_unique<TvynSChannelConnectionInfo>(TvynSChannelConnectionInfo{
            ProtocolOf(info.Protocol), info.Cipher, info.CipherStrength, info.Hash, info.HashStrength, info.Exchange,
            info.ExchangeStrength});
    }
    return *FConnectionInfo;
}

}  // namespace vyn
