// The software digests MD2, MD5, SHA-1 and SHA-224/256/384/512 over mbedtls.
#pragma once

#include <cstring>

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "common/algs/alg.h"

namespace qx {

// Init starts the hash, Update feeds it, Final and Do write the digest
// (GetBlockSize bytes). A null outLen is accepted: the digest is written and
// no length reported. Do needs no Init and restarts from nothing.
class DigestSoft : public AlgMultiPart {
public:
    uint32_t GetFunc() const override { return QX_MECH_FUNC_DIGEST; }
    CK_RV Init(const CK_MECHANISM* mechanism, const IObjPtr& key) override;
    CK_RV Update(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;
    CK_RV Final(uint8_t* out, uint32_t* outLen) override;
    CK_RV Do(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t* outLen) override;

protected:
    virtual void Start() = 0;
    virtual void Feed(const uint8_t* in, size_t len) = 0;
    virtual void Finish(uint8_t* out) = 0;
};

class MD2Soft : public DigestSoft {
public:
    MD2Soft() { mbedtls_md2_init(&ctx_); }
    ~MD2Soft() override { mbedtls_md2_free(&ctx_); }
    uint32_t GetBlockSize() const override { return 16; }

protected:
    void Start() override { mbedtls_md2_starts_ret(&ctx_); }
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
    void Start() override { mbedtls_md5_starts_ret(&ctx_); }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_md5_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override { mbedtls_md5_finish_ret(&ctx_, out); }

private:
    mbedtls_md5_context ctx_;
};

class SHA1Soft : public DigestSoft {
public:
    SHA1Soft() { mbedtls_sha1_init(&ctx_); }
    ~SHA1Soft() override { mbedtls_sha1_free(&ctx_); }
    uint32_t GetBlockSize() const override { return 20; }

protected:
    void Start() override { mbedtls_sha1_starts_ret(&ctx_); }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_sha1_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override { mbedtls_sha1_finish_ret(&ctx_, out); }

private:
    mbedtls_sha1_context ctx_;
};

// SHA-224 and SHA-256 share the context; Is224 picks the initial values.
template <int Is224>
class SHA256FamilySoft : public DigestSoft {
public:
    SHA256FamilySoft() { mbedtls_sha256_init(&ctx_); }
    ~SHA256FamilySoft() override { mbedtls_sha256_free(&ctx_); }
    uint32_t GetBlockSize() const override { return Is224 ? 28 : 32; }

protected:
    void Start() override { mbedtls_sha256_starts_ret(&ctx_, Is224); }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_sha256_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override {
        uint8_t full[32];
        mbedtls_sha256_finish_ret(&ctx_, full);
        std::memcpy(out, full, GetBlockSize());
    }

private:
    mbedtls_sha256_context ctx_;
};

template <int Is384>
class SHA512FamilySoft : public DigestSoft {
public:
    SHA512FamilySoft() { mbedtls_sha512_init(&ctx_); }
    ~SHA512FamilySoft() override { mbedtls_sha512_free(&ctx_); }
    uint32_t GetBlockSize() const override { return Is384 ? 48 : 64; }

protected:
    void Start() override { mbedtls_sha512_starts_ret(&ctx_, Is384); }
    void Feed(const uint8_t* in, size_t len) override { mbedtls_sha512_update_ret(&ctx_, in, len); }
    void Finish(uint8_t* out) override {
        uint8_t full[64];
        mbedtls_sha512_finish_ret(&ctx_, full);
        std::memcpy(out, full, GetBlockSize());
    }

private:
    mbedtls_sha512_context ctx_;
};

class SHA224Soft : public SHA256FamilySoft<1> {};
class SHA256Soft : public SHA256FamilySoft<0> {};
class SHA384Soft : public SHA512FamilySoft<1> {};
class SHA512Soft : public SHA512FamilySoft<0> {};

}  // namespace qx
