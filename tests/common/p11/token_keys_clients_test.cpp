// Token keys with real clients against the module and the emulated token:
// pkcs11-tool signs and decrypts with keys it wrote to the card, the openssl
// command line checks every answer; openssl signs through the pkcs11 engine;
// p11tool lists and test-signs; pkcs11-tool's own test run passes; PyKCS11
// drives the card classes with answers from python3-cryptography.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/emu_harness.h"
#include "tests/support/token_pins.h"

namespace {

using harness::kUserPin;
// Key IDs are passed as the "--id" argument of pkcs11-tool, and the same value is given to a key's
// private and public objects so that clients can pair them.
const char kRsaId[] = "02";
const char kEcId[] = "03";
const char kEc192Id[] = "04";

std::string Module() { return harness::BuildPath("quarnix.so"); }

// A non-empty foreign client environment is taken to mean a sanitizer build; only the p11tool test
// consults this and skips itself.
bool UnderSanitizer() { return !harness::ForeignClientEnv().empty(); }

// Keys made once per test program by the openssl command line.
class KeyFiles {
public:
    // One shell script makes every key file, and "set -e" stops it at the first failing command.
    // In the loop, "${c%:*}" keeps the curve and "${c#*:}" the file stem, so "P-192:ec192" gives
    // n=P-192 and f=ec192. The EC private keys are rewritten as unencrypted PKCS#8 DER before they
    // are written to the token.
    KeyFiles()
    {
        const std::string script = "set -e; cd " + dir_.Path() +
                                   "; openssl genrsa -out rsa.pem 2048 2>/dev/null"
                                   "; openssl rsa -in rsa.pem -outform DER -out rsa.der 2>/dev/null"
                                   "; openssl rsa -in rsa.pem -pubout -out rsa.pub.pem 2>/dev/null"
                                   "; openssl rsa -in rsa.pem -pubout -outform DER -out rsa.pub.der 2>/dev/null"
                                   "; for c in prime256v1:ec P-192:ec192; do n=${c%:*}; f=${c#*:}"
                                   "; openssl ecparam -name $n -genkey -noout -out $f.pem"
                                   "; openssl pkcs8 -topk8 -nocrypt -in $f.pem -outform DER -out $f.der"
                                   "; openssl ec -in $f.pem -pubout -out $f.pub.pem 2>/dev/null"
                                   "; openssl ec -in $f.pem -pubout -outform DER -out $f.pub.der 2>/dev/null; done";
        // Only the script's exit code is kept, so Ok() is false if any single openssl step failed.
        ok_ = harness::RunToEnd({"sh", "-c", script}, {}, true).exit == 0;
    }
    bool Ok() const { return ok_; }
    // Joins a file name onto the key directory, as in Keys() / "rsa.pub.pem".
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    // Declared before ok_, and members are built before the constructor body runs, so Path() is
    // valid when the script is composed. The directory lives as long as the static KeyFiles
    // object.
    harness::TempDir dir_{"qx_token_keys"};
    bool ok_ = false;
};

const KeyFiles& Keys()
{
    // A function-local static, so the keys are generated once, on first use, and every test and
    // token shares the same key material. If generation fails, every later Load() returns false.
    static KeyFiles keys;
    return keys;
}

// An emulated token with the key files' RSA, P-256 and P-192 keys written to
// it by pkcs11-tool, the RSA and P-256 keys with their public keys.
class TokenKeys {
public:
    explicit TokenKeys(const std::vector<std::string>& profile) : emu_(Args(profile)) {}

    // Returns false quietly when the emulator or the key files are not ready. A failing
    // pkcs11-tool write is reported with its output, and loading stops there. Writing the ".der"
    // part before the ".pub.der" part puts each private key on the card before its public key.
    bool Load()
    {
        if (!emu_.Ok() || !Keys().Ok()) return false;
        // The card's EC public-key files take P-256 points only.
        const struct {
            const char* file;
            const char* id;
            const char* label;
            bool withPublic;
        } keys[] = {{"rsa", kRsaId, "tkrsa", true}, {"ec", kEcId, "tkec", true}, {"ec192", kEc192Id, "tkec192", false}};
        for (const auto& k : keys) {
            for (const std::string& part : {std::string(".der"), std::string(".pub.der")}) {
                // Keys with withPublic false, here only P-192, get their private key alone.
                if (part != ".der" && !k.withPublic) continue;
                // A separate pkcs11-tool process per object. The ".der" file is written as
                // "privkey" and the ".pub.der" file as "pubkey", under the same id and label.
                harness::Output out =
                    Tool({"--login", "--pin", kUserPin, "--write-object", Keys() / (k.file + part), "--type",
                          part == ".der" ? "privkey" : "pubkey", "--id", k.id, "--label", k.label});
                if (out.exit != 0) {
                    ADD_FAILURE() << out.text;
                    return false;
                }
            }
        }
        return true;
    }

    harness::Env ClientEnv(const harness::Env& extra = {}) const
    {
        // Layers the emulator's client environment, then the foreign client environment, then the
        // caller's extra variables, in that order.
        return harness::Merge(harness::Merge(emu_.ClientEnv(), harness::ForeignClientEnv()), extra);
    }
    harness::Output Run(const std::vector<std::string>& argv, const harness::Env& extra = {}) const
    {
        return harness::RunToEnd(argv, ClientEnv(extra), true);
    }
    // Takes args by value, so the caller's vector is left untouched by the prepended module
    // arguments.
    harness::Output Tool(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"pkcs11-tool", "--module", Module()});
        return Run(args);
    }
    // pkcs11-tool logged in, the rest of its arguments as given.
    harness::Output UserTool(std::vector<std::string> args) const
    {
        // The login arguments go first, and Tool then puts the program and module in front. The
        // result reads: pkcs11-tool --module <path> --login --pin <pin> followed by the caller's
        // arguments.
        args.insert(args.begin(), {"--login", "--pin", kUserPin});
        return Tool(args);
    }
    harness::Output Py(const std::string& command) const
    {
        // The script gets the module path and a single command word, one of those the PyKCS11
        // suite instantiates, and runs with the token's client environment.
        return Run(
            {"/usr/bin/python3", harness::SourcePath("tests/common/p11/token_keys_pykcs11.py"), Module(), command});
    }
    const harness::Emulator& Emu() const { return emu_; }

private:
    // An empty profile gives just "--preset initialised". {"mechanisms=empty"} adds "--profile
    // mechanisms=empty", with one pair per entry.
    static std::vector<std::string> Args(const std::vector<std::string>& profile)
    {
        std::vector<std::string> args = {"--preset", "initialised"};
        for (const std::string& p : profile) {
            args.push_back("--profile");
            args.push_back(p);
        }
        return args;
    }

    harness::Emulator emu_;
};

// The openssl command line, its output and exit code.
harness::Output Openssl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Runs with an empty extra environment, unlike TokenKeys::Run, so these openssl calls are
    // given none of the token's client environment.
    return harness::RunToEnd(argv, {}, true);
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next command reads it. Whether the write succeeded is not checked.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Byte i is i*31+seed cut to a char, so the data is the same on every run. For example, seed 5
// gives 5, 36, 67, and so on.
std::string Pattern(size_t n, int seed)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(i * 31 + seed));
    return s;
}

// The raw bytes of an openssl digest.
std::string Digest(const std::string& name, const std::string& file)
{
    // With "-binary" the digest arrives as raw bytes in the output text, for byte-wise comparison
    // with files written by pkcs11-tool.
    return Openssl({"dgst", "-" + name, "-binary", file}).text;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// A card that hashes for the signature and one that leaves the hash to the
// host make the same PKCS#1 signatures, and openssl verifies them.
TEST(TokenKeysClients, RsaSignaturesOfBothCardKindsAreEqualAndVerifyWithOpenssl)
{
    // Both tokens hold the same RSA key from the shared key files. PKCS#1 v1.5 signing is
    // deterministic, so the two profiles must produce identical bytes.
    TokenKeys cardHashes({"mechanisms=card-heavy"}), hostHashes({"mechanisms=host-heavy"});
    ASSERT_TRUE(cardHashes.Load());
    ASSERT_TRUE(hostHashes.Load());
    harness::TempDir dir("qx_rsa_sign");
    const std::string data = dir / "data";
    WriteFile(data, Pattern(3000, 5));
    const struct {
        const char* mechanism;
        const char* digest;
    } rows[] = {{"SHA1-RSA-PKCS", "sha1"},
                {"SHA256-RSA-PKCS", "sha256"},
                {"SHA384-RSA-PKCS", "sha384"},
                {"SHA512-RSA-PKCS", "sha512"}};
    for (const auto& row : rows) {
        const std::string sigCard = dir / (std::string(row.digest) + ".card"),
                          sigHost = dir / (std::string(row.digest) + ".host");
        // Iterating over pointers lets the loop pick each token's output file by identity.
        for (auto* token : {&cardHashes, &hostHashes}) {
            harness::Output out = token->UserTool({"--sign", "-m", row.mechanism, "--id", kRsaId, "-i", data, "-o",
                                                   token == &cardHashes ? sigCard : sigHost});
            ASSERT_EQ(out.exit, 0) << row.mechanism << out.text;
        }
        // Only the card-hashing signature is checked by openssl. The host-hashing one is then
        // required to equal it byte for byte.
        harness::Output verified = Openssl({std::string("dgst"), std::string("-") + row.digest, "-verify",
                                            Keys() / "rsa.pub.pem", "-signature", sigCard, data});
        EXPECT_TRUE(Has(verified.text, "Verified OK")) << row.mechanism << verified.text;
        EXPECT_EQ(harness::ReadFile(sigCard), harness::ReadFile(sigHost)) << row.mechanism;
    }
    // RSA-PKCS over a SHA-256 DigestInfo is the SHA256-RSA-PKCS signature.
    const std::string info = dir / "info", sig = dir / "info.sig";
    // The explicit count of 19 is needed because the literal holds zero bytes, which would
    // otherwise end the string early. The SHA-256 digest of the data is appended after it.
    WriteFile(info, std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
                        Digest("sha256", data));
    // Both tokens overwrite the same file, and each result is compared with "sha256.card", which
    // the SHA256-RSA-PKCS row of the loop above must already have written.
    for (auto* token : {&cardHashes, &hostHashes}) {
        harness::Output out = token->UserTool({"--sign", "-m", "RSA-PKCS", "--id", kRsaId, "-i", info, "-o", sig});
        ASSERT_EQ(out.exit, 0) << out.text;
        EXPECT_EQ(harness::ReadFile(sig), harness::ReadFile(dir / "sha256.card"));
    }
}

TEST(TokenKeysClients, PssAndEcdsaSignaturesVerifyWithOpenssl)
{
    TokenKeys token({});
    ASSERT_TRUE(token.Load());
    harness::TempDir dir("qx_pss_ecdsa");
    const std::string data = dir / "data", sig = dir / "sig", hash = dir / "hash";
    WriteFile(data, Pattern(1500, 9));

    // openssl pkeyutl verifies a precomputed digest, so the SHA-256 of the data is written out for
    // every PSS check below.
    WriteFile(hash, Digest("sha256", data));
    // In openssl a PSS salt length of -1 means a salt as long as the digest, and the same value is
    // given to pkcs11-tool so that both sides agree.
    harness::Output out = token.UserTool(
        {"--sign", "-m", "SHA256-RSA-PKCS-PSS", "--salt-len", "-1", "--id", kRsaId, "-i", data, "-o", sig});
    ASSERT_EQ(out.exit, 0) << out.text;
    out = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Keys() / "rsa.pub.pem", "-in", hash, "-sigfile", sig,
                   "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:-1", "-pkeyopt", "digest:sha256"});
    EXPECT_TRUE(Has(out.text, "Signature Verified Successfully")) << out.text;

    // Plain RSA-PKCS-PSS signs the hash file itself. Its MGF1 hash differs from the message hash,
    // so openssl is told rsa_mgf1_md:sha1 to match.
    out = token.UserTool({"--sign", "-m", "RSA-PKCS-PSS", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA1", "--id",
                          kRsaId, "-i", hash, "-o", sig});
    ASSERT_EQ(out.exit, 0) << out.text;
    out = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Keys() / "rsa.pub.pem", "-in", hash, "-sigfile", sig,
                   "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:-1", "-pkeyopt", "digest:sha256",
                   "-pkeyopt", "rsa_mgf1_md:sha1"});
    EXPECT_TRUE(Has(out.text, "Signature Verified Successfully")) << out.text;

    // The "openssl" signature format writes DER, which openssl dgst -verify expects. The P-192
    // key, which has no public object on the card, is verified against its PEM file.
    for (const auto& key : {std::make_pair(kEcId, "ec.pub.pem"), std::make_pair(kEc192Id, "ec192.pub.pem")}) {
        out = token.UserTool({"--sign", "-m", "ECDSA-SHA256", "--signature-format", "openssl", "--id", key.first, "-i",
                              data, "-o", sig});
        ASSERT_EQ(out.exit, 0) << out.text;
        out = Openssl({"dgst", "-sha256", "-verify", Keys() / key.second, "-signature", sig, data});
        EXPECT_TRUE(Has(out.text, "Verified OK")) << key.first << out.text;
    }
    // Raw ECDSA over a SHA-256 and a SHA-384 hash (cut to the curve's size).
    for (const char* name : {"sha256", "sha384"}) {
        WriteFile(hash, Digest(name, data));
        out = token.UserTool(
            {"--sign", "-m", "ECDSA", "--signature-format", "openssl", "--id", kEcId, "-i", hash, "-o", sig});
        ASSERT_EQ(out.exit, 0) << out.text;
        out = Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", Keys() / "ec.pub.pem", "-in", hash, "-sigfile", sig});
        EXPECT_TRUE(Has(out.text, "Signature Verified Successfully")) << name << out.text;
    }
    // A 28-byte input is refused before any card command (pkcs11-tool then
    // tries the multi-part calls, which raw ECDSA does not have; PyKCS11
    // checks the code itself).
    WriteFile(hash, std::string(28, '\x11'));
    // The transcript is cleared first, so the checks below see only this refused signing attempt.
    token.Emu().ClearTranscript();
    out = token.UserTool({"--sign", "-m", "ECDSA", "--id", kEcId, "-i", hash, "-o", sig});
    EXPECT_NE(out.exit, 0) << out.text;
    for (const harness::CardCommand& c : token.Emu().Commands()) {
        EXPECT_NE(c.note, "PERFORM SECURITY OPERATION") << c.Header();
        EXPECT_NE(c.note, "MANAGE SECURITY ENVIRONMENT") << c.Header();
    }
}

TEST(TokenKeysClients, OpensslCiphertextsDecryptWithPkcs11Tool)
{
    TokenKeys token({});
    ASSERT_TRUE(token.Load());
    harness::TempDir dir("qx_decrypt");
    const std::string plain = dir / "plain", ct = dir / "ct", out = dir / "out";
    const std::string pub = Keys() / "rsa.pub.pem";
    // Each row pairs openssl's encryption options with matching pkcs11-tool decryption options.
    // The empty first row leaves openssl at its default PKCS#1 v1.5 padding.
    const struct {
        std::vector<std::string> encrypt;  // openssl pkeyutl options
        std::vector<std::string> decrypt;  // pkcs11-tool options
    } rows[] = {
        {{}, {"-m", "RSA-PKCS"}},
        {{"-pkeyopt", "rsa_padding_mode:oaep"},
         {"-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA-1", "--mgf", "MGF1-SHA1"}},
        {{"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt", "rsa_mgf1_md:sha256"},
         {"-m", "RSA-PKCS-OAEP", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"}},
    };
    // The seed rises with every message, so the three rows by three lengths use nine different
    // patterns, seeds 1 to 9.
    int seed = 0;
    for (const auto& row : rows) {
        // Several messages, so that some blocks begin with more zero bytes.
        for (size_t length : {1u, 17u, 62u}) {
            WriteFile(plain, Pattern(length, ++seed));
            std::vector<std::string> enc = {"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", plain, "-out", ct};
            enc.insert(enc.end(), row.encrypt.begin(), row.encrypt.end());
            ASSERT_EQ(Openssl(enc).exit, 0);
            std::vector<std::string> dec = {"--decrypt", "--id", kRsaId, "-i", ct, "-o", out};
            dec.insert(dec.end(), row.decrypt.begin(), row.decrypt.end());
            harness::Output result = token.UserTool(dec);
            // row.decrypt[1] is the mechanism name that follows "-m", used to label failures.
            ASSERT_EQ(result.exit, 0) << row.decrypt[1] << result.text;
            EXPECT_EQ(harness::ReadFile(out), harness::ReadFile(plain)) << row.decrypt[1] << " " << length;
        }
    }
    // A tampered ciphertext gives nothing (PyKCS11 checks the code).
    std::string tampered = harness::ReadFile(ct);
    tampered[10] = char(tampered[10] ^ 0x20);
    WriteFile(ct, tampered);
    // The output file is emptied first, so a plaintext left over from the loop cannot pass for a
    // result.
    WriteFile(out, "");
    harness::Output result = token.UserTool({"--decrypt", "--id", kRsaId, "-i", ct, "-o", out, "-m", "RSA-PKCS-OAEP",
                                             "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256"});
    EXPECT_NE(result.exit, 0) << result.text;
    EXPECT_EQ(harness::ReadFile(out), "");
}

// openssl through the pkcs11 engine makes certificate requests with the token keys.
TEST(TokenKeysClients, OpensslEngineSignsRequestsWithTokenKeys)
{
    TokenKeys token({});
    ASSERT_TRUE(token.Load());
    harness::TempDir dir("qx_engine");
    const std::string conf = dir / "openssl.cnf";
    // An openssl configuration that loads the pkcs11 engine at startup with MODULE_PATH set to
    // this module. It is passed to the client through OPENSSL_CONF.
    WriteFile(conf,
              "openssl_conf = openssl_init\n"
              "[openssl_init]\nengines = engine_section\n"
              "[engine_section]\npkcs11 = pkcs11_section\n"
              "[pkcs11_section]\nengine_id = pkcs11\nMODULE_PATH = " +
                  Module() + "\ninit = 0\n");
    for (const char* label : {"tkrsa", "tkec"}) {
        const std::string csr = dir / (std::string(label) + ".csr");
        // The key is named by a pkcs11 URI carrying the object label, the private type and the
        // user PIN.
        harness::Output out = token.Run({"openssl", "req", "-new", "-engine", "pkcs11", "-keyform", "engine", "-key",
                                         std::string("pkcs11:object=") + label + ";type=private;pin-value=" + kUserPin,
                                         "-subj", "/CN=t", "-out", csr},
                                        {{"OPENSSL_CONF", conf}});
        ASSERT_EQ(out.exit, 0) << label << out.text;
        // The request is verified by plain openssl without the engine, using the public key
        // embedded in the request.
        out = Openssl({"req", "-verify", "-noout", "-in", csr});
        // Either wording counts, since openssl versions print the success line differently.
        EXPECT_TRUE(Has(out.text, "verify OK") || Has(out.text, "Certificate request self-signature verify OK"))
            << label << out.text;
    }
}

// openssl's clean-up after a key it could not load closes the sessions through
// the module after the module's own exit handler ran; openssl still ends, at
// once, with the load's error. Loaded directly and through p11-kit's proxy
// (which finds the module in a module folder bound over the system's in a
// private mount namespace).
TEST(TokenKeysClients, OpensslEngineEndsAfterAFailedKeyLoad)
{
    // Each run is bounded by this many seconds, so a client that never exits is reported as hung
    // rather than stalling the suite.
    constexpr int kBoundSeconds = 60;
    harness::TempDir dir("qx_engine_fail");
    const std::string data = dir / "data", modules = dir / "modules";
    WriteFile(data, Pattern(32, 1));
    ASSERT_EQ(harness::RunToEnd({"mkdir", modules}).exit, 0);
    // A p11-kit module file naming this module, for the folder that is bind-mounted over the
    // system module folder.
    WriteFile(modules + "/quarnix.module", "module: " + Module() + "\n");
    const std::string engineSection =
        "[openssl_init]\nengines = engine_section\n"
        "[engine_section]\npkcs11 = pkcs11_section\n"
        "[pkcs11_section]\nengine_id = pkcs11\ninit = 0\n";
    const std::string direct = dir / "direct.cnf", proxy = dir / "proxy.cnf";
    // MODULE_PATH is appended after engineSection, so it falls into the trailing pkcs11_section.
    WriteFile(direct, "openssl_conf = openssl_init\n" + engineSection + "MODULE_PATH = " + Module() + "\n");
    // Without a module path the engine loads p11-kit's proxy.
    WriteFile(proxy, "openssl_conf = openssl_init\n" + engineSection);
    // Probes whether this host allows a private mount namespace. If not, the p11-kit runs are
    // skipped with a printed note.
    const bool privateMounts = harness::RunToEnd({"unshare", "--mount", "true"}).exit == 0;

    const struct {
        const char* what;
        std::string key;
        const char* told;  // what openssl says of the failure
    } rows[] = {
        {"a wrong PIN", "pkcs11:object=gen-rsa;type=private?pin-value=00000000", "PIN incorrect"},
        {"no such object", std::string("pkcs11:object=gen-rsa;type=private?pin-value=") + kUserPin, "object not found"},
        {"no PIN", "pkcs11:object=gen-rsa;type=private", "No PIN code was entered"},
    };
    for (const auto& row : rows) {
        for (bool throughProxy : {false, true}) {
            SCOPED_TRACE(std::string(row.what) + (throughProxy ? ", through p11-kit" : ", direct"));
            if (throughProxy && !privateMounts) {
                std::printf("no private mount here: the p11-kit row of %s is not run\n", row.what);
                continue;
            }
            // A fresh token per run, so the command check at the end sees only this run. Keys are
            // not loaded, so no object labelled "gen-rsa" exists on it.
            TokenKeys token({});
            ASSERT_TRUE(token.Emu().Ok());
            // In a session of its own, openssl has no terminal to ask a PIN on.
            std::vector<std::string> argv = {"setsid",   "openssl", "pkeyutl", "-engine",  "pkcs11",
                                             "-keyform", "engine",  "-sign",   "-inkey",   row.key,
                                             "-in",      data,      "-out",    dir / "sig"};
            if (throughProxy) {
                // The argv becomes: unshare --mount sh -c '<script>' <modules> setsid openssl ....
                // Here sh sets $0 to the modules folder and "$@" to the original command, which it
                // execs after the bind mount.
                argv.insert(argv.begin(), {"unshare", "--mount", "sh", "-c",
                                           "mount --bind \"$0\" /usr/share/p11-kit/modules && exec \"$@\"", modules});
            }
            // RunWithin kills the client after kBoundSeconds and sets hung, which the first
            // expectation checks.
            const harness::Output out = harness::RunWithin(
                kBoundSeconds, argv, token.ClientEnv({{"OPENSSL_CONF", throughProxy ? proxy : direct}}), true);
            EXPECT_FALSE(out.hung) << out.text;
            EXPECT_NE(out.exit, 0) << out.text;
            EXPECT_TRUE(Has(out.text, row.told)) << out.text;
            // The module was reached: the card saw its commands.
            EXPECT_FALSE(token.Emu().Commands().empty()) << out.text;
        }
    }
}

TEST(TokenKeysClients, P11toolListsAndTestSignsBothKeys)
{
    // p11tool cannot exit with the sanitizer runtime preloaded.
    if (UnderSanitizer()) GTEST_SKIP() << "p11tool runs in the plain build";
    TokenKeys token({});
    ASSERT_TRUE(token.Load());
    // p11tool reads the PIN from GNUTLS_PIN, so it does not prompt.
    const harness::Env pin = {{"GNUTLS_PIN", kUserPin}};
    harness::Output out = token.Run({"p11tool", "--provider", Module(), "--list-all", "--login"}, pin);
    EXPECT_TRUE(Has(out.text, "Label: tkrsa")) << out.text;
    EXPECT_TRUE(Has(out.text, "Label: tkec")) << out.text;
    // The type line reflects the 2048-bit key from openssl genrsa.
    EXPECT_TRUE(Has(out.text, "Type: Private key (RSA-2048)")) << out.text;
    for (const char* label : {"tkrsa", "tkec"}) {
        out = token.Run(
            {"p11tool", "--provider", Module(), "--login", "--test-sign", std::string("pkcs11:object=") + label}, pin);
        EXPECT_EQ(out.exit, 0) << label << out.text;
        EXPECT_TRUE(Has(out.text, "Verifying against public key in the token... ok")) << label << out.text;
    }
}

// pkcs11-tool's own test run over the token's keys and mechanisms.
TEST(TokenKeysClients, Pkcs11ToolTestRunEndsWithNoErrors)
{
    // Uses the emulator's default profile, since no profile entry is given.
    TokenKeys cardHeavy({});
    ASSERT_TRUE(cardHeavy.Load());
    harness::Output out = cardHeavy.UserTool({"--test"});
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_TRUE(Has(out.text, "No errors")) << out.text;

    // A card that lists nothing: every mechanism is the host's.
    TokenKeys empty({"mechanisms=empty"});
    ASSERT_TRUE(empty.Load());
    out = empty.UserTool({"--test", "--allow-sw"});
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_TRUE(Has(out.text, "No errors")) << out.text;
}

TEST(TokenKeysClients, Pkcs11ToolDigestsEqualOpensslOnTheCardAndOnTheHost)
{
    harness::TempDir dir("qx_hash");
    const std::string data = dir / "data", digest = dir / "digest";
    // The same digests are checked once on a card that offers mechanisms and once with
    // mechanisms=empty, where every mechanism is the host's.
    for (const char* mechanisms : {"mechanisms=card-heavy", "mechanisms=empty"}) {
        TokenKeys token({mechanisms});
        // Hashing needs no keys, so the token is not loaded.
        ASSERT_TRUE(token.Emu().Ok());
        // Lengths include 0 and several sizes up to 20000, each with its own pattern seed.
        for (size_t length : {0u, 100u, 4096u, 20000u}) {
            WriteFile(data, Pattern(length, int(length)));
            for (const auto& row : {std::make_pair("SHA-1", "sha1"), std::make_pair("SHA256", "sha256")}) {
                harness::Output out = token.UserTool({"--hash", "-m", row.first, "-i", data, "-o", digest});
                ASSERT_EQ(out.exit, 0) << out.text;
                EXPECT_EQ(harness::ReadFile(digest), Digest(row.second, data))
                    << mechanisms << " " << row.first << " " << length;
            }
        }
    }
}

// An AES key written by one pkcs11-tool process encrypts on the card in a
// later one as openssl does, decrypts back, and keys HMAC-SHA-1.
TEST(TokenKeysClients, AesKeyWrittenEarlierEncryptsAndMacsAsOpensslDoes)
{
    TokenKeys token({});
    ASSERT_TRUE(token.Emu().Ok());
    harness::TempDir dir("qx_aes");
    const std::string key = dir / "key", data = dir / "data", enc = dir / "enc", dec = dir / "dec";
    // keyHex spells the same 16 bytes that are written raw below, so openssl and the token use one
    // key.
    const std::string keyHex = "00112233445566778899aabbccddeeff", iv = "0f0e0d0c0b0a09080706050403020100";
    // The explicit count of 16 is needed because the first key byte is zero.
    WriteFile(key, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    // ID 05 is used by no other key on the card. The decrypt and sign usages cover the CBC and
    // HMAC operations that follow.
    harness::Output out = token.UserTool({"--write-object", key, "--type", "secrkey", "--key-type", "AES:16", "--id",
                                          "05", "--label", "tkaes", "--usage-decrypt", "--usage-sign"});
    ASSERT_EQ(out.exit, 0) << out.text;
    // HMAC-SHA-1 with the token key's value.
    const std::string mac = dir / "mac";
    WriteFile(data, Pattern(300, 7));
    out = token.UserTool({"--sign", "-m", "SHA-1-HMAC", "--id", "05", "-i", data, "-o", mac});
    ASSERT_EQ(out.exit, 0) << out.text;
    EXPECT_EQ(harness::ReadFile(mac),
              Openssl({"mac", "-digest", "SHA1", "-macopt", "hexkey:" + keyHex, "-in", data, "-binary", "HMAC"}).text);
    // A 16-byte message is one full block, so CBC-PAD must add a whole padding block, as openssl
    // enc does by default.
    for (size_t length : {1u, 16u, 1000u}) {
        WriteFile(data, Pattern(length, 3));
        out = token.UserTool({"--encrypt", "-m", "AES-CBC-PAD", "--iv", iv, "--id", "05", "-i", data, "-o", enc});
        ASSERT_EQ(out.exit, 0) << out.text;
        // Without -out, openssl enc writes the ciphertext to its output text, which is compared
        // byte for byte.
        EXPECT_EQ(harness::ReadFile(enc), Openssl({"enc", "-aes-128-cbc", "-K", keyHex, "-iv", iv, "-in", data}).text)
            << length;
        out = token.UserTool({"--decrypt", "-m", "AES-CBC-PAD", "--iv", iv, "--id", "05", "-i", enc, "-o", dec});
        ASSERT_EQ(out.exit, 0) << out.text;
        EXPECT_EQ(harness::ReadFile(dec), harness::ReadFile(data)) << length;
    }
}

// Card classes through PyKCS11 with token keys written by C_CreateObject.
class TokenKeysPyKCS11 : public ::testing::TestWithParam<const char*> {};

TEST_P(TokenKeysPyKCS11, RoundTripsMatchPythonCryptography)
{
    TokenKeys token({});
    ASSERT_TRUE(token.Emu().Ok());
    // Each parameter is a command word for the Python script, which does its own round trips.
    // Success is its exit code plus an "ok" in its output.
    harness::Output out = token.Py(GetParam());
    EXPECT_EQ(out.exit, 0) << out.text;
    EXPECT_TRUE(Has(out.text, "ok")) << out.text;
}

// One test instance per command word the script is run with.
INSTANTIATE_TEST_SUITE_P(Operations, TokenKeysPyKCS11, ::testing::Values("symmetric", "digests", "hmac", "rsa", "ec"));

}  // namespace
