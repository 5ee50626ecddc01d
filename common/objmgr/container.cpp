// Container records, name forms, and the classification and check values
// that pair keys with their certificates.
#include "common/objmgr/container.h"

#include "common/objects/ec_point.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace qx {

// Takes the object out of the first slot holding it. For a key it also clears that slot's key file
// reference and the pair's size, so the next save names neither; a certificate slot has no
// reference to clear.
bool key_pair_t::Erase(const IObjPtr& object)
{
    for (size_t type = 0; type < 3; ++type)
        if (objects[type] && objects[type] == object) {
            objects[type].reset();
            if (type != QX_OBJ_CERTIFICATE) references[type] = 0;
            if (type != QX_OBJ_CERTIFICATE) bits = 0;
            return true;
        }
    return false;
}

// Drops only the object; unlike Erase, the reference and size as read stay, so SavedReference
// still gives the key file and a save keeps naming it.
bool key_pair_t::Release(const IObjPtr& object)
{
    for (IObjPtr& held : objects)
        if (held && held == object) {
            held.reset();
            return true;
        }
    return false;
}

bool container_t::Erase(const IObjPtr& object)
{
    // The signature pair is tried first; the exchange pair only when the signature pair did not
    // hold the object.
    return pairs[QX_USAGE_SIGNATURE].Erase(object) || pairs[QX_USAGE_EXCHANGE].Erase(object);
}

bool container_t::Release(const IObjPtr& object)
{
    return pairs[QX_USAGE_SIGNATURE].Release(object) || pairs[QX_USAGE_EXCHANGE].Release(object);
}

// Stores a module map reference as read. A held object stays only when its CKA_VENDOR_KEY_FID
// equals the value: a value of 0, an unreadable fid, or a different one empties the slot. For
// example, a held fid of 0x10 against a value of 0x11 drops the object.
void container_t::SetReference(uint32_t value, QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type)
{
    key_pair_t& pair = pairs[usage];
    pair.references[type] = value;
    IObjPtr& slot = pair.objects[type];
    if (!slot) return;
    unsigned int fid = 0;
    if (value == 0 || slot->GetAttr<CKA_VENDOR_KEY_FID>(fid) != CKR_OK || fid != value) slot.reset();
}

// Only key references count; a certificate alone never makes a container name a key file.
bool container_t::NamesKeyFiles() const
{
    for (const key_pair_t& pair : pairs)
        if (pair.references[QX_OBJ_PRIVATE_KEY] != 0 || pair.references[QX_OBJ_PUBLIC_KEY] != 0) return true;
    return false;
}

// Clears the `type` reference equal to `fid`, and that pair's size, in each pair other than `kept`
// whose slot holds no object; slots with an object keep theirs.
bool container_t::ForgetReference(uint32_t fid, QX_OBJ_TYPE_E type, const key_pair_t* kept)
{
    bool forgot = false;
    for (key_pair_t& pair : pairs)
        if (&pair != kept && !pair.objects[type] && pair.references[type] == fid) {
            pair.references[type] = 0;
            pair.bits = 0;
            forgot = true;
        }
    return forgot;
}

uint32_t container_t::GetReference(QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type) const
{
    const IObjPtr& slot = pairs[usage].objects[type];
    unsigned int fid = 0;
    // An empty slot or an unreadable fid both give 0.
    if (!slot || slot->GetAttr<CKA_VENDOR_KEY_FID>(fid) != CKR_OK) return 0;
    return fid;
}

uint32_t container_t::SavedReference(QX_OBJ_USAGE_E usage, QX_OBJ_TYPE_E type) const
{
    // A held object gives its own fid; an empty slot gives the reference as read, so keys not
    // taken in keep their record.
    return pairs[usage].objects[type] ? GetReference(usage, type) : pairs[usage].references[type];
}

bool container_t::SetName(const std::wstring& text)
{
    // A name longer than kContainerNameUnits is refused with nothing changed. The units are
    // zero-filled first, so a shorter name leaves the zero tail that ReadFiles uses to find the
    // length.
    if (text.size() > kContainerNameUnits) return false;
    name = text;
    units.fill(0);
    ConvertWcharArrayToU2(units.data(), text.data(), text.size());
    return true;
}

void ConvertWcharArrayToU2(uint16_t* units, const wchar_t* text, size_t count)
{
    // Keeps only the low 16 bits of each character.
    for (size_t i = 0; i < count; ++i) units[i] = static_cast<uint16_t>(static_cast<uint32_t>(text[i]) & 0xFFFF);
}

void ConvertU2ToWcharArray(const uint16_t* units, wchar_t* text, size_t count)
{
    for (size_t i = 0; i < count; ++i) text[i] = static_cast<wchar_t>(units[i]);
}

// Only RSA and EC keys and X.509 certificates have a type here; any other class, key type or
// certificate type gives CKR_GENERAL_ERROR.
CK_RV GetObjTypeInContainer(const IObj& object, QX_OBJ_TYPE_E& type)
{
    unsigned int objectClass = 0;
    CK_RV rv = object.GetAttr<CKA_CLASS>(objectClass);
    if (rv != CKR_OK) return rv;
    if (objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY) {
        unsigned int keyType = 0;
        rv = object.GetAttr<CKA_KEY_TYPE>(keyType);
        if (rv != CKR_OK) return rv;
        if (keyType != CKK_RSA && keyType != CKK_EC) return CKR_GENERAL_ERROR;
        type = objectClass == CKO_PUBLIC_KEY ? QX_OBJ_PUBLIC_KEY : QX_OBJ_PRIVATE_KEY;
        return CKR_OK;
    }
    if (objectClass == CKO_CERTIFICATE) {
        unsigned int certType = 0;
        rv = object.GetAttr<CKA_CERTIFICATE_TYPE>(certType);
        if (rv != CKR_OK) return rv;
        if (certType != CKC_X_509) return CKR_GENERAL_ERROR;
        type = QX_OBJ_CERTIFICATE;
        return CKR_OK;
    }
    return CKR_GENERAL_ERROR;
}

CK_RV GetObjUsageInContainer(const IObj& object, QX_OBJ_TYPE_E type, QX_OBJ_USAGE_E& usage)
{
    // The key's own flag decides the usage (CKA_ENCRYPT for a public key, CKA_DECRYPT for a
    // private one): set means exchange, clear means signature. Certificates get no usage here.
    if (type != QX_OBJ_PUBLIC_KEY && type != QX_OBJ_PRIVATE_KEY) return CKR_GENERAL_ERROR;
    unsigned char flag = 0;
    const CK_RV rv = type == QX_OBJ_PUBLIC_KEY ? object.GetAttr<CKA_ENCRYPT>(flag) : object.GetAttr<CKA_DECRYPT>(flag);
    if (rv != CKR_OK) return rv;
    usage = flag ? QX_USAGE_EXCHANGE : QX_USAGE_SIGNATURE;
    return CKR_OK;
}

namespace {

CK_RV CertificateModulus(const ByteVector& der, ByteVector& value)
{
    // The certificate is freed on every path. A parse failure, or a key that is not RSA, gives
    // CKR_GENERAL_ERROR.
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    CK_RV rv = CKR_GENERAL_ERROR;
    if (!der.empty() && mbedtls_x509_crt_parse_der(&crt, der.data(), der.size()) == 0 &&
        mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_RSA) {
        mbedtls_mpi n;
        mbedtls_mpi_init(&n);
        if (mbedtls_rsa_export(mbedtls_pk_rsa(crt.pk), &n, nullptr, nullptr, nullptr, nullptr) == 0) {
            // The value is big-endian at the modulus's minimal byte length, matching the form
            // CKA_MODULUS is compared in.
            value.assign(mbedtls_mpi_size(&n), 0);
            if (mbedtls_mpi_write_binary(&n, value.data(), value.size()) == 0) rv = CKR_OK;
        }
        mbedtls_mpi_free(&n);
    }
    mbedtls_x509_crt_free(&crt);
    return rv;
}

}  // namespace

CK_RV GetCheckValue(const IObj& object, QX_OBJ_TYPE_E type, ByteVector& value)
{
    unsigned int keyType = 0;
    // A key whose type cannot be read falls through to the certificate path and is read as
    // CKA_VALUE. A certificate with an EC key gets no check value.
    if (type != QX_OBJ_CERTIFICATE && object.GetAttr<CKA_KEY_TYPE>(keyType) == CKR_OK) {
        if (keyType == CKK_RSA) return object.GetAttr<CKA_MODULUS>(value);
        if (keyType == CKK_EC) {
            // Points pair in one form whatever form the token file holds.
            ByteVector stored;
            const CK_RV rv = object.GetAttr<CKA_EC_POINT>(stored);
            if (rv != CKR_OK) return rv;
            // When the stored point does not parse, the stored bytes are used as they are.
            if (!ParseEcPoint(stored.data(), stored.size(), &value)) value = stored;
            return CKR_OK;
        }
        return CKR_GENERAL_ERROR;
    }
    ByteVector der;
    const CK_RV rv = object.GetAttr<CKA_VALUE>(der);
    if (rv != CKR_OK) return rv;
    return CertificateModulus(der, value);
}

}  // namespace qx
