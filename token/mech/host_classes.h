// The card factory's answers for token keys that need no card secret: public
// key operations, RC2 and RC4, the longer SHA-2 digests, keys generated on the
// host, and wrapping and unwrapping. Each is its host class, filed for the
// card, with results bit for bit those of the host class.
#pragma once

#include "common/algs/cipher_soft.h"
#include "common/algs/digest_soft.h"
#include "common/algs/keygen_soft.h"
#include "common/algs/pk/dh.h"
#include "common/algs/pk/ecc_alg.h"
#include "common/algs/pk/rsa_pub.h"
#include "common/algs/pk/rsa_verify.h"
#include "common/algs/pk/wrap.h"

namespace qx {

// Declared only so each class can take the pointer in its constructor; none of them uses it.
class ICardMechanisms;

// The token is not needed: everything runs on the host from the key object.
#define QX_HOST_COMPUTED_CARD_CLASS(cls, base) \
    class cls : public base {                  \
    public:                                    \
        explicit cls(ICardMechanisms*) {}      \
    }

// Each class adds nothing but that constructor. Every operation is the soft base's, so a change to
// a soft class changes its card class too. Each base must be default-constructible, because the
// macro's constructor initialises it implicitly.
QX_HOST_COMPUTED_CARD_CLASS(RSAPKCSPubHardEncrypt, RSAPKCSPubSoftEncrypt);
QX_HOST_COMPUTED_CARD_CLASS(RSAX509PubHardEncrypt, RSAX509PubSoftEncrypt);
QX_HOST_COMPUTED_CARD_CLASS(RSAOAEPPubHardEncrypt, RSAOAEPPubSoftEncrypt);
QX_HOST_COMPUTED_CARD_CLASS(RSAPKCSPubHardVerify, RSAPKCSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSAX509PubHardVerify, RSAX509PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSAX931PubHardVerify, RSAX931PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSAX931Sha1PubHardVerify, RSAX931Sha1PubSoftVerify);
// PSS verification keeps the soft base's parameter handling unchanged.
QX_HOST_COMPUTED_CARD_CLASS(RSAPSSPubHardVerify, RSAPSSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSAMD2PubHardVerify, RSAMD2PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSAMD5PubHardVerify, RSAMD5PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA1PubHardVerify, RSASHA1PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA224PubHardVerify, RSASHA224PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA256PubHardVerify, RSASHA256PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA384PubHardVerify, RSASHA384PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA512PubHardVerify, RSASHA512PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA1PSSPubHardVerify, RSASHA1PSSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA224PSSPubHardVerify, RSASHA224PSSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA256PSSPubHardVerify, RSASHA256PSSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA384PSSPubHardVerify, RSASHA384PSSPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(RSASHA512PSSPubHardVerify, RSASHA512PSSPubSoftVerify);
// Verify-recover, like verify, needs only the public key object.
QX_HOST_COMPUTED_CARD_CLASS(RSAPKCSPubHardVerifyRecover, RSAPKCSPubSoftVerifyRecover);
// ECDSA verification runs on the host from the public key. Signing goes to the card through
// ECCPrvHard.
QX_HOST_COMPUTED_CARD_CLASS(ECCECDSAPubHardVerify, ECCECDSAPubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(ECCECDSASHA1PubHardVerify, ECCECDSASHA1PubSoftVerify);
QX_HOST_COMPUTED_CARD_CLASS(ECCECDSASHA256PubHardVerify, ECCECDSASHA256PubSoftVerify);
// RC2 and RC4 use the key value held in the object, not a card slot.
QX_HOST_COMPUTED_CARD_CLASS(RC2ECBHardEnc, RC2ECBSoftEnc);
QX_HOST_COMPUTED_CARD_CLASS(RC2ECBHardDec, RC2ECBSoftDec);
QX_HOST_COMPUTED_CARD_CLASS(RC2CBCHardEnc, RC2CBCSoftEnc);
QX_HOST_COMPUTED_CARD_CLASS(RC2CBCHardDec, RC2CBCSoftDec);
QX_HOST_COMPUTED_CARD_CLASS(RC2CBCPADHardEnc, RC2CBCPADSoftEnc);
QX_HOST_COMPUTED_CARD_CLASS(RC2CBCPADHardDec, RC2CBCPADSoftDec);
QX_HOST_COMPUTED_CARD_CLASS(RC4HardEnc, RC4SoftEnc);
QX_HOST_COMPUTED_CARD_CLASS(RC4HardDec, RC4SoftDec);
// Only these digests run on the host. SHA-1 and SHA-256 for the card factory are card classes in
// digest_hard.h.
QX_HOST_COMPUTED_CARD_CLASS(MD2Hard, MD2Soft);
QX_HOST_COMPUTED_CARD_CLASS(MD5Hard, MD5Soft);
QX_HOST_COMPUTED_CARD_CLASS(SHA224Hard, SHA224Soft);
QX_HOST_COMPUTED_CARD_CLASS(SHA384Hard, SHA384Soft);
QX_HOST_COMPUTED_CARD_CLASS(SHA512SHard, SHA512Soft);
// Keys generated here get no card key file; the host soft classes make them.
QX_HOST_COMPUTED_CARD_CLASS(GenerateKeyRC2Hard, GenerateKeyRC2Soft);
QX_HOST_COMPUTED_CARD_CLASS(GenerateKeyRC4Hard, GenerateKeyRC4Soft);
QX_HOST_COMPUTED_CARD_CLASS(GenerateKeyGenericHard, GenerateKeyGenericSoft);
// A DH pair is made entirely on the host.
QX_HOST_COMPUTED_CARD_CLASS(GenerateKeyPairDHHard, GenerateKeyPairDHSoft);
// Wrapping with an RSA public key needs no card secret, so it stays on the host.
QX_HOST_COMPUTED_CARD_CLASS(WrapSecKeyWithRSAPubHard, WrapSecKeyWithRSAPubSoft);
// This base is UnwrapKey itself, not a class with a soft name.
QX_HOST_COMPUTED_CARD_CLASS(UnwrapKeyHard, UnwrapKey);

#undef QX_HOST_COMPUTED_CARD_CLASS

}  // namespace qx
