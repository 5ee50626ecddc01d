// Shared pieces of the store and manager tests: a token view (card
// directory, cache, file system, store) per simulated process, a log-in
// stand-in, and object builders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/fs/file_cache_shm.h"
#include "common/fs/file_system_zarq.h"
#include "common/fs/file_table.h"
#include "common/obj_store/store_zarq.h"
#include "common/objects/obj_factory.h"
#include "fake_card_token.h"

namespace qx {
namespace store_test {

// Answers only the two queries below: the reference for a user type and the auth info for a
// reference. Every other call returns QXR_NOT_SUPPORTED, so a test that reaches one of them gets a
// failure code, not a silent success.
class FakeAuth : public IAuthManager {
public:
    // Set userIn or soIn to simulate a login. GetAuthInfo reports the flag that belongs to the
    // reference it is asked about.
    bool userIn = false;
    bool soIn = false;
    // CKU_SO maps to kSoPinRef and every other user type maps to kUserPinRef. So any reference
    // other than kSoPinRef reads the userIn flag in GetAuthInfo.
    CK_RV GetRefByP11Type(CK_USER_TYPE userType, uint32_t* reference) override
    {
        *reference = userType == CKU_SO ? kSoPinRef : kUserPinRef;
        return CKR_OK;
    }
    CK_RV GetAuthInfo(uint32_t reference, AuthInfo* info) override
    {
        *info = AuthInfo{2, (reference == kSoPinRef ? soIn : userIn) ? 1u : 0u, 8, 255};
        return CKR_OK;
    }
    CK_RV GetRefByMiniDriverID(uint32_t, uint32_t*) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetChallenge(uint8_t*, CK_ULONG) override { return QXR_NOT_SUPPORTED; }
    CK_RV ForgetChallenge() override { return QXR_NOT_SUPPORTED; }
    CK_RV ReAuthenticate() override { return QXR_NOT_SUPPORTED; }
    CK_RV Authenticate(uint32_t, const uint8_t*, CK_ULONG, uint32_t) override { return QXR_NOT_SUPPORTED; }
    CK_RV CancelAuthenticate() override { return QXR_NOT_SUPPORTED; }
    CK_RV AuthenticateChallenge(uint32_t, const uint8_t*, CK_ULONG) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetLoginFlag(uint8_t) override { return QXR_NOT_SUPPORTED; }
    CK_RV Deauthenticate(uint32_t) override { return QXR_NOT_SUPPORTED; }
    CK_RV ChangeAuthenticator(uint32_t, const uint8_t*, CK_ULONG, const uint8_t*, CK_ULONG) override
    {
        return QXR_NOT_SUPPORTED;
    }
    CK_RV UnblockAuthenticator(uint32_t, const uint8_t*, CK_ULONG) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetAuthMaxTries(uint32_t, uint32_t*) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetAuthLeftTries(uint32_t, uint32_t*) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetCacheUPinSha1(uint8_t*, uint32_t*) override { return QXR_NOT_SUPPORTED; }
    CK_RV GetCachedPin(uint8_t*, uint32_t*) override { return QXR_NOT_SUPPORTED; }
    CK_RV SetTries(uint32_t, uint8_t, uint8_t) override { return QXR_NOT_SUPPORTED; }
};

// The table records and card files a low-level initialisation leaves.
inline void WriteInitialisedCard(const std::string& dir)
{
    // Sets six fields of one table record. For a directory entry the file name is empty, and for
    // the card-level file the directory name is empty.
    auto rec = [](uint16_t fid, const std::string& d, const std::string& f, uint16_t acl, uint16_t size,
                  uint16_t capacity) {
        tagFILE_RECORD r;
        r.fid = fid;
        r.SetDirName(d);
        r.SetFileName(f);
        r.acl = acl;
        r.size = size;
        r.capacity = capacity;
        return r;
    };
    // Records are encoded in this vector order into consecutive table slots. Directory entries use
    // DIRECTORY_FID with zero ACL, size and capacity. File entries carry their own fid, ACL, used
    // size and capacity.
    const std::vector<tagFILE_RECORD> records = {rec(DIRECTORY_FID, "mscp", "", 0, 0, 0),
                                                 rec(DIRECTORY_FID, "pkcs11", "", 0, 0, 0),
                                                 rec(DIRECTORY_FID, "internal", "", 0, 0, 0),
                                                 rec(0x2400, "mscp", "cmapfile", 0xD000, 0, 3072),
                                                 rec(0x2420, "internal", "containermap", 0xD000, 1024, 1024),
                                                 rec(0x2440, "", "cardid", 0x9300, 16, 16),
                                                 rec(DIRECTORY_FID, "tkinfdir", "", 0, 0, 0),
                                                 rec(0x2460, "tkinfdir", "tokeninfo", 0xDB00, 48, 48)};
    // The table always has all kFileTableRecords slots, zero-filled, so every slot after the
    // eighth record stays zero. Record i lands at byte offset i * kFileRecordSize.
    std::vector<uint8_t> table(kFileTableRecords * kFileRecordSize, 0);
    for (size_t i = 0; i < records.size(); ++i) records[i].Encode(table.data() + i * kFileRecordSize);
    WriteCardFile(dir, kFileTableFid, table);
    // Each card file is written at its record's capacity, all zeros. For example, cmapfile gets
    // 3072 bytes although its record says size 0.
    WriteCardFile(dir, 0x2400, std::vector<uint8_t>(3072, 0));
    WriteCardFile(dir, 0x2420, std::vector<uint8_t>(1024, 0));
    WriteCardFile(dir, 0x2440, std::vector<uint8_t>(16, 0));
    WriteCardFile(dir, 0x2460, std::vector<uint8_t>(48, 0));
}

// One process's view of the token: its own token object, cache, file
// system and store over the shared card directory.
struct TokenView {
    // Members are constructed in declaration order: token, auth, cache, fs, store. Each
    // initialiser therefore receives pointers only to members that already exist.
    TokenView(const std::string& cardDir, const std::string& serial)
        : token(cardDir),
          cache(&token, serial, kFileTableFid, kFileTableRecords, 0x10000),
          fs(&cache, &token, kFileTableFid, serial),
          store(&fs, &token, serial)
    {
        // token.auth is set only here, after cache, fs and store have been constructed.
        token.auth = &auth;
    }
    FakeCardToken token;
    FakeAuth auth;
    CFileCacheShm cache;
    CFileSystemZarq fs;
    CStoreZarq store;

    // Reads a whole file from the pkcs11 directory. On any non-OK status it returns the single
    // byte 0xEE, so a test can tell a failed read from an empty file.
    std::vector<uint8_t> ReadObjectFile(const std::string& name)
    {
        std::vector<uint8_t> bytes;
        uint32_t cookie = 0;
        if (fs.ReadFile("pkcs11", name, 0, bytes, cookie) != CKR_OK) bytes.assign(1, 0xEE);
        return bytes;
    }
    // The EnumFiles status is ignored and the subdirectory list is discarded. The caller sees only
    // whatever file names were appended.
    std::vector<std::string> ObjectFiles()
    {
        std::vector<std::string> dirs, files;
        uint32_t cookie = 0;
        fs.EnumFiles("pkcs11", dirs, files, cookie);
        return files;
    }
};

// A fresh card directory, initialised, and a serial unique to the test.
struct CardFixtureBase {
    // Default member initialisers run before the constructor body, so the directory exists before
    // WriteInitialisedCard fills it.
    std::string dir = MakeCardDir();
    std::string serial;
    CardFixtureBase()
    {
        // One counter is shared by every fixture in the process and is incremented per
        // construction. The serial is a fixed prefix, then the counter as four hex digits, then
        // the process id as eight. For example, the third fixture in process 0x1234 gets the
        // prefix followed by "0003" and "00001234".
        static int counter = 0;
        char text[32];
        std::snprintf(text, sizeof text, "5A51%04X%08X", ++counter, static_cast<unsigned>(getpid()));
        serial = text;
        WriteInitialisedCard(dir);
    }
    // The directory is removed when the fixture is destroyed, so no card files outlive a test.
    ~CardFixtureBase() { RemoveCardDir(dir); }
};

// Wraps a pointer and a length without copying, so the value must stay alive for as long as the
// attribute is used. The const_cast is only there because pValue is non-const.
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    CK_ATTRIBUTE a;
    a.type = type;
    a.pValue = const_cast<void*>(value);
    a.ulValueLen = length;
    return a;
}

// Objects through the factory, as the session layer makes them.
inline IObjPtr MakeDataObject(const std::string& label, const std::vector<uint8_t>& value)
{
    // cls, yes, label and value must outlive CreateObject, because t only points at them.
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_TOKEN, &yes, 1),
                        Attr(CKA_LABEL, label.data(), label.size()), Attr(CKA_VALUE, value.data(), value.size())};
    return ObjFactory::CreateObject(t, 4);
}

// exchange becomes CKA_DECRYPT for a private key and CKA_ENCRYPT for any other class. The public
// exponent is always 01 00 01 (65537).
inline IObjPtr MakeRsaKey(CK_OBJECT_CLASS cls, const std::vector<uint8_t>& modulus, uint32_t fid, bool exchange,
                          bool token = true)
{
    CK_KEY_TYPE kt = CKK_RSA;
    CK_BBOOL tok = token ? CK_TRUE : CK_FALSE;
    CK_BBOOL flag = exchange ? CK_TRUE : CK_FALSE;
    CK_ULONG fidValue = fid;
    std::vector<uint8_t> e = {1, 0, 1};
    std::vector<CK_ATTRIBUTE> t = {Attr(CKA_CLASS, &cls, sizeof cls),
                                   Attr(CKA_KEY_TYPE, &kt, sizeof kt),
                                   Attr(CKA_TOKEN, &tok, 1),
                                   Attr(CKA_MODULUS, modulus.data(), modulus.size()),
                                   Attr(CKA_PUBLIC_EXPONENT, e.data(), e.size()),
                                   Attr(cls == CKO_PRIVATE_KEY ? CKA_DECRYPT : CKA_ENCRYPT, &flag, 1)};
    // A fid of 0 adds no CKA_VENDOR_KEY_FID. When it is added, the value is sizeof(CK_ULONG)
    // bytes.
    if (fid) t.push_back(Attr(CKA_VENDOR_KEY_FID, &fidValue, sizeof fidValue));
    return ObjFactory::CreateObject(t.data(), t.size());
}

inline IObjPtr MakeSecretKey(CK_KEY_TYPE kt, uint32_t fid)
{
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG fidValue = fid;
    // CKK_AES gets 16 bytes of 0x11 and any other key type gets 24.
    std::vector<uint8_t> value(kt == CKK_AES ? 16 : 24, 0x11);
    CK_ATTRIBUTE t[] = {Attr(CKA_CLASS, &cls, sizeof cls), Attr(CKA_KEY_TYPE, &kt, sizeof kt), Attr(CKA_TOKEN, &yes, 1),
                        Attr(CKA_VALUE, value.data(), value.size()),
                        Attr(CKA_VENDOR_KEY_FID, &fidValue, sizeof fidValue)};
    // Unlike MakeRsaKey, the fid attribute is always present here, even when fid is 0.
    return ObjFactory::CreateObject(t, 5);
}

// Produces uppercase hex, two digits per byte, high nibble first. For example, {0x0A, 0xF3} gives
// "0AF3", and empty input gives "".
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace store_test
}  // namespace qx
