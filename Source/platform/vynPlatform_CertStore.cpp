/*
 * Loads certificate stores from folders of PEM, DER and PKCS#12 files, with keys paired to their
 * certificates. It also picks a client-authentication chain, writes imported PKCS#12 data into a
 * folder, and verifies a server's chain with OpenSSL. Opening a store first checks that the folder
 * and its parent are neither group- or world-writable nor owned by another user. It then reads the
 * files in sorted name order, capping the file count, file size and certificate count. Key-bearing
 * files must be owner-only. Server verification collects trusted roots from the system, extra
 * roots and the user and machine "Root" stores. Intermediates come from the "CA" stores, the
 * peer's chain and the caller, and the leaf's name is checked last.
 */
#include "platform/vynPlatform_CertStore.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vyn {

namespace {

// Deleters that let unique_ptr release OpenSSL objects on every exit path, including throws.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // references stay with the owners
};
struct P12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// A path as it may appear in a message: control bytes could forge log lines.
std::string Safe(std::string_view text) {
    // Keeps at most 512 bytes and turns each byte below 0x20, and DEL, into "?". A longer text is
    // marked with "...", so a name holding a newline still prints as one line.
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), 512));
    for (const char c : text.substr(0, 512)) {
        const auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    if (text.size() > 512) out += "...";
    return out;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// Only `s` is lower-cased, so `tail` must be given in lower case. "CERT.PEM" then matches ".pem".
bool EndsWith(std::string_view s, std::string_view tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])));
        if (a != tail[i]) return false;
    }
    return true;
}

// A folder whose files we trust must not be replaceable by anyone but us (or root).
void CheckFolder(const std::string& folder, bool mustExist) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // A missing folder is accepted only when mustExist is false. Every other stat failure
        // throws CannotOpen.
        if (!mustExist && errno == ENOENT) return;
        throw ECertStoreError(ECertStoreError::CannotOpen,
                              "Cannot open certificate store folder " + Safe(folder) + ": " + ErrnoText(errno));
    }
    if (!S_ISDIR(st.st_mode))
        throw ECertStoreError(ECertStoreError::CannotOpen,
                              "Cannot open certificate store folder " + Safe(folder) + ": not a folder");
    // Write permission for group or others lets someone else replace the trusted files, so the
    // folder is refused.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        throw ECertStoreError(ECertStoreError::Unsafe, "Certificate store folder " + Safe(folder) +
                                                           " is writable by group or others; refused");
    // The folder must belong to the effective user or to root.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw ECertStoreError(ECertStoreError::Unsafe,
                              "Certificate store folder " + Safe(folder) + " belongs to another user; refused");
}

// A file holding a private key: only its owner may read it.
void CheckKeyFile(const std::string& path, const struct stat& st) {
    // Any group or other permission bit, even execute, fails this check. 0600 and 0400 pass; 0640
    // and 0601 do not.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        throw ECertStoreError(ECertStoreError::Unsafe, "Private key file " + Safe(path) +
                                                           " can be read by group or others; it must be 0600 "
                                                           "or stricter");
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw ECertStoreError(ECertStoreError::Unsafe,
                              "Private key file " + Safe(path) + " belongs to another user; refused");
}

// The stat comes from the opened descriptor, so the key permission check looks at the very file
// that was read, not at a second lookup of the path.
struct FileBytes {
    std::string bytes;
    struct stat st {};
};

// Reads a regular file of at most kMaxFileBytes; nullopt when it does not exist.
std::optional<FileBytes> ReadFile(const std::string& path) {
    // O_NONBLOCK: a FIFO planted in the folder must not hang the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file is not an error. This is how a PEM file without a companion ".key" is
        // handled.
        if (errno == ENOENT) return std::nullopt;
        throw ECertStoreError(ECertStoreError::IOError, "Cannot read " + Safe(path) + ": " + ErrnoText(errno));
    }
    FileBytes f;
    // Closes the descriptor on every return and every throw below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Directories, FIFOs and devices are rejected after the open, on the descriptor itself.
    if (::fstat(fd, &f.st) != 0 || !S_ISREG(f.st.st_mode))
        throw ECertStoreError(ECertStoreError::IOError, "Cannot read " + Safe(path) + ": not a regular file");
    if (static_cast<std::uint64_t>(f.st.st_size) > TvynCertStore::kMaxFileBytes)
        throw ECertStoreError(ECertStoreError::TooLarge,
                              "File " + Safe(path) + " is larger than " +
                                  std::to_string(TvynCertStore::kMaxFileBytes) + " bytes; refused");
    // The buffer is one byte longer than the limit, so a file that grew since fstat shows up as a
    // read past the limit.
    f.bytes.resize(TvynCertStore::kMaxFileBytes + 1);
    std::size_t have = 0;
    // Reads until end of file or a full buffer. A read interrupted by a signal is retried.
    while (have < f.bytes.size()) {
        const ssize_t n = ::read(fd, f.bytes.data() + have, f.bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            throw ECertStoreError(ECertStoreError::IOError, "Cannot read " + Safe(path) + ": " + ErrnoText(errno));
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    if (have > TvynCertStore::kMaxFileBytes)  // grew after fstat
        throw ECertStoreError(ECertStoreError::TooLarge, "File " + Safe(path) + " is too large; refused");
    f.bytes.resize(have);
    return f;
}

// Key pass phrases are never asked for: without this OpenSSL would prompt on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

struct PemBlock {
    std::string label;
    // A view into the file's bytes, valid only while the FileBytes it was cut from lives.
    std::string_view text;  // BEGIN line to END line inclusive
};

// Splits PEM text into its blocks; text outside blocks is ignored.
std::vector<PemBlock> PemBlocks(std::string_view text, std::size_t limit) {
    std::vector<PemBlock> blocks;
    std::size_t pos = 0;
    constexpr std::string_view begin = "-----BEGIN ", dashes = "-----", end = "-----END ";
    // At most `limit` blocks are returned. The scan stops at the first BEGIN line without closing
    // dashes or without a matching END line.
    while (blocks.size() < limit) {
        const std::size_t b = text.find(begin, pos);
        if (b == std::string_view::npos) break;
        const std::size_t labelEnd = text.find(dashes, b + begin.size());
        if (labelEnd == std::string_view::npos) break;
        const std::string label(text.substr(b + begin.size(), labelEnd - b - begin.size()));
        // The END line must repeat the label exactly. "-----BEGIN CERTIFICATE-----" is closed only
        // by "-----END CERTIFICATE-----".
        const std::string endLine = std::string(end) + label + std::string(dashes);
        const std::size_t e = text.find(endLine, labelEnd);
        if (e == std::string_view::npos) break;
        blocks.push_back({label, text.substr(b, e + endLine.size() - b)});
        pos = e + endLine.size();
    }
    return blocks;
}

BioPtr MemBio(std::string_view bytes) {
    // A read-only BIO over the caller's bytes, which must outlive it. A null result is reported as
    // bad_alloc.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) throw std::bad_alloc();
    return bio;
}

// Compares the certificate's issuer with its own subject through X509_check_issued. Its signature
// is not verified here.
bool IsSelfSigned(X509* cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

bool SameCert(X509* a, X509* b) { return X509_cmp(a, b) == 0; }

// Attaches each key to the certificate it belongs to.
void PairKeys(std::vector<TvynCertificate>& certs, std::size_t from, const std::vector<TvynPKey>& keys) {
    // Only certificates from index `from` on that still lack a key are paired, and the first
    // matching key wins. One key may pair with several certificates.
    for (std::size_t i = from; i < certs.size(); ++i) {
        if (certs[i].Key) continue;
        for (const TvynPKey& key : keys) {
            if (X509_check_private_key(certs[i].Cert.get(), key.get()) == 1) {
                certs[i].Key = key;
                break;
            }
        }
    }
    // Each failed key match leaves OpenSSL errors queued; they are dropped so that later calls do
    // not see them.
    ERR_clear_error();
}

struct Pfx {
    TvynPKey key;
    TvynX509 cert;
    std::vector<TvynX509> others;
};

// Parses PKCS#12 with `password`, or (nullopt) with no password at all.
std::optional<Pfx> ParsePfx(std::span<const std::uint8_t> bytes, const char* password) {
    const BioPtr bio = MemBio({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
    if (!p12) return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    // A wrong password and unsupported algorithms both end here as nullopt, with the error queue
    // emptied.
    if (PKCS12_parse(p12.get(), password, &key, &cert, &ca) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    Pfx out;
    // The parsed key and certificate are taken over, and each CA entry is adopted one by one. Only
    // the stack itself is freed afterwards, so no certificate is freed twice.
    out.key = AdoptPKey(key);
    out.cert = AdoptX509(cert);
    const int n = ca ? sk_X509_num(ca) : 0;
    for (int i = 0; i < n; ++i) out.others.push_back(AdoptX509(sk_X509_value(ca, i)));
    sk_X509_free(ca);
    return out;
}

std::optional<Pfx> ParsePfxEitherWay(std::span<const std::uint8_t> bytes, const std::string& password) {
    if (auto p = ParsePfx(bytes, password.c_str())) return p;
    // PKCS#12 tells an empty password and an absent one apart; files exist with either.
    if (password.empty()) return ParsePfx(bytes, nullptr);
    return std::nullopt;
}

std::vector<TvynCertificate> PfxCertificates(Pfx pfx, const std::string& source) {
    std::vector<TvynCertificate> out;
    // The main certificate carries the PFX key. Extra certificates start without one, unless there
    // is a key but no main certificate; then the key is matched against them.
    if (pfx.cert) out.push_back({pfx.cert, pfx.key, source});
    for (TvynX509& c : pfx.others) out.push_back({std::move(c), nullptr, source});
    if (!pfx.cert && pfx.key && !out.empty()) PairKeys(out, 0, {pfx.key});
    // The certificate with the key first, as a PFX import hands it out.
    std::stable_partition(out.begin(), out.end(), [](const TvynCertificate& c) { return c.HasKey(); });
    return out;
}

class Loader {
public:
    // Reads one store folder. Certificates and notes are appended to the caller's vectors.
    explicit Loader(std::string folder) : FFolder(std::move(folder)) {}

    void Load(std::vector<TvynCertificate>& certs, std::vector<std::string>& notes) {
        std::vector<std::string> names = List();
        for (const std::string& name : names) {
            const std::string path = FFolder + "/" + name;
            // Only these extensions are loaded, compared case-insensitively. ".key" files are read
            // only as companions of a PEM file.
            if (EndsWith(name, ".pem") || EndsWith(name, ".crt") || EndsWith(name, ".cer")) {
                LoadPem(path, name, certs, notes);
            } else if (EndsWith(name, ".pfx") || EndsWith(name, ".p12")) {
                LoadPfx(path, certs, notes);
            }
            // Checked after each file. PemBlocks lets one file bring the count just past the
            // limit, and this throw catches it.
            if (certs.size() > TvynCertStore::kMaxCertificates)
                throw ECertStoreError(ECertStoreError::TooLarge,
                                      "Certificate store folder " + Safe(FFolder) + " holds more than " +
                                          std::to_string(TvynCertStore::kMaxCertificates) + " certificates");
        }
    }

private:
    std::vector<std::string> List() {
        DIR* dir = ::opendir(FFolder.c_str());
        if (!dir)
            throw ECertStoreError(ECertStoreError::CannotOpen,
                                  "Cannot open certificate store folder " + Safe(FFolder) + ": " + ErrnoText(errno));
        std::vector<std::string> names;
        bool tooMany = false;
        // Subfolders and other non-files are listed too. ReadFile refuses them later.
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (names.size() >= TvynCertStore::kMaxFiles) {
                tooMany = true;
                break;
            }
            names.push_back(name);
        }
        ::closedir(dir);
        if (tooMany)
            throw ECertStoreError(ECertStoreError::TooLarge, "Certificate store folder " + Safe(FFolder) +
                                                                 " holds more than " +
                                                                 std::to_string(TvynCertStore::kMaxFiles) + " files");
        std::sort(names.begin(), names.end());  // a stable order for "first match" look-ups
        return names;
    }

    // Keys of PEM text; encrypted ones are noted and skipped.
    static std::vector<TvynPKey> PemKeys(const std::vector<PemBlock>& blocks, const std::string& path,
                                         std::vector<std::string>& notes) {
        std::vector<TvynPKey> keys;
        for (const PemBlock& block : blocks) {
            // Matches "PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY" and the like. Any
            // "ENCRYPTED" in the block text also catches PEM headers that mark legacy encrypted
            // keys.
            if (block.label.find("PRIVATE KEY") == std::string::npos) continue;
            if (block.label == "ENCRYPTED PRIVATE KEY" || block.text.find("ENCRYPTED") != std::string_view::npos) {
                notes.push_back(Safe(path) + ": encrypted private key skipped (no pass phrase in a store)");
                continue;
            }
            const BioPtr bio = MemBio(block.text);
            // NoPassword makes an encrypted key fail instead of prompting on the terminal.
            if (EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, &NoPassword, nullptr)) {
                keys.push_back(AdoptPKey(key));
            } else {
                notes.push_back(Safe(path) + ": unreadable private key skipped");
            }
            ERR_clear_error();
        }
        return keys;
    }

    void LoadPem(const std::string& path, const std::string& name, std::vector<TvynCertificate>& certs,
                 std::vector<std::string>& notes) {
        const std::optional<FileBytes> file = ReadFile(path);
        if (!file) return;
        // Index of the first certificate from this file, so the pairing below touches only this
        // file's certificates.
        const std::size_t first = certs.size();
        // One block more than the store limit is enough for Load to notice an over-full store.
        const std::vector<PemBlock> blocks = PemBlocks(file->bytes, TvynCertStore::kMaxCertificates + 1);
        for (const PemBlock& block : blocks) {
            if (block.label != "CERTIFICATE" && block.label != "TRUSTED CERTIFICATE" &&
                block.label != "X509 CERTIFICATE")
                continue;
            const BioPtr bio = MemBio(block.text);
            // "TRUSTED CERTIFICATE" blocks carry OpenSSL trust settings and need the AUX reader.
            // Unreadable blocks are skipped silently.
            X509* cert = block.label == "TRUSTED CERTIFICATE" ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr)
                                                              : PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
            ERR_clear_error();
            if (cert) certs.push_back({AdoptX509(cert), nullptr, path});
        }
        // Binary DER is tried only when no PEM block at all was found. A PEM file whose blocks all
        // fail to parse ends with the note below.
        if (blocks.empty()) {  // a DER certificate (.cer / .crt as Windows exports them)
            const auto* p = reinterpret_cast<const unsigned char*>(file->bytes.data());
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(file->bytes.size())))
                certs.push_back({AdoptX509(cert), nullptr, path});
            ERR_clear_error();
        }
        // A file without certificates gets a note and returns before any key check, so its
        // permissions do not matter.
        if (certs.size() == first) {
            notes.push_back(Safe(path) + ": no certificate in it");
            return;
        }
        std::vector<TvynPKey> keys;
        const bool ownKey = std::any_of(blocks.begin(), blocks.end(), [](const PemBlock& b) {
            return b.label.find("PRIVATE KEY") != std::string::npos;
        });
        // A key inside the certificate file subjects that file to the owner-only rule. A throw
        // here aborts the whole store load.
        if (ownKey) {
            CheckKeyFile(path, file->st);
            keys = PemKeys(blocks, path, notes);
        }
        // The last four characters are the extension, so "client.pem" looks for "client.key" in
        // the same folder. Up to 16 blocks are read from it.
        const std::string keyPath = FFolder + "/" + name.substr(0, name.size() - 4) + ".key";
        if (const std::optional<FileBytes> keyFile = ReadFile(keyPath)) {
            CheckKeyFile(keyPath, keyFile->st);
            for (TvynPKey& k : PemKeys(PemBlocks(keyFile->bytes, 16), keyPath, notes)) keys.push_back(std::move(k));
        }
        PairKeys(certs, first, keys);
    }

    void LoadPfx(const std::string& path, std::vector<TvynCertificate>& certs, std::vector<std::string>& notes) {
        const std::optional<FileBytes> file = ReadFile(path);
        if (!file) return;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file->bytes.data()),
                                                  file->bytes.size());
        // Store files have no password source, so only PKCS#12 files with an empty or absent
        // password load.
        std::optional<Pfx> pfx = ParsePfxEitherWay(bytes, "");
        if (!pfx) {
            notes.push_back(Safe(path) + ": PKCS#12 file with a password (or unreadable) skipped");
            return;
        }
        // The owner-only rule applies only when the PKCS#12 file actually held a key.
        if (pfx->key) CheckKeyFile(path, file->st);
        for (TvynCertificate& c : PfxCertificates(std::move(*pfx), path)) certs.push_back(std::move(c));
    }

    std::string FFolder;
};

// Trailing slashes are dropped first. "/a/b/" gives "/a", "/a" gives "/", "/" stays "/", and "b"
// gives ".".
std::string ParentFolder(const std::string& folder) {
    std::string f = folder;
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    const std::size_t slash = f.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : f.substr(0, slash);
}

bool WriteNewFile(const std::string& path, std::string_view bytes) {
    // O_EXCL never overwrites an existing file, and O_NOFOLLOW refuses a planted symlink. fchmod
    // sets exactly 0600 whatever the umask left.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, so the loop cannot spin forever.
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    // On any failure the partial file is removed. A false return always means nothing new is left
    // at `path`.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The chain of `leaf` through `candidates`, leaf first; stops at a self-signed certificate,
// a missing issuer or kMaxChainDepth.
std::vector<X509*> BuildChain(X509* leaf, const std::vector<X509*>& candidates) {
    std::vector<X509*> chain{leaf};
    // Each round looks for an issuer of the last certificate. A candidate must not already be in
    // the chain, which stops loops. It must also pass the issuer check and verify the signature
    // with its public key. Candidates are tried in order, so store certificates win over the given
    // intermediates.
    while (chain.size() < TvynCertStore::kMaxChainDepth && !IsSelfSigned(chain.back())) {
        X509* current = chain.back();
        X509* issuer = nullptr;
        for (X509* c : candidates) {
            if (std::any_of(chain.begin(), chain.end(), [&](X509* in) { return SameCert(in, c); })) continue;
            EVP_PKEY* key = X509_get0_pubkey(c);
            if (X509_check_issued(c, current) == X509_V_OK && key && X509_verify(current, key) == 1) {
                issuer = c;
                break;
            }
        }
        ERR_clear_error();
        if (!issuer) break;
        chain.push_back(issuer);
    }
    return chain;
}

bool TimeValid(X509* cert) {
    // Both bounds are strict against the current time: notBefore must be past and notAfter still
    // ahead.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

}  // namespace

// ---- names and helpers ------------------------------------------------------------------------

const char* CertStoreNameText(TvynCertStoreName name) {
    switch (name) {
        case csnMY: return "MY";
        case csnRoot: return "Root";
        case csnTrust: return "Trust";
        case csnCA: return "CA";
    }
    // Reached only for a value outside the enum; such a value is treated as "MY".
    return "MY";
}

std::string CertStoreLocationFolder(TvynCertStoreLocation location) {
    // An empty environment variable counts as unset.
    const auto env = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v && *v ? v : "";
    };
    if (location == cslLocalMachine) {
        const std::string dir = env("VYN_CERTSTORE_MACHINE_DIR");
        return dir.empty() ? "/etc/vyn-client-iot/certstores" : dir;
    }
    // The user store folder comes from VYN_CERTSTORE_USER_DIR, else from XDG_CONFIG_HOME. Failing
    // that it is $HOME/.config, so HOME=/home/u gives "/home/u/.config/vyn-client-iot/certstores".
    if (std::string dir = env("VYN_CERTSTORE_USER_DIR"); !dir.empty()) return dir;
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty()) config = env("HOME") + "/.config";
    return config + "/vyn-client-iot/certstores";
}

// AdoptX509 and AdoptPKey take over the caller's reference. ShareX509 adds a reference first, so
// caller and result both hold one.
TvynX509 AdoptX509(X509* owned) { return TvynX509(owned, [](X509* x) { X509_free(x); }); }
TvynPKey AdoptPKey(EVP_PKEY* owned) { return TvynPKey(owned, [](EVP_PKEY* k) { EVP_PKEY_free(k); }); }
TvynX509 ShareX509(X509* borrowed) {
    if (!borrowed) return nullptr;
    X509_up_ref(borrowed);
    return AdoptX509(borrowed);
}

std::optional<TvynThumbprint> ThumbprintFromHex(std::string_view hex) {
    // Two hex digits per byte, high digit first, in either case. "0a" and "0A" both give 10; any
    // other length or character gives nullopt.
    if (hex.size() != 40) return std::nullopt;
    TvynThumbprint out{};
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::string ThumbprintHex(const TvynThumbprint& t) {
    // Upper case, two digits per byte, so ThumbprintFromHex reads the text back to the same value.
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : t) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

namespace {
template <class F>
TBytes Der(F encode) {
    // With *out null, the i2d function allocates the DER buffer itself. It is copied and freed
    // with OPENSSL_free, and a length of zero or less gives empty bytes.
    unsigned char* data = nullptr;
    const int n = encode(&data);
    if (n <= 0) return {};
    TBytes out(data, data + n);
    OPENSSL_free(data);
    return out;
}
}  // namespace

TBytes CertificateDer(X509* cert) {
    return Der([&](unsigned char** out) { return i2d_X509(cert, out); });
}
TBytes SubjectNameDer(X509* cert) {
    return Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_subject_name(cert), out); });
}
TBytes IssuerNameDer(X509* cert) {
    return Der([&](unsigned char** out) { return i2d_X509_NAME(X509_get_issuer_name(cert), out); });
}
std::string SubjectText(X509* cert) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) return {};
    // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so UTF-8 names stay
    // readable. Safe then masks control bytes and caps the length.
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    return Safe(BioText(bio.get()));
}

TvynThumbprint TvynCertificate::Thumbprint() const {
    TvynThumbprint out{};
    unsigned n = 0;
    // SHA-1 over the certificate's DER encoding. Without a certificate the value stays zeroed.
    if (Cert) X509_digest(Cert.get(), EVP_sha1(), out.data(), &n);
    return out;
}

// ---- stores -----------------------------------------------------------------------------------

TvynCertStore TvynCertStore::Open(TvynCertStoreLocation location, TvynCertStoreName name) {
    // The store folder is the location's folder plus the store's name, for example
    // ".../certstores/Root".
    return OpenFolder(CertStoreLocationFolder(location) + "/" + CertStoreNameText(name));
}

TvynCertStore TvynCertStore::OpenFolder(const std::string& folder) {
    // The parent is checked too. Whoever can write the parent could rename the store folder away
    // and put another in its place.
    CheckFolder(folder, true);
    CheckFolder(ParentFolder(folder), true);
    TvynCertStore store;
    store.FFolder = folder;
    Loader(folder).Load(store.FCerts, store.FNotes);
    return store;
}

TvynCertStore TvynCertStore::ImportPfx(std::span<const std::uint8_t> pfx, const std::string& password) {
    // Caps the in-memory input by the same size limit as files in a folder.
    if (pfx.size() > kMaxFileBytes)
        throw ECertStoreError(ECertStoreError::TooLarge, "PKCS#12 data larger than " +
                                                             std::to_string(kMaxFileBytes) + " bytes; refused");
    std::optional<Pfx> parsed = ParsePfxEitherWay(pfx, password);
    // At least one certificate is required, so the result's first entry always exists.
    if (!parsed || (!parsed->cert && parsed->others.empty()))
        throw ECertStoreError(ECertStoreError::BadData,
                              "Cannot import the PKCS#12 data: not PKCS#12, a wrong password or an unsupported "
                              "algorithm");
    TvynCertStore store;
    store.FCerts = PfxCertificates(std::move(*parsed), "");
    return store;
}

void TvynCertStore::ImportPfxToFolder(std::span<const std::uint8_t> pfx, const std::string& password,
                                      const std::string& folder, const std::string& baseName) {
    // The name must be a plain file name. A leading "." would hide the file, and a "/" would leave
    // the folder.
    if (baseName.empty() || baseName.size() > 128 || baseName.front() == '.' ||
        baseName.find('/') != std::string::npos || HasLineBreakOrNul(baseName))
        throw ECertStoreError(ECertStoreError::BadData, "Invalid certificate file name " + Safe(baseName));
    CheckFolder(folder, true);
    CheckFolder(ParentFolder(folder), true);
    const TvynCertStore imported = ImportPfx(pfx, password);
    const TvynCertificate& first = imported.FCerts.front();
    const BioPtr certs(BIO_new(BIO_s_mem()));
    // Secure-heap memory for the decoded private key.
    BioPtr key(BIO_new(BIO_s_secmem()));
    if (!certs || !key) throw std::bad_alloc();
    for (const TvynCertificate& c : imported.FCerts) PEM_write_bio_X509(certs.get(), c.Cert.get());
    // The key is written as unencrypted PEM, guarded only by the 0600 mode given at creation.
    if (first.Key && PEM_write_bio_PrivateKey(key.get(), first.Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw ECertStoreError(ECertStoreError::BadData, "Cannot encode the private key of the PKCS#12 data");
    const std::string certPath = folder + "/" + baseName + ".pem", keyPath = folder + "/" + baseName + ".key";
    // All certificates go to the ".pem" file in their import order, which puts the one with the
    // key first.
    if (!WriteNewFile(certPath, BioText(certs.get())))
        throw ECertStoreError(ECertStoreError::IOError,
                              "Cannot create " + Safe(certPath) + ": " + ErrnoText(errno) + " (existing files are kept)");
    if (first.Key) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(key.get(), &data);
        const bool ok = n > 0 && WriteNewFile(keyPath, std::string_view(data, static_cast<std::size_t>(n)));
        // errno is saved before unlink can overwrite it.
        const int e = errno;
        if (!ok) {
            ::unlink(certPath.c_str());
            throw ECertStoreError(ECertStoreError::IOError,
                                  "Cannot create " + Safe(keyPath) + ": " + ErrnoText(e) + " (existing files are kept)");
        }
    }
}

std::optional<TvynCertificate> TvynCertStore::FindByThumbprint(const TvynThumbprint& thumbprint) const {
    // The first match in folder order wins. A SHA-1 digest is computed for every certificate on
    // each call.
    for (const TvynCertificate& c : FCerts)
        if (c.Thumbprint() == thumbprint) return c;
    return std::nullopt;
}

std::optional<TvynCertChain> TvynCertStore::FindClientAuthChain(const std::vector<TBytes>& acceptedIssuers,
                                                                const std::vector<TvynX509>& intermediates) const {
    std::vector<X509*> candidates;
    // Store certificates come first, then the caller's intermediates, which is the order
    // BuildChain tries issuers in.
    for (const TvynCertificate& c : FCerts) candidates.push_back(c.Cert.get());
    for (const TvynX509& c : intermediates)
        if (c) candidates.push_back(c.get());
    for (const TvynCertificate& c : FCerts) {
        X509* leaf = c.Cert.get();
        // The SSL-client purpose: clientAuth in the extended key usage or none at all, and a key
        // usage (when present) that allows signing.
        if (!c.HasKey() || !TimeValid(leaf) || X509_check_purpose(leaf, X509_PURPOSE_SSL_CLIENT, 0) != 1) continue;
        const std::vector<X509*> chain = BuildChain(leaf, candidates);
        // An empty list accepts any chain. Otherwise some certificate in the chain must have an
        // issuer name whose DER equals one of the accepted names, as a TLS CertificateRequest
        // lists them.
        bool accepted = acceptedIssuers.empty();
        for (std::size_t i = 0; !accepted && i < chain.size(); ++i) {
            const TBytes issuer = IssuerNameDer(chain[i]);
            accepted = std::find(acceptedIssuers.begin(), acceptedIssuers.end(), issuer) != acceptedIssuers.end();
        }
        if (!accepted) continue;
        TvynCertChain out;
        out.Leaf = c;
        // Index 0 is the leaf itself, and self-signed roots are left out, so only true
        // intermediates are handed back.
        for (std::size_t i = 1; i < chain.size(); ++i)
            if (!IsSelfSigned(chain[i])) out.Intermediates.push_back(ShareX509(chain[i]));
        return out;
    }
    return std::nullopt;
}

std::vector<TvynX509> LoadIntermediateCertificates() {
    std::vector<TvynX509> out;
    // The user store is read before the machine store. Failures are swallowed per location, so one
    // bad store does not hide the other.
    for (const TvynCertStoreLocation location : {cslCurrentUser, cslLocalMachine}) {
        try {
            const TvynCertStore store = TvynCertStore::Open(location, csnCA);
            for (const TvynCertificate& c : store.Certificates()) out.push_back(c.Cert);
        } catch (const ECertStoreError&) {
            // A missing or unsafe "CA" store adds nothing; chains then end earlier.
        }
    }
    return out;
}

// ---- server chain verification ----------------------------------------------------------------

std::uint32_t ChainPolicyStatusFromVerifyError(int e) {
    // Maps an OpenSSL verification error to a status code. X509_V_OK maps to 0, and any error not
    // listed maps to TRUST_E_FAIL.
    switch (e) {
        case X509_V_OK: return 0;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED: return CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_CHAIN_TOO_LONG: return CERT_E_CHAINING;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return TRUST_E_CERT_SIGNATURE;
        case X509_V_ERR_INVALID_PURPOSE: return CERT_E_WRONG_USAGE;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED: return TRUST_E_BASIC_CONSTRAINTS;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH: return CERT_E_CN_NO_MATCH;
        case X509_V_ERR_CERT_REVOKED: return CERT_E_REVOKED;
        default: return TRUST_E_FAIL;
    }
}

TvynChainPolicyResult VerifyServerCertificateChain(const std::vector<TvynX509>& peerChain,
                                                   std::string_view serverName, const TvynTrustSources& trust) {
    TvynChainPolicyResult result;
    if (peerChain.empty() || !peerChain.front()) {
        result.Status = TRUST_E_FAIL;
        result.Text = "the server sent no certificate";
        return result;
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx) throw std::bad_alloc();
    // The untrusted stack only points at certificates. These references keep them alive until
    // verification ends.
    std::vector<TvynX509> keep;  // owners of what the untrusted stack points to
    if (trust.SystemDefault) X509_STORE_set_default_paths(store.get());
    ERR_clear_error();  // a system without a default bundle is not an error here
    for (const TvynX509& root : trust.ExtraRoots)
        if (root) X509_STORE_add_cert(store.get(), root.get());
    // From each enabled location, "Root" certificates become trust anchors and "CA" certificates
    // only help build the chain. A missing store is silent; any other store error is kept as a
    // note.
    for (const auto& [enabled, location] : {std::pair{trust.UserStores, cslCurrentUser},
                                            std::pair{trust.MachineStores, cslLocalMachine}}) {
        if (!enabled) continue;
        for (const TvynCertStoreName name : {csnRoot, csnCA}) {
            try {
                const TvynCertStore opened = TvynCertStore::Open(location, name);
                for (const TvynCertificate& c : opened.Certificates()) {
                    if (name == csnRoot) X509_STORE_add_cert(store.get(), c.Cert.get());
                    else keep.push_back(c.Cert);
                }
            } catch (const ECertStoreError& e) {
                if (e.Reason() != ECertStoreError::CannotOpen) result.Notes.push_back(e.what());
            }
        }
    }
    ERR_clear_error();  // a root present twice is reported as an error by X509_STORE_add_cert
    // The peer's certificates after the leaf are treated as untrusted intermediates, never as
    // roots.
    for (std::size_t i = 1; i < peerChain.size(); ++i) keep.push_back(peerChain[i]);
    for (const TvynX509& c : trust.ExtraIntermediates) keep.push_back(c);
    for (const TvynX509& c : keep)
        if (c) sk_X509_push(untrusted.get(), c.get());

    X509* leaf = peerChain.front().get();
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) throw std::bad_alloc();
    // "ssl_server": the leaf must be fit for TLS server use (extended key usage serverAuth when
    // the extension is there) and so must the CAs above it.
    if (const X509_VERIFY_PARAM* ssl = X509_VERIFY_PARAM_lookup("ssl_server"))
        X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(ctx.get()), ssl);
    const int ok = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (ok != 1) {
        result.VerifyError = X509_STORE_CTX_get_error(ctx.get());
        // A failure without an error code still gets a non-zero code, so Status can never read as
        // success.
        if (result.VerifyError == X509_V_OK) result.VerifyError = X509_V_ERR_UNSPECIFIED;
        result.Depth = X509_STORE_CTX_get_error_depth(ctx.get());
        result.Status = ChainPolicyStatusFromVerifyError(result.VerifyError);
        result.Text = std::string(X509_verify_cert_error_string(result.VerifyError)) + " at depth " +
                      std::to_string(result.Depth);
        return result;
    }
    // "[::1]" becomes "::1", and a trailing dot is dropped, so "host.example." is checked as
    // "host.example". An empty name skips the name check and the chain result stands.
    std::string name(serverName);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    if (name.empty()) return result;
    // Room for an IPv6 address. The parsed value is used only to decide between an address check
    // and a host name check.
    unsigned char address[16];
    const bool ip = ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
    // A name holding NUL never matches. NO_PARTIAL_WILDCARDS allows "*.example.com" but not
    // "w*.example.com".
    const bool match = name.find('\0') == std::string::npos &&
                       (ip ? X509_check_ip_asc(leaf, name.c_str(), 0) == 1
                           : X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                                             nullptr) == 1);
    ERR_clear_error();
    if (!match) {
        result.Status = CERT_E_CN_NO_MATCH;
        // A name mismatch is reported against the leaf, at depth 0.
        result.Depth = 0;
        result.Text = "the certificate is not valid for " + Safe(name);
    }
    return result;
}

}  // namespace vyn
