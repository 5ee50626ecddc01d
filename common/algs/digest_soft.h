// The software digests: MD2 and MD5 over mbedtls, SHA-1 and
// SHA-224/256/384/512 over OpenSSL.
#pragma once

#include <cstring>

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <openssl/evp.h>

#include "common/algs/alg.h"

namespace qx {

// Init starts the hash, Update feeds it, Final and Do write the digest
// (GetBlockSize bytes). A null outLen is accepted: the digest is written and
// no length reported. Do needs no Init and restarts from nothing; right after
// Init (or a length query) the hash is already at its start and is not
// started twice.
class DigestSoft : public AlgMultiPart {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DIGEST; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

protected:
    // False when the hash could not be started (no memory).
    virtual bool Start() = 0;
    virtual void Feed(const uint8_t* in, size_t len) = 0;
    virtual void Finish(uint8_t* out) = 0;

private:
    void Restart() { atStart_ = Start(); }

    // Started and fed nothing since.
    bool atStart_ = false;
};

class MD2Soft : public DigestSoft {
public:
    MD2Soft() { mbedtls_md2_init(&ctx_); }
    ~MD2Soft() override { mbedtls_md2_free(&ctx_); }
    uint32_t GetBlockSize() const override { return 16; }

protected:
    bool Start() override { return mbedtls_md2_starts_ret(&ctx_) == 0; }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_md2_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override { mbedtls_md2_finish_ret(&ctx_, out); }

private:
    mbedtls_md2_context ctx_;
};

class MD5Soft : public DigestSoft {
public:
    MD5Soft() { mbedtls_md5_init(&ctx_); }
    ~MD5Soft() override { mbedtls_md5_free(&ctx_); }
    uint32_t GetBlockSize() const override { return 16; }

protected:
    bool Start() override { return mbedtls_md5_starts_ret(&ctx_) == 0; }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_md5_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override { mbedtls_md5_finish_ret(&ctx_, out); }

private:
    mbedtls_md5_context ctx_;
};

// SHA-1 and the SHA-2 family over OpenSSL's EVP interface, which is several
// times faster than mbedtls on long inputs. The implementation is fetched once
// per process (a start with the plain EVP_sha256() and the like looks it up
// again every time) and never freed, since the library may be cleaned up
// before this file's statics at exit. A failed step (no memory) leaves the
// context unusable and the digest all zero bytes, never a stale value.
template <const EVP_MD* (*Md)(), uint32_t Size>
class EvpDigestSoft : public DigestSoft {
public:
    EvpDigestSoft() : ctx_(EVP_MD_CTX_new()) {}
    ~EvpDigestSoft() override { EVP_MD_CTX_free(ctx_); }
    EvpDigestSoft(const EvpDigestSoft&) = delete;
    EvpDigestSoft& operator=(const EvpDigestSoft&) = delete;
    uint32_t GetBlockSize() const override { return Size; }

protected:
    bool Start() override
    {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, Fetched(), nullptr) == 1;
        return ok_;
    }
    void Feed(const uint8_t* in, size_t len) override { ok_ = ok_ && EVP_DigestUpdate(ctx_, in, len) == 1; }
    void Finish(uint8_t* out) override
    {
        uint8_t full[EVP_MAX_MD_SIZE] = {};
        unsigned int length = 0;
        if (!(ok_ && EVP_DigestFinal_ex(ctx_, full, &length) == 1 && length == Size)) std::memset(full, 0, sizeof full);
        std::memcpy(out, full, Size);
        ok_ = false;
    }

private:
    static const EVP_MD* Fetched()
    {
        static const EVP_MD* const md = [] {
            const EVP_MD* fetched = EVP_MD_fetch(nullptr, EVP_MD_get0_name(Md()), nullptr);
            return fetched != nullptr ? fetched : Md();
        }();
        return md;
    }

    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

class SHA1Soft : public EvpDigestSoft<EVP_sha1, 20> {};
class SHA224Soft : public EvpDigestSoft<EVP_sha224, 28> {};
class SHA256Soft : public EvpDigestSoft<EVP_sha256, 32> {};
class SHA384Soft : public EvpDigestSoft<EVP_sha384, 48> {};
class SHA512Soft : public EvpDigestSoft<EVP_sha512, 64> {};

}  // namespace qx
