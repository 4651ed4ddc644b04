// Certificate store folders, PFX import and the SSL policy check of a server chain, with
// throwaway certificates from make-certs.sh and a few made here (expired, wrong usage, tampered).
#include "platform/vynPlatform_CertStore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "peers.h"
#include "read_text.h"

namespace vyn {
namespace {

using test::Certs;
using test::ReadText;

// Writes `content`, then sets the mode with chmod, which ignores the umask, so the file ends with
// exactly `mode`. The inner block closes the stream first, so the bytes are on disk before the
// mode changes. The trunc flag lets a later call replace a file. An ASSERT failure returns only
// from Put, so the calling test goes on.
void Put(const std::string& path, const std::string& content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A view of the string's bytes, not a copy. It stays valid only while `s` lives unchanged, which
// holds for the pfx strings passed straight into the ImportPfx calls.
std::span<const std::uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// mkdir's failure on an existing folder is ignored and the chmod runs anyway, so calling this
// again (as MakeMy does in loops) resets an existing folder to `mode`. Returning the path lets
// callers chain, as in MakeFolder(user + "/CA") + "/int.pem".
std::string MakeFolder(const std::string& path, mode_t mode = 0700) {
    ::mkdir(path.c_str(), 0700);
    ::chmod(path.c_str(), mode);
    return path;
}

// Reads only the first PEM certificate of the file. A file that cannot be opened gives null
// without calling OpenSSL.
TvynX509 LoadCert(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return AdoptX509(x);
}

// No pass phrase callback is given, so this is used only for the unencrypted CA keys ca.key and
// int-ca.key.
TvynPKey LoadKey(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return AdoptPKey(k);
}

// The SHA-1 fingerprint as the openssl tool prints it, colons removed.
std::string ToolThumbprint(const std::string& pem) {
    // The openssl tool serves as an independent reference, so FindsByThumbprintOnly does not check
    // the store's thumbprint code against itself.
    const std::string command = "openssl x509 -noout -fingerprint -sha1 -in " + pem;
    FILE* p = ::popen(command.c_str(), "r");
    char line[256] = {};
    // `read` is false when the tool cannot be started or prints nothing. The empty result then
    // fails the caller's 40-character assertion.
    const bool read = p && std::fgets(line, sizeof line, p);
    if (p) ::pclose(p);
    if (!read) return {};
    std::string hex;
    const std::string text = line;
    // Starting after '=' skips the label, and keeping only hex digits drops the colons and the
    // newline: "SHA1 Fingerprint=AB:CD:..." yields "ABCD...". With no '=', npos + 1 wraps to 0 and
    // the whole line is scanned.
    for (std::size_t i = text.find('=') + 1; i < text.size(); ++i)
        if (std::isxdigit(static_cast<unsigned char>(text[i]))) hex += text[i];
    return hex;
}

// A certificate signed by `issuer` (null: self-signed), valid from `fromDays` to `toDays`
// relative to now, with extensions given as (NID, value) in openssl's configuration syntax.
TvynX509 Issue(const TvynX509& issuer, const TvynPKey& issuerKey, const TvynPKey& key, const std::string& cn,
               long fromDays, long toDays, const std::vector<std::pair<int, std::string>>& extensions) {
    // One counter serves the whole test binary, so each certificate made here gets its own serial,
    // starting at 1001.
    static long serial = 1000;
    X509* x = X509_new();
    // The value 2 means X.509 v3, which the extensions added below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    // Both dates are offsets in seconds from now. fromDays -10 and toDays -1 give a certificate
    // that ran out a day ago; 1 and 10 give one not valid until tomorrow.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // This must follow the CN entry: a self-signed certificate takes its own, now complete,
    // subject as its issuer.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The extension context names the issuing certificate, or the new one itself when self-signed,
    // so extension values can refer to the issuer.
    X509V3_set_ctx(&v3, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
        // A value openssl cannot parse yields null and is skipped without error. X509_add_ext
        // keeps its own copy, so the extension is freed here either way, and freeing null does
        // nothing.
        X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (e) X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    }
    // Signs with the issuer's key, or with the subject's own key for a self-signed certificate.
    X509_sign(x, (issuerKey ? issuerKey : key).get(), EVP_sha256());
    return AdoptX509(x);
}

// EC P-256 keys are quick to make. One key is shared by several certificates within a test, since
// only the certificates' fields matter there.
TvynPKey NewKey() { return AdoptPKey(EVP_EC_gen("P-256")); }

// Each test gets fresh user and machine locations through the environment.
class CertStore : public ::testing::Test {
protected:
    // The user location is a real 0700 folder. The machine location points at "absent" below a
    // fresh temporary folder; that path does not exist, so every machine store fails to open in
    // these fixtures.
    void SetUp() override {
        c = Certs();
        user = MakeFolder(test::TempDir("store-user"));
        machine = test::TempDir("store-machine") + "/absent";
        ::setenv("VYN_CERTSTORE_USER_DIR", user.c_str(), 1);
        ::setenv("VYN_CERTSTORE_MACHINE_DIR", machine.c_str(), 1);
    }
    // The environment is process-wide, so the overrides are removed to keep them out of tests of
    // other fixtures.
    void TearDown() override {
        ::unsetenv("VYN_CERTSTORE_USER_DIR");
        ::unsetenv("VYN_CERTSTORE_MACHINE_DIR");
    }

    // The user's "MY" store with the test client certificate and its key.
    std::string MakeMy(mode_t keyMode = 0600) {
        // The certificate is world-readable, which is accepted; only the key's mode varies. Put
        // truncates, so repeated calls in a loop rewrite both files.
        const std::string my = MakeFolder(user + "/MY");
        Put(my + "/client.pem", ReadText(c + "/client.pem"), 0644);
        Put(my + "/client.key", ReadText(c + "/client.key"), keyMode);
        return my;
    }
    // Exports the client certificate, its key and the CA into one PKCS#12 file. An empty password
    // gives "pass:" with nothing after it. EXPECT rather than ASSERT lets the test go on, and
    // ReadText then returns whatever the file holds, possibly nothing.
    std::string MakePfx(const std::string& password) {
        const std::string out = test::TempDir("pfx") + "/client.pfx";
        const std::string command = "openssl pkcs12 -export -in " + c + "/client.pem -inkey " + c +
                                    "/client.key -certfile " + c + "/ca.pem -passout pass:" + password + " -out " +
                                    out + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return ReadText(out);
    }

    std::string c, user, machine;
};

// Checks the precedence for the user location: the VYN_CERTSTORE_* variables first, then
// XDG_CONFIG_HOME, then HOME/.config. The machine location falls back to a fixed folder under
// /etc.
TEST_F(CertStore, LocationFolderFollowsTheEnvironment) {
    EXPECT_EQ(CertStoreLocationFolder(cslCurrentUser), user);
    EXPECT_EQ(CertStoreLocationFolder(cslLocalMachine), machine);
    ::unsetenv("VYN_CERTSTORE_USER_DIR");
    ::unsetenv("VYN_CERTSTORE_MACHINE_DIR");
    // XDG_CONFIG_HOME is saved so it can be restored at the end. It is set again only if it was
    // set before.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = xdg ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(CertStoreLocationFolder(cslCurrentUser), "/cfg/vyn-client-iot/certstores");
    ::unsetenv("XDG_CONFIG_HOME");
    // An unset HOME makes the expected path start at "/.config".
    EXPECT_EQ(CertStoreLocationFolder(cslCurrentUser),
              std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.config/vyn-client-iot/certstores");
    EXPECT_EQ(CertStoreLocationFolder(cslLocalMachine), "/etc/vyn-client-iot/certstores");
    if (xdg) ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    // Each store name has fixed folder text, the same text used for folders such as user + "/MY".
    for (const auto& [name, text] :
         {std::pair{csnMY, "MY"}, std::pair{csnRoot, "Root"}, std::pair{csnTrust, "Trust"}, std::pair{csnCA, "CA"}})
        EXPECT_STREQ(CertStoreNameText(name), text);
}

// Expects one certificate, with its key paired from client.key beside it. Source names the
// certificate file, not the key file.
TEST_F(CertStore, OpensTheUsersStoreWithCertificateAndKey) {
    MakeMy();
    const TvynCertStore store = TvynCertStore::Open(cslCurrentUser, csnMY);
    ASSERT_EQ(store.Certificates().size(), 1u);
    const TvynCertificate& cert = store.Certificates().front();
    EXPECT_TRUE(cert.HasKey());
    EXPECT_NE(SubjectText(cert.Cert.get()).find("test-client"), std::string::npos);
    EXPECT_EQ(cert.Source, user + "/MY/client.pem");
}

// The user location has no Trust folder and the machine location does not exist. All three
// combinations therefore fail with CannotOpen, even though the user's MY exists.
TEST_F(CertStore, MissingStoreOrLocationCannotBeOpened) {
    MakeMy();
    for (const auto& [location, name] : {std::pair{cslCurrentUser, csnTrust}, std::pair{cslLocalMachine, csnMY},
                                         std::pair{cslLocalMachine, csnRoot}}) {
        try {
            TvynCertStore::Open(location, name);
            ADD_FAILURE() << CertStoreNameText(name) << " opened";
        } catch (const ECertStoreError& e) {
            EXPECT_EQ(e.Reason(), ECertStoreError::CannotOpen) << e.what();
        }
    }
    EXPECT_TRUE(std::filesystem::exists(user + "/MY"));
    EXPECT_FALSE(std::filesystem::exists(user + "/Trust")) << "opening must never create a store";
}

// `storeNamed` says which folder the error text must name: the MY folder when its own mode is at
// fault, the location folder otherwise. The modes cover write access for everyone, for the group,
// and for others alone.
TEST_F(CertStore, FoldersOthersCanWriteAreRefused) {
    struct Case {
        mode_t store, location;
        bool storeNamed;
    };
    for (const Case& k : {Case{0777, 0700, true}, Case{0770, 0700, true}, Case{0702, 0700, true},
                          Case{0700, 0777, false}, Case{0700, 0720, false}}) {
        // MakeMy resets MY to 0700 and rewrites its files, so each case starts from the same state
        // before its own modes are applied.
        const std::string my = MakeMy();
        ::chmod(my.c_str(), k.store);
        ::chmod(user.c_str(), k.location);
        try {
            TvynCertStore::Open(cslCurrentUser, csnMY);
            ADD_FAILURE() << std::oct << k.store << " / " << k.location << " accepted";
        } catch (const ECertStoreError& e) {
            EXPECT_EQ(e.Reason(), ECertStoreError::Unsafe);
            const std::string named = k.storeNamed ? my : user;
            EXPECT_NE(std::string(e.what()).find("folder " + named + " is writable"), std::string::npos) << e.what();
        }
        ::chmod(my.c_str(), 0700);
        ::chmod(user.c_str(), 0700);
    }
}

TEST_F(CertStore, PrivateKeysOthersCanReadAreRefused) {
    // Each mode grants read access to the group, to others, or to both; 0660 also grants group
    // write.
    for (const mode_t mode : {0644, 0640, 0604, 0660}) {
        const std::string my = MakeMy(mode);
        try {
            TvynCertStore::Open(cslCurrentUser, csnMY);
            ADD_FAILURE() << std::oct << mode << " accepted";
        } catch (const ECertStoreError& e) {
            EXPECT_EQ(e.Reason(), ECertStoreError::Unsafe);
            EXPECT_NE(std::string(e.what()).find(my + "/client.key"), std::string::npos) << e.what();
            // The message names the key file but must not quote its PEM content.
            EXPECT_EQ(std::string(e.what()).find("BEGIN"), std::string::npos) << "no key material in the text";
        }
    }
    // A key inside the certificate's own file is held to the same rule; 0400 is fine.
    const std::string my = MakeMy(0400);
    // 0400, read for the owner only, passes.
    EXPECT_TRUE(TvynCertStore::Open(cslCurrentUser, csnMY).Certificates().front().HasKey());
    ::unlink((my + "/client.key").c_str());
    // With client.key removed and the key appended to the world-readable certificate file, the
    // whole store is refused. After chmod 0600 the same file loads with its key.
    Put(my + "/client.pem", ReadText(c + "/client.pem") + ReadText(c + "/client.key"), 0644);
    EXPECT_THROW(TvynCertStore::Open(cslCurrentUser, csnMY), ECertStoreError);
    ::chmod((my + "/client.pem").c_str(), 0600);
    EXPECT_TRUE(TvynCertStore::Open(cslCurrentUser, csnMY).Certificates().front().HasKey());
}

TEST_F(CertStore, LoadsBundlesDerAndPairsKeysSkippingWhatItCannotUse) {
    const std::string my = MakeFolder(user + "/MY");
    // Text between PEM blocks is tolerated, and the file yields both CA certificates in file
    // order.
    Put(my + "/bundle.pem", ReadText(c + "/ca.pem") + "junk between\n" + ReadText(c + "/int-ca.pem"), 0644);
    // The key comes before the certificate in one file, at 0600 since the file holds a key.
    Put(my + "/combined.pem", ReadText(c + "/client.key") + ReadText(c + "/client.pem"), 0600);
    // The certificate of locked.pem gets no key. Its only candidate, locked.key, is encrypted and
    // is skipped with a note rather than prompting for a pass phrase.
    Put(my + "/locked.pem", ReadText(c + "/other-ca.pem"), 0644);
    Put(my + "/locked.key", ReadText(c + "/client-enc.key"), 0600);  // encrypted: never prompted for
    Put(my + "/empty.crt", "not a certificate", 0644);
    // notes.txt holds a valid certificate but is ignored for its file name, so "CN = localhost" in
    // the result comes from server.cer alone.
    Put(my + "/notes.txt", ReadText(c + "/server.pem"), 0644);  // not a certificate file name
    const std::string der = test::TempDir("der") + "/server.der";
    // server.cer is DER, not PEM, converted by the openssl tool.
    ASSERT_EQ(std::system(("openssl x509 -in " + c + "/server.pem -outform DER -out " + der).c_str()), 0);
    Put(my + "/server.cer", ReadText(der), 0644);

    const TvynCertStore store = TvynCertStore::OpenFolder(my);
    std::vector<std::string> subjects;
    for (const TvynCertificate& cert : store.Certificates())
        subjects.push_back(SubjectText(cert.Cert.get()) + (cert.HasKey() ? " +key" : ""));
    // The expected order follows the sorted file names (bundle, combined, locked, server), with
    // the certificates of one file in their order within it.
    const std::vector<std::string> expected = {"CN = vyn test CA", "CN = vyn test intermediate CA",
                                               "CN = test-client +key", "CN = vyn other CA", "CN = localhost"};
    EXPECT_EQ(subjects, expected);
    const std::string notes = ::testing::PrintToString(store.Notes());
    EXPECT_NE(notes.find("locked.key: encrypted private key skipped"), std::string::npos) << notes;
    EXPECT_NE(notes.find("empty.crt: no certificate"), std::string::npos) << notes;
}

TEST_F(CertStore, FilesAndFoldersBeyondTheLimitsAreRefused) {
    const std::string my = MakeFolder(user + "/MY");
    // Each limit is exceeded by exactly one: here a file of kMaxFileBytes + 1 bytes, below
    // kMaxFiles + 1 files.
    Put(my + "/huge.pem", std::string(TvynCertStore::kMaxFileBytes + 1, 'A'), 0644);
    try {
        TvynCertStore::OpenFolder(my);
        ADD_FAILURE() << "a file above the size limit was read";
    } catch (const ECertStoreError& e) {
        EXPECT_EQ(e.Reason(), ECertStoreError::TooLarge) << e.what();
    }
    ::unlink((my + "/huge.pem").c_str());
    // The oversized file is removed first, so this second refusal comes from the count alone. The
    // loop runs from 0 to kMaxFiles inclusive, one file more than allowed, and the files count
    // even though their names are not certificate file names.
    for (std::size_t i = 0; i <= TvynCertStore::kMaxFiles; ++i) Put(my + "/f" + std::to_string(i), "", 0644);
    try {
        TvynCertStore::OpenFolder(my);
        ADD_FAILURE() << "a folder above the count limit was read";
    } catch (const ECertStoreError& e) {
        EXPECT_EQ(e.Reason(), ECertStoreError::TooLarge) << e.what();
    }
}

TEST_F(CertStore, FindsByThumbprintOnly) {
    MakeMy();
    const TvynCertStore store = TvynCertStore::Open(cslCurrentUser, csnMY);
    const std::string hex = ToolThumbprint(c + "/client.pem");
    ASSERT_EQ(hex.size(), 40u);
    // The same thumbprint is tried as the tool prints it and as a lower-case copy made by the
    // lambda. Both parse, and ThumbprintHex gives back exactly the tool's form in both cases.
    for (const std::string& form : {hex, [&] {
                                        std::string lower = hex;
                                        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
                                        return lower;
                                    }()}) {
        const auto thumb = ThumbprintFromHex(form);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(ThumbprintHex(*thumb), hex);
        const auto found = store.FindByThumbprint(*thumb);
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->HasKey());
    }
    TvynThumbprint wrong = *ThumbprintFromHex(hex);
    // Flipping the lowest bit of byte 19, the last of SHA-1's 20 bytes, gives a thumbprint one bit
    // away from the real one, which must not match.
    wrong[19] ^= 1;
    EXPECT_FALSE(store.FindByThumbprint(wrong));
    // Refused forms: 39 and 41 digits, a non-hex 'G' in place of the last digit, 40 spaces, and
    // the empty string.
    for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(0, 39) + "G", std::string(40, ' '),
                                   std::string()})
        EXPECT_FALSE(ThumbprintFromHex(bad)) << bad;
}

TEST_F(CertStore, ImportsPfxWithAndWithoutPassword) {
    // Each case holds the password the PFX was made with, the one given to import, and whether
    // import must succeed. The failing cases cover a wrong password, an empty one for a protected
    // file, and one for an unprotected file.
    struct Case {
        std::string made, given;
        bool ok;
    };
    for (const Case& k : {Case{"s3cret", "s3cret", true}, Case{"", "", true}, Case{"s3cret", "wrong-pw", false},
                          Case{"s3cret", "", false}, Case{"", "x", false}}) {
        const std::string pfx = MakePfx(k.made);
        try {
            const TvynCertStore store = TvynCertStore::ImportPfx(Bytes(pfx), k.given);
            // An unexpected success ends the test at once instead of checking the store's
            // contents.
            ASSERT_TRUE(k.ok) << "'" << k.given << "' opened a PFX made with '" << k.made << "'";
            // Expects two certificates: the client with its key first, then the CA from -certfile
            // without one.
            ASSERT_EQ(store.Certificates().size(), 2u);
            EXPECT_TRUE(store.Certificates()[0].HasKey());
            EXPECT_NE(SubjectText(store.Certificates()[0].Cert.get()).find("test-client"), std::string::npos);
            EXPECT_FALSE(store.Certificates()[1].HasKey());
        } catch (const ECertStoreError& e) {
            EXPECT_FALSE(k.ok) << e.what();
            EXPECT_EQ(e.Reason(), ECertStoreError::BadData);
            // A rejected password must not appear in the error text.
            if (!k.given.empty()) {
                EXPECT_EQ(std::string(e.what()).find(k.given), std::string::npos) << "password in the text";
            }
        }
    }
    const std::string pfx = MakePfx("s3cret");
    // Half a PFX, plain text and no bytes at all are all refused.
    for (const std::string& bad : {pfx.substr(0, pfx.size() / 2), std::string("garbage"), std::string()})
        EXPECT_THROW(TvynCertStore::ImportPfx(Bytes(bad), "s3cret"), ECertStoreError);
}

TEST_F(CertStore, PfxFilesInAStore) {
    const std::string my = MakeFolder(user + "/MY");
    // An unprotected PFX in a store loads like other files. A protected one is skipped with a note
    // naming it, since opening a folder supplies no password.
    Put(my + "/open.pfx", MakePfx(""), 0600);
    Put(my + "/locked.p12", MakePfx("s3cret"), 0600);
    const TvynCertStore store = TvynCertStore::OpenFolder(my);
    ASSERT_EQ(store.Certificates().size(), 2u);  // client with key, then the CA from open.pfx
    EXPECT_TRUE(store.Certificates()[0].HasKey());
    EXPECT_NE(::testing::PrintToString(store.Notes()).find("locked.p12"), std::string::npos);
    ::chmod((my + "/open.pfx").c_str(), 0644);
    // A PFX holds a private key, so at 0644 it is refused like a readable key file.
    EXPECT_THROW(TvynCertStore::OpenFolder(my), ECertStoreError);
}

TEST_F(CertStore, ImportsPfxIntoAFolderWithPrivateModes) {
    const std::string my = MakeFolder(user + "/MY");
    const std::string pfx = MakePfx("s3cret");
    // Writes device.pem and device.key, and both must end at mode 0600.
    TvynCertStore::ImportPfxToFolder(Bytes(pfx), "s3cret", my, "device");
    for (const std::string name : {"/device.pem", "/device.key"}) {
        struct stat st {};
        ASSERT_EQ(::stat((my + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The written pair opens through the normal store path, with its key.
    const TvynCertStore store = TvynCertStore::Open(cslCurrentUser, csnMY);
    ASSERT_FALSE(store.Certificates().empty());
    EXPECT_TRUE(store.Certificates()[0].HasKey());
    const std::string before = ReadText(my + "/device.pem");
    // A second import under the same name is refused and leaves the earlier file unchanged byte
    // for byte.
    EXPECT_THROW(TvynCertStore::ImportPfxToFolder(Bytes(pfx), "s3cret", my, "device"), ECertStoreError);
    EXPECT_EQ(ReadText(my + "/device.pem"), before) << "an existing file must stay";
    // Names that would leave the folder, hide the file, be empty or make a subfolder are refused.
    for (const std::string bad : {"../escape", ".hidden", "", "a/b"})
        EXPECT_THROW(TvynCertStore::ImportPfxToFolder(Bytes(pfx), "s3cret", my, bad), ECertStoreError) << bad;
    // A wrong password fails before any file is written.
    EXPECT_THROW(TvynCertStore::ImportPfxToFolder(Bytes(pfx), "wrong", my, "other"), ECertStoreError);
    EXPECT_FALSE(std::filesystem::exists(my + "/other.pem"));
}

TEST_F(CertStore, FindsAClientAuthenticationChainForTheAcceptedIssuers) {
    const TvynX509 ca = LoadCert(c + "/ca.pem"), inter = LoadCert(c + "/int-ca.pem"),
                   other = LoadCert(c + "/other-ca.pem");
    const TvynPKey interKey = LoadKey(c + "/int-ca.key");
    // A client certificate under the intermediate, and certificates that must never be picked:
    // one for servers only, one expired, one without its key.
    const TvynPKey key = NewKey();
    // All three certificates share one key and issuer, so only usage and dates tell them apart.
    // deep-client is valid from yesterday to two days ahead and carries clientAuth.
    const TvynX509 deep = Issue(inter, interKey, key, "deep-client", -1, 2, {{NID_ext_key_usage, "clientAuth"}});
    const TvynX509 serverOnly =
        Issue(inter, interKey, key, "server-only", -1, 2, {{NID_ext_key_usage, "serverAuth"}});
    const TvynX509 expired = Issue(inter, interKey, key, "expired", -5, -1, {});
    // The usable certificate is added last, so the search cannot succeed by taking the first
    // entry. The client.pem entry has a null key.
    TvynCertStore my;
    my.Add({serverOnly, key, ""});
    my.Add({expired, key, ""});
    my.Add({LoadCert(c + "/client.pem"), nullptr, ""});
    my.Add({deep, key, ""});

    // Accepted issuers are given as DER subject names. With the intermediate supplied, the chain
    // reaches the accepted root, and the intermediate is returned to be sent along.
    const auto found = my.FindClientAuthChain({SubjectNameDer(ca.get())}, {inter});
    ASSERT_TRUE(found);
    EXPECT_EQ(SubjectText(found->Leaf.Cert.get()), "CN = deep-client");
    ASSERT_EQ(found->Intermediates.size(), 1u);
    EXPECT_EQ(X509_cmp(found->Intermediates[0].get(), inter.get()), 0);
    EXPECT_TRUE(my.FindClientAuthChain({SubjectNameDer(inter.get())}, {}));  // its direct issuer
    EXPECT_FALSE(my.FindClientAuthChain({SubjectNameDer(ca.get())}, {}))
        << "without the intermediate the chain cannot reach the accepted root";
    // The other CA is no ancestor of any candidate, so nothing is found.
    EXPECT_FALSE(my.FindClientAuthChain({SubjectNameDer(other.get())}, {inter}));
    EXPECT_TRUE(my.FindClientAuthChain({}, {}));  // any issuer

    // Through the stores: "MY" with the client of make-certs.sh, "CA" with the intermediate.
    MakeMy();
    // The user's CA store holds the intermediate, which LoadIntermediateCertificates provides to
    // the search.
    Put(MakeFolder(user + "/CA") + "/int.pem", ReadText(c + "/int-ca.pem"), 0644);
    // The client certificate of make-certs.sh is issued by the root directly. It therefore matches
    // the second accepted name and needs no intermediate, although one was offered.
    const auto chain = TvynCertStore::Open(cslCurrentUser, csnMY)
                           .FindClientAuthChain({SubjectNameDer(other.get()), SubjectNameDer(ca.get())},
                                                LoadIntermediateCertificates());
    ASSERT_TRUE(chain);
    EXPECT_EQ(SubjectText(chain->Leaf.Cert.get()), "CN = test-client");
    EXPECT_TRUE(chain->Intermediates.empty()) << "issued by the root itself";
}

// ---- server chain verification --------------------------------------------------------------

class ServerChain : public CertStore {
protected:
    // Only the test CA is trusted, given as an extra root; inter and server are loaded for the
    // chains each test sends.
    void SetUp() override {
        CertStore::SetUp();
        ca = LoadCert(c + "/ca.pem");
        caKey = LoadKey(c + "/ca.key");
        inter = LoadCert(c + "/int-ca.pem");
        server = LoadCert(c + "/server.pem");
        trust.SystemDefault = false;  // the outcome must not depend on the machine
        trust.ExtraRoots = {ca};
    }
    TvynX509 ca, inter, server;
    TvynPKey caKey;
    TvynTrustSources trust;
};

// Each certificate below differs from a good server certificate in one respect: dates, usage,
// names, issuer or signature.
TEST_F(ServerChain, PolicyStatuses) {
    const TvynPKey key = NewKey();
    const std::vector<std::pair<int, std::string>> good = {{NID_ext_key_usage, "serverAuth"},
                                                           {NID_subject_alt_name, "DNS:localhost"}};
    const TvynX509 expired = Issue(ca, caKey, key, "localhost", -10, -1, good);
    const TvynX509 notYet = Issue(ca, caKey, key, "localhost", 1, 10, good);
    const TvynX509 clientOnly =
        Issue(ca, caKey, key, "localhost", -1, 2, {{NID_ext_key_usage, "clientAuth"}, {NID_subject_alt_name, "DNS:localhost"}});
    const TvynX509 noEku = Issue(ca, caKey, key, "localhost", -1, 2, {{NID_subject_alt_name, "DNS:localhost"}});
    const TvynX509 wildcard = Issue(ca, caKey, key, "wild", -1, 2, {{NID_subject_alt_name, "DNS:*.example.com"}});
    const TvynX509 selfSigned = Issue(nullptr, nullptr, key, "localhost", -1, 2, good);
    TBytes der = CertificateDer(server.get());
    der.back() ^= 0x01;  // inside the signature value
    const unsigned char* p = der.data();
    // d2i_X509 still parses the tampered bytes, since only signature bits changed; only
    // verification catches it.
    const TvynX509 tampered = AdoptX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_TRUE(tampered);

    struct Case {
        const char* what;
        std::vector<TvynX509> chain;
        std::string host;
        std::uint32_t status;
    };
    // The NUL case builds a 15-character host with an explicit length so the embedded NUL is kept,
    // and matching must not stop at it. "expired beats a wrong name" fixes that the expiry status
    // wins when both apply, and an empty host skips the name check.
    const std::vector<Case> cases = {
        {"valid, by name", {server, inter}, "localhost", 0},
        {"valid, IPv4 literal", {server, inter}, "127.0.0.1", 0},
        {"valid, bracketed IPv6", {server, inter}, "[::1]", 0},
        {"no name to check", {server, inter}, "", 0},
        {"no EKU at all is fine", {noEku}, "localhost", 0},
        {"wildcard", {wildcard}, "a.example.com", 0},
        {"wildcard covers one label only", {wildcard}, "a.b.example.com", CERT_E_CN_NO_MATCH},
        {"other name", {server, inter}, "example.com", CERT_E_CN_NO_MATCH},
        {"other address", {server, inter}, "127.0.0.2", CERT_E_CN_NO_MATCH},
        {"name with a NUL", {server, inter}, std::string("localhost\0.evil", 15), CERT_E_CN_NO_MATCH},
        {"root sent along", {server, inter, ca}, "localhost", 0},
        {"expired", {expired}, "localhost", CERT_E_EXPIRED},
        {"not yet valid", {notYet}, "localhost", CERT_E_EXPIRED},
        {"expired beats a wrong name", {expired}, "example.com", CERT_E_EXPIRED},
        {"client-only usage", {clientOnly}, "localhost", CERT_E_WRONG_USAGE},
        {"missing intermediate", {server}, "localhost", CERT_E_CHAINING},
        {"self-signed leaf", {selfSigned}, "localhost", CERT_E_UNTRUSTEDROOT},
        {"tampered signature", {tampered, inter}, "localhost", TRUST_E_CERT_SIGNATURE},
        {"nothing sent", {}, "localhost", TRUST_E_FAIL},
    };
    for (const Case& k : cases) {
        const TvynChainPolicyResult r = VerifyServerCertificateChain(k.chain, k.host, trust);
        // The policy text goes into the failure message, so a wrong status shows why it was given.
        EXPECT_EQ(r.Status, k.status) << k.what << ": " << r.Text;
    }
}

TEST_F(ServerChain, TrustComesFromTheRootStores) {
    // With no extra roots and no system roots the CA itself is unknown. Sent along, it gives
    // CERT_E_UNTRUSTEDROOT; left out, the chain is incomplete and gives CERT_E_CHAINING.
    trust.ExtraRoots.clear();
    const std::vector<TvynX509> sent = {server, inter, ca};
    EXPECT_EQ(VerifyServerCertificateChain(sent, "localhost", trust).Status, CERT_E_UNTRUSTEDROOT);
    EXPECT_EQ(VerifyServerCertificateChain({server, inter}, "localhost", trust).Status, CERT_E_CHAINING);

    // The user's "Root" store makes it trusted; its "CA" store supplies a missing intermediate.
    Put(MakeFolder(user + "/Root") + "/ca.pem", ReadText(c + "/ca.pem"), 0644);
    Put(MakeFolder(user + "/CA") + "/int.pem", ReadText(c + "/int-ca.pem"), 0644);
    // With Root holding the CA and CA holding the intermediate, the full chain passes, and so does
    // the leaf alone.
    EXPECT_EQ(VerifyServerCertificateChain(sent, "localhost", trust).Status, 0u);
    EXPECT_EQ(VerifyServerCertificateChain({server}, "localhost", trust).Status, 0u);
    TvynTrustSources machineOnly = trust;
    // With user stores off, only the machine location is left. It does not exist in this fixture,
    // so the CA is untrusted again.
    machineOnly.UserStores = false;
    EXPECT_EQ(VerifyServerCertificateChain(sent, "localhost", machineOnly).Status, CERT_E_UNTRUSTEDROOT);

    // A "Root" store others could write to is no source of trust, and says so.
    ::chmod((user + "/Root").c_str(), 0777);
    // A Root folder at 0777 is not used, and the result names the folder in its Notes.
    const TvynChainPolicyResult r = VerifyServerCertificateChain(sent, "localhost", trust);
    EXPECT_EQ(r.Status, CERT_E_UNTRUSTEDROOT);
    EXPECT_NE(::testing::PrintToString(r.Notes).find(user + "/Root"), std::string::npos);
    ::chmod((user + "/Root").c_str(), 0700);
}

TEST(ChainPolicy, VerifyErrorMapping) {
    // Several verify errors share a status: expiry in either direction gives CERT_E_EXPIRED, both
    // self-signed cases give CERT_E_UNTRUSTEDROOT, and both name mismatches give
    // CERT_E_CN_NO_MATCH. Out of memory has no closer status and gives TRUST_E_FAIL.
    const std::vector<std::pair<int, std::uint32_t>> table = {
        {X509_V_OK, 0},
        {X509_V_ERR_CERT_HAS_EXPIRED, CERT_E_EXPIRED},
        {X509_V_ERR_CERT_NOT_YET_VALID, CERT_E_EXPIRED},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CERT_E_UNTRUSTEDROOT},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CERT_E_UNTRUSTEDROOT},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CERT_E_CHAINING},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, CERT_E_CHAINING},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, TRUST_E_CERT_SIGNATURE},
        {X509_V_ERR_INVALID_PURPOSE, CERT_E_WRONG_USAGE},
        {X509_V_ERR_INVALID_CA, TRUST_E_BASIC_CONSTRAINTS},
        {X509_V_ERR_HOSTNAME_MISMATCH, CERT_E_CN_NO_MATCH},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, CERT_E_CN_NO_MATCH},
        {X509_V_ERR_CERT_REVOKED, CERT_E_REVOKED},
        {X509_V_ERR_OUT_OF_MEM, TRUST_E_FAIL},
    };
    // The error number goes into the failure message to show which row failed.
    for (const auto& [error, status] : table) EXPECT_EQ(ChainPolicyStatusFromVerifyError(error), status) << error;
}

}  // namespace
}  // namespace vyn
