// Certificate stores for the provider-style TLS engine: folders of PEM and PFX files standing in for
// the "MY", "Root", "Trust" and "CA" stores of the current user and of the machine, a PFX import
// into memory, the look-ups a TLS client needs (SHA-1 thumbprint, a client-authentication chain
// for the issuers a server accepts) and the SSL policy check of a server's chain.
//
// Locations: current user = $VYN_CERTSTORE_USER_DIR, else $XDG_CONFIG_HOME/vyn-client-iot/certstores
// (XDG_CONFIG_HOME defaulting to ~/.config); local machine = $VYN_CERTSTORE_MACHINE_DIR, else
// /etc/vyn-client-iot/certstores. One sub-folder per store name.
//
// A store is a snapshot taken when it is opened; it holds no file or lock afterwards. Objects
// are thread-compatible; the free functions are thread-safe.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vynPlatform_Types.h"

namespace vyn {

// The platform's own names for the store and its location; the transport layer maps its own
// store-name and store-location enums onto these one to one (the platform cannot include it).
enum TvynCertStoreName { csnMY, csnRoot, csnTrust, csnCA };
enum TvynCertStoreLocation { cslCurrentUser, cslLocalMachine };

// "MY", "Root", "Trust" or "CA".
const char* CertStoreNameText(TvynCertStoreName name);
// The folder holding the location's stores (environment read on every call).
std::string CertStoreLocationFolder(TvynCertStoreLocation location);

// Shared owners of OpenSSL objects; copies share one reference.
using TvynX509 = std::shared_ptr<X509>;
using TvynPKey = std::shared_ptr<EVP_PKEY>;
// Takes over one reference of `owned` (null stays null).
TvynX509 AdoptX509(X509* owned);
TvynPKey AdoptPKey(EVP_PKEY* owned);
// Adds a reference to `borrowed`.
TvynX509 ShareX509(X509* borrowed);

using TvynThumbprint = std::array<std::uint8_t, 20>;
// 40 hexadecimal digits (either case) to 20 bytes; nullopt for any other length or a non-digit.
std::optional<TvynThumbprint> ThumbprintFromHex(std::string_view hex);
// 40 upper-case hexadecimal digits.
std::string ThumbprintHex(const TvynThumbprint& thumbprint);

// DER bytes of a certificate, of its subject and issuer names; one-line text of the subject.
TBytes CertificateDer(X509* cert);
TBytes SubjectNameDer(X509* cert);
TBytes IssuerNameDer(X509* cert);
std::string SubjectText(X509* cert);

// A certificate and, when one was found for it, its private key.
struct TvynCertificate {
    TvynX509 Cert;
    TvynPKey Key;        // null without a private key
    std::string Source;  // the file it came from (empty for one imported from bytes)

    bool HasKey() const { return Key != nullptr; }
    TvynThumbprint Thumbprint() const;  // SHA-1 of the DER encoding
};

// A client certificate with its key and the intermediates to send with it (leaf excluded,
// self-signed root left out).
struct TvynCertChain {
    TvynCertificate Leaf;
    std::vector<TvynX509> Intermediates;
};

class ECertStoreError : public std::runtime_error {
public:
    enum TReason {
        CannotOpen,   // no such store folder, or not a folder
        Unsafe,       // a folder others can write, or a private key others can read
        TooLarge,     // a file or a folder beyond the limits below
        BadData,      // not a certificate / PFX, wrong password, key not matching
        IOError,      // reading or writing failed
    };
    ECertStoreError(TReason reason, const std::string& message) : std::runtime_error(message), FReason(reason) {}
    TReason Reason() const { return FReason; }

private:
    TReason FReason;
};

class TvynCertStore {
public:
    static constexpr std::size_t kMaxFileBytes = 1024 * 1024;  // larger files are refused
    static constexpr std::size_t kMaxFiles = 1024;             // entries of one store folder
    static constexpr std::size_t kMaxCertificates = 4096;      // certificates of one store
    static constexpr std::size_t kMaxChainDepth = 10;          // certificates in a chain built here

    TvynCertStore() = default;  // an empty in-memory store

    // Opens an existing store of a location; never creates it.
    // @throws ECertStoreError: CannotOpen when the folder is missing; Unsafe when the store or the
    //   location folder is writable by group or others or owned by someone else, or a private
    //   key file is readable by group or others; TooLarge past the limits.
    static TvynCertStore Open(TvynCertStoreLocation location, TvynCertStoreName name);
    // The same for an explicit store folder (its parent is checked as the location folder).
    static TvynCertStore OpenFolder(const std::string& folder);

    // Imports PKCS#12 bytes into memory: the password as given, then (when empty) no password at
    // all. The certificate that has the private key comes first, the other certificates follow.
    // @throws ECertStoreError BadData (wrong password or not PKCS#12; the password never
    //   appears in the text), TooLarge beyond kMaxFileBytes.
    static TvynCertStore ImportPfx(std::span<const std::uint8_t> pfx, const std::string& password);

    // Imports PKCS#12 bytes into an existing store folder as <baseName>.pem (the certificate and
    // its chain) and <baseName>.key, both created with mode 0600; existing files are not replaced.
    // @throws ECertStoreError (CannotOpen, Unsafe, BadData, IOError).
    static void ImportPfxToFolder(std::span<const std::uint8_t> pfx, const std::string& password,
                                  const std::string& folder, const std::string& baseName);

    const std::vector<TvynCertificate>& Certificates() const { return FCerts; }
    // What was skipped while loading and why (a PFX with a password, an encrypted key, ...).
    const std::vector<std::string>& Notes() const { return FNotes; }
    const std::string& Folder() const { return FFolder; }

    // The certificate with this SHA-1 thumbprint, or nullopt.
    std::optional<TvynCertificate> FindByThumbprint(const TvynThumbprint& thumbprint) const;

    // The first certificate fit for client authentication (clientAuth extended key usage or none
    // at all, a private key, not expired) whose chain, built from this store and
    // `intermediates`, holds a certificate issued by one of `acceptedIssuers` (DER subject names;
    // empty: any issuer).
    std::optional<TvynCertChain> FindClientAuthChain(const std::vector<TBytes>& acceptedIssuers,
                                                     const std::vector<TvynX509>& intermediates = {}) const;

    void Add(TvynCertificate cert) { FCerts.push_back(std::move(cert)); }

private:
    std::vector<TvynCertificate> FCerts;
    std::vector<std::string> FNotes;
    std::string FFolder;
};

// The certificates of the "CA" stores of both locations that can be opened (others skipped),
// for building chains.
std::vector<TvynX509> LoadIntermediateCertificates();

// ---- server chain verification (the SSL policy for a server) -------------------------------

// Policy status codes, as the Windows chain policy reports them.
inline constexpr std::uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr std::uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr std::uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr std::uint32_t TRUST_E_FAIL = 0x800B010B;
inline constexpr std::uint32_t CERT_E_REVOKED = 0x800B010C;
inline constexpr std::uint32_t CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr std::uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr std::uint32_t TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr std::uint32_t TRUST_E_BASIC_CONSTRAINTS = 0x80096019;

// Where trusted roots and extra intermediates come from.
struct TvynTrustSources {
    bool UserStores = true;     // the current user's "Root" (trusted) and "CA" (intermediates)
    bool MachineStores = true;  // the same for the local machine
    bool SystemDefault = true;  // OpenSSL's default trust (X509_STORE_set_default_paths)
    std::vector<TvynX509> ExtraRoots, ExtraIntermediates;
};

struct TvynChainPolicyResult {
    std::uint32_t Status = 0;  // 0 or one of the codes above
    int VerifyError = 0;       // OpenSSL's X509_V_ERR_* (0 for a name mismatch)
    int Depth = -1;            // chain position of the failing certificate, -1 when none
    std::string Text;          // for logs: what failed
    std::vector<std::string> Notes;  // trust stores skipped (missing ones are not listed)
};

// Maps an X509_V_ERR_* code to a policy status:
//   OK                                                        -> 0
//   CERT_HAS_EXPIRED, CERT_NOT_YET_VALID                      -> CERT_E_EXPIRED
//   DEPTH_ZERO_SELF_SIGNED_CERT, SELF_SIGNED_CERT_IN_CHAIN,
//   CERT_UNTRUSTED, CERT_REJECTED                             -> CERT_E_UNTRUSTEDROOT
//   UNABLE_TO_GET_ISSUER_CERT(_LOCALLY), UNABLE_TO_VERIFY_LEAF_SIGNATURE,
//   CERT_CHAIN_TOO_LONG                                       -> CERT_E_CHAINING (chain incomplete)
//   CERT_SIGNATURE_FAILURE, UNABLE_TO_DECRYPT_CERT_SIGNATURE,
//   UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY                        -> TRUST_E_CERT_SIGNATURE
//   INVALID_PURPOSE                                           -> CERT_E_WRONG_USAGE
//   INVALID_CA, PATH_LENGTH_EXCEEDED                          -> TRUST_E_BASIC_CONSTRAINTS
//   HOSTNAME_MISMATCH, IP_ADDRESS_MISMATCH                    -> CERT_E_CN_NO_MATCH
//   CERT_REVOKED                                              -> CERT_E_REVOKED
//   anything else                                             -> TRUST_E_FAIL
std::uint32_t ChainPolicyStatusFromVerifyError(int x509Error);

// Verifies a server's chain as received (leaf first, then intermediates) for TLS server use,
// then checks `serverName` against the leaf (DNS name, or IP address for an IPv4/IPv6 literal,
// brackets allowed; empty: no name check). Chain errors are reported before a name mismatch.
// Stores that cannot be opened are skipped (unsafe ones are named in Notes).
TvynChainPolicyResult VerifyServerCertificateChain(const std::vector<TvynX509>& peerChain,
                                                   std::string_view serverName,
                                                   const TvynTrustSources& trust = {});

}  // namespace vyn
