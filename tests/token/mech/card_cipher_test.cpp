// Card DES, triple-DES and AES through the token's card factory against the
// emulated token: every mode single-part and in pieces with length queries
// and one-byte-short buffers, checked against python3-cryptography.
#include <random>

#include "common/algs/cipher_soft.h"
#include "tests/token/mech/card_token_fixture.h"
#include "token/mech/cipher_hard.h"

namespace cardmech_test {
namespace {

using qx::AlgMultiPart;

// The order matters: MechanismOf indexes its arrays with int(m), so Ecb, Cbc and CbcPad must stay
// 0, 1 and 2.
enum class Mode { Ecb, Cbc, CbcPad };

// The same word goes into the text sent to Answer and into the trace labels, so a failing case
// names the request its expected bytes came from.
const char* ModeName(Mode m) { return m == Mode::Ecb ? "ecb" : m == Mode::Cbc ? "cbc" : "cbcpad"; }

// The key type picks the row and the mode picks the column. Any type other than CKK_DES or
// CKK_DES3 falls to the AES row. For example, a CKK_DES3 key with Mode::CbcPad gives des3[2],
// CKM_DES3_CBC_PAD.
CK_MECHANISM_TYPE MechanismOf(const CardKey& k, Mode m)
{
    static const CK_MECHANISM_TYPE des[] = {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD};
    static const CK_MECHANISM_TYPE des3[] = {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD};
    static const CK_MECHANISM_TYPE aes[] = {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD};
    const int i = int(m);
    return k.type == CKK_DES ? des[i] : k.type == CKK_DES3 ? des3[i] : aes[i];
}

// Decided by the key's alg string, not its type: "aes" gives 16, and every other string gives 8.
uint32_t BlockOf(const CardKey& k) { return std::string(k.alg) == "aes" ? 16 : 8; }

// One call with the output convention checked on the way: a length query,
// then (when there is output) one byte too little, which must change nothing,
// then the real call. Appends the output.
template <class Call>
void CheckedCall(Call call, Bytes* result)
{
    // A sentinel value: if the query leaves the length untouched, the next assertion catches it.
    uint32_t needed = 12345;
    // A null output pointer asks only for the length; the call may consume nothing.
    ASSERT_EQ(call(nullptr, &needed), CKR_OK);
    ASSERT_NE(needed, 12345u);
    // With nothing to output there is no one-byte-short buffer to try, so this step is skipped,
    // for example for an Update that only buffers a partial block.
    if (needed > 0) {
        // For needed 16 this passes 15 bytes with a length of 15. The call must answer
        // QXR_BUFFER_TOO_SMALL and set the length back to 16.
        Bytes shortBuffer(needed - 1);
        uint32_t shortLen = needed - 1;
        ASSERT_EQ(call(shortBuffer.data(), &shortLen), qx::QXR_BUFFER_TOO_SMALL);
        ASSERT_EQ(shortLen, needed);
    }
    // The vector has one spare byte, but the length passed is exactly needed, so the call is held
    // to the figure it reported.
    Bytes out(needed + 1);
    uint32_t outLen = needed;
    ASSERT_EQ(call(out.data(), &outLen), CKR_OK);
    // The query may give an upper bound, so only outLen <= needed is required, and just outLen
    // bytes are kept.
    ASSERT_LE(outLen, needed);
    result->insert(result->end(), out.begin(), out.begin() + outLen);
}

// The whole operation: one Do for no pieces, else an Update per piece and Final.
Bytes Transform(AlgMultiPart& alg, const Bytes& in, const std::vector<size_t>& pieces)
{
    // The outputs of every call are concatenated in order, so the result can be compared whole
    // against the single-part answer.
    Bytes result;
    // No pieces means one Do. The list {0} is not empty, so SplitsOf's "empty update" case runs
    // one zero-byte Update and then Final.
    if (pieces.empty()) {
        CheckedCall([&](uint8_t* o, uint32_t* l) { return alg.Do(in.data(), uint32_t(in.size()), o, l); }, &result);
        return result;
    }
    size_t at = 0;
    for (size_t piece : pieces) {
        // The lambda reads at by reference, and CheckedCall calls it up to three times with the
        // same offset, because at only advances afterwards. So the query and the short-buffer call
        // must leave the operation's state as it was, or the piece would be fed in twice.
        CheckedCall([&](uint8_t* o, uint32_t* l) { return alg.Update(in.data() + at, uint32_t(piece), o, l); },
                    &result);
        at += piece;
    }
    // Final goes through the same query, short-buffer and real call as each Update.
    CheckedCall([&](uint8_t* o, uint32_t* l) { return alg.Final(o, l); }, &result);
    return result;
}

// Encryption and decryption splits are paired by name, so names must be unique within one SplitsOf
// result.
struct Split {
    std::string name;
    std::vector<size_t> pieces;  // empty: single-part
};

// Cuts total into pieces of the given size, with a shorter last piece: total 20 and size 8 give
// {8, 8, 4}, and total 0 gives nothing. size must be above zero or the loop never ends.
std::vector<size_t> Pieces(size_t total, size_t size)
{
    std::vector<size_t> p;
    for (size_t at = 0; at < total; at += size) p.push_back(std::min(size, total - at));
    return p;
}

std::vector<Split> SplitsOf(size_t total, uint32_t block, uint32_t chunk)
{
    // Pieces(0, …) would be empty and would just repeat single-part, so a zero-length Update is
    // listed explicitly instead.
    if (total == 0) return {{"single-part", {}}, {"empty update", {0}}};
    // Whole blocks, and pieces one byte longer than Chunk(), so piece edges do not line up with
    // chunk edges.
    std::vector<Split> s = {
        {"single-part", {}}, {"blocks", Pieces(total, block)}, {"chunk+1", Pieces(total, chunk + 1)}};
    // Single-byte pieces only for short inputs of at most four blocks: 32 bytes for DES, 64 for
    // AES.
    if (total <= 4 * block) s.push_back({"bytes", Pieces(total, 1)});
    // Seeded from total and block, so each length gets the same random split on every run. The
    // decryption side is called with the ciphertext's length and may get a different split.
    std::mt19937 rng(uint32_t(total * 31 + block));
    std::vector<size_t> random;
    for (size_t at = 0; at < total;) {
        // Each piece is 1 to chunk + 3 * block bytes, clipped to what remains, so the pieces
        // always sum to total.
        size_t n = std::min<size_t>(total - at, std::uniform_int_distribution<size_t>(1, chunk + 3 * block)(rng));
        random.push_back(n);
        at += n;
    }
    s.push_back({"random", random});
    return s;
}

TEST_F(CardMechOnEmulator, EveryModeInAnyPiecesEqualsTheKnownAnswers)
{
    const uint32_t chunk = Chunk();
    for (const CardKey& k : CardKeys()) {
        const uint32_t bs = BlockOf(k);
        const Bytes iv = Pattern(bs, 0x77);
        for (Mode mode : {Mode::Ecb, Mode::Cbc, Mode::CbcPad}) {
            std::vector<size_t> lengths = {0, bs, 5 * bs, chunk, chunk + bs, 2 * chunk + 3 * bs};
            // Only CBC-PAD takes lengths that end inside a block, such as 1, bs - 1 and bs + 1.
            if (mode == Mode::CbcPad) lengths.insert(lengths.end(), {1, bs - 1, bs + 1, chunk - 1, chunk + 5});
            for (size_t len : lengths) {
                // The fill depends on the length and the slot, so cases differ in their data as
                // well as their size.
                const Bytes plain = Pattern(len, uint8_t(len + k.slot));
                const std::string want = Answer(std::string("cipher ") + k.alg + " " + ModeName(mode) + " " +
                                                Hex(k.value) + " " + Hex(iv) + " " + Hex(plain) + " 1");
                const Bytes cipher = Unhex(want);
                // Every mode's ciphertext is whole blocks: CBC-PAD adds 1 to bs bytes, and the
                // other modes only get block-multiple input.
                ASSERT_EQ(cipher.size() % bs, 0u) << want;
                // iv is const while CK_MECHANISM's parameter pointer is not, hence the copy.
                Bytes param = iv;
                // ECB carries no parameter; the CBC modes point at the copied IV.
                CK_MECHANISM mech = {MechanismOf(k, mode), mode == Mode::Ecb ? nullptr : param.data(),
                                     mode == Mode::Ecb ? 0 : CK_ULONG(param.size())};
                for (const Split& split : SplitsOf(len, bs, chunk)) {
                    SCOPED_TRACE(std::string(k.alg) + "-" + std::to_string(k.value.size()) + " " + ModeName(mode) +
                                 " length " + std::to_string(len) + " " + split.name);
                    // A new object for each split, so each split starts from the IV with no
                    // buffered data.
                    std::unique_ptr<AlgMultiPart> enc;
                    ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &enc), CKR_OK);
                    EXPECT_EQ(Hex(Transform(*enc, plain, split.pieces)), Hex(cipher));

                    // Decryption in the same pieces of the ciphertext's length.
                    const std::vector<Split> back = SplitsOf(cipher.size(), bs, chunk);
                    // Decryption takes the split of the same name, built for the ciphertext's
                    // length. For CBC-PAD with length 0 the ciphertext is one block, and its
                    // splits have no "empty update", so that split is only encrypted.
                    const auto same =
                        std::find_if(back.begin(), back.end(), [&](const Split& s) { return s.name == split.name; });
                    if (same == back.end()) continue;
                    std::unique_ptr<AlgMultiPart> dec;
                    ASSERT_EQ(factory->CreateDecAlg(&mech, TokenKey(k), &dec), CKR_OK);
                    EXPECT_EQ(Hex(Transform(*dec, cipher, same->pieces)), Hex(plain));
                }
            }
        }
    }
}

TEST_F(CardMechOnEmulator, FactoryMakesTheCardClassForEveryCipherMechanism)
{
    for (const CardKey& k : CardKeys()) {
        for (Mode mode : {Mode::Ecb, Mode::Cbc, Mode::CbcPad}) {
            SCOPED_TRACE(std::string(k.alg) + " " + ModeName(mode));
            // A zero IV of one block is passed for ECB too; this test only looks at which class is
            // made.
            Bytes iv(BlockOf(k), 0);
            CK_MECHANISM mech = {MechanismOf(k, mode), iv.data(), CK_ULONG(iv.size())};
            std::unique_ptr<AlgMultiPart> enc, dec;
            ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &enc), CKR_OK);
            ASSERT_EQ(factory->CreateDecAlg(&mech, TokenKey(k), &dec), CKR_OK);
            EXPECT_EQ(enc->GetFunc(), qx::QX_MECH_FUNC_ENCRYPT);
            EXPECT_EQ(dec->GetFunc(), qx::QX_MECH_FUNC_DECRYPT);
            // DES and DES3 keys must both yield DESHard objects.
            if (k.type == CKK_AES) {
                EXPECT_NE(dynamic_cast<qx::AESHard*>(enc.get()), nullptr);
                EXPECT_NE(dynamic_cast<qx::AESHard*>(dec.get()), nullptr);
            } else {
                EXPECT_NE(dynamic_cast<qx::DESHard*>(enc.get()), nullptr);
                EXPECT_NE(dynamic_cast<qx::DESHard*>(dec.get()), nullptr);
            }
        }
    }
}

TEST_F(CardMechOnEmulator, CbcChainContinuesAcrossUpdates)
{
    const CardKey& k = CardKeys()[3];  // AES-128
    Bytes iv = Pattern(16, 9);
    CK_MECHANISM mech = {CKM_AES_CBC, iv.data(), 16};
    const Bytes plain = Pattern(48, 3);
    std::unique_ptr<AlgMultiPart> whole, parts;
    ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &whole), CKR_OK);
    // Two objects from the same mechanism: one is fed the data whole, the other in pieces.
    ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &parts), CKR_OK);
    const Bytes once = Transform(*whole, plain, {});
    // The split {32, 16} breaks at a block edge, so equal output shows the chaining value carries
    // over from the first Update to the second.
    EXPECT_EQ(Hex(Transform(*parts, plain, {32, 16})), Hex(once));
    EXPECT_EQ(Hex(once), Answer("cipher aes cbc " + Hex(k.value) + " " + Hex(iv) + " " + Hex(plain) + " 1"));

    // A short parameter fills the start of the IV; the rest stays zero.
    Bytes shortIv = Pattern(8, 5);
    CK_MECHANISM shortMech = {CKM_AES_CBC, shortIv.data(), 8};
    Bytes fullIv = shortIv;
    // The expected IV is the eight pattern bytes followed by eight zeros.
    fullIv.resize(16, 0);
    std::unique_ptr<AlgMultiPart> enc;
    ASSERT_EQ(factory->CreateEncAlg(&shortMech, TokenKey(k), &enc), CKR_OK);
    EXPECT_EQ(Hex(Transform(*enc, plain, {})),
              Answer("cipher aes cbc " + Hex(k.value) + " " + Hex(fullIv) + " " + Hex(plain) + " 1"));
}

TEST_F(CardMechOnEmulator, InitRefusesWhatTheHostClassesRefuse)
{
    const CardKey& des = CardKeys()[0];
    const CardKey& aes = CardKeys()[3];
    // One byte longer than CBC::kIvFieldSize.
    Bytes big(qx::CBC::kIvFieldSize + 1, 1);
    struct Case {
        const char* name;
        CK_MECHANISM mech;
        qx::IObjPtr key;
        CK_RV want;
    } cases[] = {
        {"IV past its field",
         {CKM_AES_CBC, big.data(), CK_ULONG(big.size())},
         TokenKey(aes),
         CKR_MECHANISM_PARAM_INVALID},
        {"IV length without bytes", {CKM_DES_CBC_PAD, nullptr, 8}, TokenKey(des), CKR_MECHANISM_PARAM_INVALID},
        {"public key", {CKM_AES_ECB, nullptr, 0}, TokenKey(aes, CKO_PUBLIC_KEY), CKR_GENERAL_ERROR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<AlgMultiPart> card;
        EXPECT_EQ(factory->CreateEncAlg(&c.mech, c.key, &card), c.want);
        // The host class with the same key value answers the same.
        c.key->SetAttr<CKA_TOKEN>(static_cast<unsigned char>(0));
        std::unique_ptr<AlgMultiPart> host;
        EXPECT_EQ(factory->CreateEncAlg(&c.mech, c.key, &host), c.want);
    }

    // Key lengths and types the card classes cannot serve.
    auto keyOf = [](CK_KEY_TYPE type, size_t len) {
        // Only the type and length vary; the alg string and slot are the same in every case.
        CardKey k{"des", type, 0x01, Bytes(len, 1)};
        return TokenKey(k);
    };
    struct KeyCase {
        CK_MECHANISM_TYPE mech;
        qx::IObjPtr key;
        CK_RV want;
    } keyCases[] = {
        {CKM_DES_ECB, keyOf(CKK_DES, 16), CKR_KEY_SIZE_RANGE},
        {CKM_DES3_ECB, keyOf(CKK_DES3, 8), CKR_KEY_SIZE_RANGE},
        {CKM_DES_ECB, keyOf(CKK_AES, 8), CKR_GENERAL_ERROR},
        {CKM_AES_ECB, keyOf(CKK_AES, 20), CKR_KEY_SIZE_RANGE},
    };
    // A 16-byte single-DES key and an 8-byte triple-DES key are out of range. An AES-typed key
    // under a DES mechanism is a general error. 20 bytes fits no AES key size.
    for (auto& c : keyCases) {
        // No parameter, since only ECB mechanisms are tried here.
        CK_MECHANISM mech = {c.mech, nullptr, 0};
        std::unique_ptr<AlgMultiPart> card;
        EXPECT_EQ(factory->CreateEncAlg(&mech, c.key, &card), c.want) << std::hex << c.mech;
    }

    // The mechanism is not matched against the key type: a triple-DES
    // mechanism with a single-DES token key runs with that key.
    CK_MECHANISM des3Ecb = {CKM_DES3_ECB, nullptr, 0};
    std::unique_ptr<AlgMultiPart> enc;
    ASSERT_EQ(factory->CreateEncAlg(&des3Ecb, TokenKey(des), &enc), CKR_OK);
    const Bytes plain = Pattern(16, 1);
    // The expected answer is single-DES ECB over two 8-byte blocks, with "-" in the IV position.
    EXPECT_EQ(Hex(Transform(*enc, plain, {})), Answer("cipher des ecb " + Hex(des.value) + " - " + Hex(plain) + " 1"));
}

TEST_F(CardMechOnEmulator, PaddedEncryptionAnswersAShortBufferBeforeTheCardSeesAnything)
{
    const CardKey& k = CardKeys()[0];
    Bytes iv(8, 0);
    CK_MECHANISM mech = {CKM_DES_CBC_PAD, iv.data(), 8};
    const Bytes plain = Pattern(16, 2);
    std::unique_ptr<AlgMultiPart> enc;
    ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &enc), CKR_OK);
    Bytes out(24);
    // One byte short of 24, which is 16 bytes of data plus a full 8-byte padding block.
    uint32_t outLen = 23;
    // Clears the record so the counts below see only this test's calls.
    Emu().ClearTranscript();
    EXPECT_EQ(enc->Do(plain.data(), 16, out.data(), &outLen), qx::QXR_BUFFER_TOO_SMALL);
    EXPECT_EQ(outLen, 24u);
    // The refusal came from the length alone: no command with INS 2A was sent.
    EXPECT_EQ(CardCommandsWithIns("2A"), 0);
    // outLen now holds the 24 that the refusal reported, which the buffer has room for.
    ASSERT_EQ(enc->Do(plain.data(), 16, out.data(), &outLen), CKR_OK);
    EXPECT_EQ(CardCommandsWithIns("2A"), 1);
    EXPECT_EQ(Hex(out), Answer("cipher des cbcpad " + Hex(k.value) + " " + Hex(iv) + " " + Hex(plain) + " 1"));
    // Sixteen bytes gain a whole block of padding.
    ASSERT_EQ(Answer("cipher des cbc " + Hex(k.value) + " " + Hex(iv) + " " + Hex(out) + " 0").substr(32),
              "0808080808080808");
}

TEST_F(CardMechOnEmulator, BrokenPaddingAndPartialBlocksAreRefused)
{
    const CardKey& k = CardKeys()[0];
    const Bytes iv(8, 0);
    struct Case {
        const char* name;
        std::string lastBlock;  // decrypted last block
    } cases[] = {
        {"pad byte above the block", "0102030405060709"},
        {"pad byte zero", "0102030405060700"},
        {"pad bytes differ", "0102030405040303"},
    };
    // Each last block breaks a different padding rule: 09 is above the 8-byte block, 00 pads
    // nothing, and 03 needs the last three bytes to be 03 while the third from last is 04.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two blocks: one of 0x11 bytes, then the bad last block.
        const Bytes plain = Unhex("1111111111111111" + c.lastBlock);
        // Encrypted with plain CBC, so no padding is added and the bad block is the last one
        // decryption finds.
        const Bytes cipher = Unhex(Answer("cipher des cbc " + Hex(k.value) + " " + Hex(iv) + " " + Hex(plain) + " 1"));
        Bytes param = iv;
        CK_MECHANISM mech = {CKM_DES_CBC_PAD, param.data(), 8};
        // false runs one Do; true runs Update and then Final.
        for (bool parts : {false, true}) {
            std::unique_ptr<AlgMultiPart> dec;
            ASSERT_EQ(factory->CreateDecAlg(&mech, TokenKey(k), &dec), CKR_OK);
            Bytes out(16, 0xEE);
            uint32_t outLen = 16;
            CK_RV rv;
            if (!parts) {
                rv = dec->Do(cipher.data(), 16, out.data(), &outLen);
            } else {
                ASSERT_EQ(dec->Update(cipher.data(), 16, out.data(), &outLen), CKR_OK);
                // Update returns only the first block; the last block is held for Final, which
                // checks the padding.
                ASSERT_EQ(outLen, 8u);
                outLen = 16;
                // Final writes after the first block, into the room left in out.
                rv = dec->Final(out.data() + 8, &outLen);
            }
            EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
            // Nothing of the decrypted block reaches the caller.
            EXPECT_EQ(outLen, 0u);
            // The first four bytes of the bad block, eight hex characters, must not appear
            // anywhere in out.
            EXPECT_EQ(Hex(out).find(c.lastBlock.substr(0, 8)), std::string::npos);
        }
    }

    // A ciphertext that ends inside a block.
    Bytes param = iv;
    // An AES mechanism with an 8-byte parameter, which the CBC test above shows fills the start of
    // the IV.
    CK_MECHANISM mech = {CKM_AES_CBC_PAD, param.data(), 8};
    std::unique_ptr<AlgMultiPart> dec;
    ASSERT_EQ(factory->CreateDecAlg(&mech, TokenKey(CardKeys()[3]), &dec), CKR_OK);
    // 20 bytes: one AES block and four bytes left over.
    const Bytes cipher = Pattern(20, 4);
    Bytes out(32);
    uint32_t outLen = 32;
    ASSERT_EQ(dec->Update(cipher.data(), 20, out.data(), &outLen), CKR_OK);
    outLen = 32;
    // Update accepted the odd length; Final refuses the four bytes left over.
    EXPECT_EQ(dec->Final(out.data(), &outLen), CKR_ENCRYPTED_DATA_LEN_RANGE);
}

TEST_F(CardMechOnEmulator, CardFailureIsADeviceError)
{
    const CardKey& k = CardKeys()[4];
    Bytes iv(16, 0);
    CK_MECHANISM mech = {CKM_AES_CBC, iv.data(), 16};
    const Bytes plain = Pattern(64, 7);
    Bytes out(64);
    std::unique_ptr<AlgMultiPart> enc;
    ASSERT_EQ(factory->CreateEncAlg(&mech, TokenKey(k), &enc), CKR_OK);
    // From here on, the card answers the INS 2A command with status 6F00.
    Emu().Control("card-fault inject 0x2A 6F00 1 1");
    uint32_t outLen = 64;
    EXPECT_EQ(enc->Do(plain.data(), 64, out.data(), &outLen), CKR_DEVICE_ERROR);

    // A key object naming a slot the card does not have.
    CardKey missing = k;
    missing.slot = 0x7E;
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    // Creation succeeds with the unknown slot; the failure shows only at the first Update.
    ASSERT_EQ(factory->CreateEncAlg(&ecb, TokenKey(missing), &enc), CKR_OK);
    outLen = 64;
    EXPECT_EQ(enc->Update(plain.data(), 64, out.data(), &outLen), CKR_DEVICE_ERROR);
}

}  // namespace
}  // namespace cardmech_test
