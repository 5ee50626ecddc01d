#!/usr/bin/python3
"""Writes known_answers.inc, the known-answer tables of the algorithm tests.

Sources, all independent of the module: the NIST CAVP and RFC files of Debian's
python3-cryptography-vectors package (SHA, MD5, HMAC, AES, TDES, ARC4), RFC 1319
(MD2) and RFC 2268 (RC2) typed in, python3-cryptography (padded CBC of AES,
triple DES and DES), the openssl command line with the legacy provider (RC2
CBC), and a plain MD2 written from RFC 1319 for HMAC-MD2 with 64-byte pads.
Run with Debian's interpreter: /usr/bin/python3 make_vectors.py > known_answers.inc
"""
import hmac
import os
import random
import subprocess
import sys

import cryptography_vectors
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VEC = os.path.dirname(cryptography_vectors.__file__)


def records(path):
    """The blank-line separated KEY = VALUE records of a CAVP or RFC file, with their section."""
    out, cur, section = [], {}, None
    for line in open(os.path.join(VEC, path)):
        line = line.strip()
        if line.startswith('['):
            section = line.strip('[]')
            continue
        if line.startswith('#'):
            continue
        if not line:
            if cur:
                out.append(cur)
                cur = {}
            continue
        if '=' in line:
            k, v = (x.strip() for x in line.split('=', 1))
            cur[k] = v
            cur['_section'] = section
    if cur:
        out.append(cur)
    return out


# --- MD2 from RFC 1319, checked against the RFC's own suite below ---
PI_SUBST = [
    41, 46, 67, 201, 162, 216, 124, 1, 61, 54, 84, 161, 236, 240, 6, 19, 98, 167, 5, 243, 192, 199, 115, 140,
    152, 147, 43, 217, 188, 76, 130, 202, 30, 155, 87, 60, 253, 212, 224, 22, 103, 66, 111, 24, 138, 23, 229, 18,
    190, 78, 196, 214, 218, 158, 222, 73, 160, 251, 245, 142, 187, 47, 238, 122, 169, 104, 121, 145, 21, 178, 7, 63,
    148, 194, 16, 137, 11, 34, 95, 33, 128, 127, 93, 154, 90, 144, 50, 39, 53, 62, 204, 231, 191, 247, 151, 3, 255,
    25, 48, 179, 72, 165, 181, 209, 215, 94, 146, 42, 172, 86, 170, 198, 79, 184, 56, 210, 150, 164, 125, 182, 118,
    252, 107, 226, 156, 116, 4, 241, 69, 157, 112, 89, 100, 113, 135, 32, 134, 91, 207, 101, 230, 45, 168, 2, 27,
    96, 37, 173, 174, 176, 185, 246, 28, 70, 97, 105, 52, 64, 126, 15, 85, 71, 163, 35, 221, 81, 175, 58, 195, 92,
    249, 206, 186, 197, 234, 38, 44, 83, 13, 110, 133, 40, 132, 9, 211, 223, 205, 244, 65, 129, 77, 82, 106, 220,
    55, 200, 108, 193, 171, 250, 36, 225, 123, 8, 12, 189, 177, 74, 120, 136, 149, 139, 227, 99, 232, 109, 233,
    203, 213, 254, 59, 0, 29, 57, 242, 239, 183, 14, 102, 88, 208, 228, 166, 119, 114, 248, 235, 117, 75, 10, 49,
    68, 80, 180, 143, 237, 31, 26, 219, 153, 141, 51, 159, 17, 131, 20]


class MD2:
    digest_size = 16
    block_size = 64  # what the module's HMAC-MD2 pads to

    def __init__(self, data=b''):
        self.buf = b''
        self.update(data)

    def update(self, data):
        self.buf += data

    def copy(self):
        return MD2(self.buf)

    def hexdigest(self):
        return self.digest().hex()

    def digest(self):
        msg = bytearray(self.buf)
        n = 16 - len(msg) % 16
        msg += bytes([n]) * n
        c, last = bytearray(16), 0
        for i in range(0, len(msg), 16):
            for j in range(16):
                c[j] ^= PI_SUBST[msg[i + j] ^ last]
                last = c[j]
        msg += c
        x = bytearray(48)
        for i in range(0, len(msg), 16):
            for j in range(16):
                x[16 + j] = msg[i + j]
                x[32 + j] = x[16 + j] ^ x[j]
            t = 0
            for j in range(18):
                for k in range(48):
                    x[k] ^= PI_SUBST[t]
                    t = x[k]
                t = (t + j) % 256
        return bytes(x[:16])


RFC1319 = [
    (b'', '8350e5a3e24c153df2275c9f80692773'),
    (b'a', '32ec01ec4a6dac72c0ab96fb34c0b5d1'),
    (b'abc', 'da853b0d3f88d99b30283a69e6ded6bb'),
    (b'message digest', 'ab4f496bfb2a530b219ff33031fe06b0'),
    (b'abcdefghijklmnopqrstuvwxyz', '4e8ddff3650292ab5a4108c3aa47940b'),
    (b'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789', 'da33def2a42df13975352846c30338cd'),
    (b'1234567890' * 8, 'd5976f79d83d3a0dc9806c3c66f3efd8'),
]
for m, d in RFC1319:
    assert MD2(m).digest().hex() == d, m

# RFC 2268 section 5: key, effective bits, plaintext, ciphertext.
RFC2268 = [
    ('0000000000000000', 63, '0000000000000000', 'ebb773f993278eff'),
    ('ffffffffffffffff', 64, 'ffffffffffffffff', '278b27e42e2f0d49'),
    ('3000000000000000', 64, '1000000000000001', '30649edf9be7d2c2'),
    ('88', 64, '0000000000000000', '61a8a244adacccf0'),
    ('88bca90e90875a', 64, '0000000000000000', '6ccf4308974c267f'),
    ('88bca90e90875a7f0f79c384627bafb2', 64, '0000000000000000', '1a807d272bbe5db1'),
    ('88bca90e90875a7f0f79c384627bafb2', 128, '0000000000000000', '2269552ab0f85ca6'),
    ('88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e', 129, '0000000000000000',
     '5b78d3a43dfff1f1'),
]


def emit(name, rows):
    print('static const %s[] = {' % name)
    for r in rows:
        print('    {%s},' % ', '.join(r))
    print('};\n')


def s(x):
    return '"%s"' % x


def main():
    random.seed(2268)
    print('// Known answers for the algorithm tests, written by make_vectors.py from')
    print('// independent sources (NIST CAVP and RFC files, python3-cryptography,')
    print('// the openssl command line). Do not edit by hand.\n')

    # Digests: every 8th CAVP short message (with the empty one) and the first long message.
    rows = []
    for m, d in RFC1319:
        rows.append(('CKM_MD2', s(m.hex()), s(d)))
    for r in records('hashes/MD5/rfc-1321.txt'):
        msg = r['Msg'] if int(r['Len']) else ''
        rows.append(('CKM_MD5', s(msg), s(r['MD'])))
    for mech, base in [('CKM_SHA_1', 'SHA1/SHA1'), ('CKM_SHA224', 'SHA2/SHA224'), ('CKM_SHA256', 'SHA2/SHA256'),
                       ('CKM_SHA384', 'SHA2/SHA384'), ('CKM_SHA512', 'SHA2/SHA512')]:
        short = [r for r in records('hashes/%sShortMsg.rsp' % base) if 'Msg' in r]
        for r in short[::8]:
            msg = r['Msg'] if int(r['Len']) else ''
            rows.append((mech, s(msg), s(r['MD'])))
        r = [r for r in records('hashes/%sLongMsg.rsp' % base) if 'Msg' in r][0]
        rows.append((mech, s(r['Msg']), s(r['MD'])))
    emit('DigestVector kDigestVectors', rows)

    # HMAC: RFC 2202 and 4231 (full-length MACs only), and HMAC-MD2 with 64-byte pads.
    rows = []
    for mech, path in [('CKM_MD5_HMAC', 'rfc-2202-md5.txt'), ('CKM_SHA_1_HMAC', 'rfc-2202-sha1.txt'),
                       ('CKM_SHA224_HMAC', 'rfc-4231-sha224.txt'), ('CKM_SHA256_HMAC', 'rfc-4231-sha256.txt'),
                       ('CKM_SHA384_HMAC', 'rfc-4231-sha384.txt'), ('CKM_SHA512_HMAC', 'rfc-4231-sha512.txt')]:
        for r in records('HMAC/' + path):
            if 'Key' in r:
                rows.append((mech, s(r['Key']), s(r['Msg']), s(r['MD'])))
    md2_cases = [(b'\x0b' * 20, b'Hi There'), (b'Jefe', b'what do ya want for nothing?'),
                 (b'\xaa' * 80, b'Test Using Larger Than Block-Size Key - Hash Key First'), (b'', b'')]
    for key, msg in md2_cases:
        mac = hmac.new(key, msg, MD2).hexdigest()
        rows.append(('CKM_MD2_HMAC', s(key.hex()), s(msg.hex()), s(mac)))
    emit('HmacVector kHmacVectors', rows)

    # Block ciphers without padding: CAVP MMT (multi-block) plus a few KATs.
    rows = []

    def cavp(mech, path, keyfn, step=1):
        for r in [r for r in records(path) if 'COUNT' in r][::step]:
            enc = r['_section'] == 'ENCRYPT'
            rows.append((mech, 'true' if enc else 'false', s(keyfn(r)), s(r.get('IV', '')),
                         s(r['PLAINTEXT'] if enc else r['CIPHERTEXT']),
                         s(r['CIPHERTEXT'] if enc else r['PLAINTEXT'])))

    for bits in (128, 192, 256):
        cavp('CKM_AES_ECB', 'ciphers/AES/ECB/ECBMMT%d.rsp' % bits, lambda r: r['KEY'])
        cavp('CKM_AES_CBC', 'ciphers/AES/CBC/CBCMMT%d.rsp' % bits, lambda r: r['KEY'])
        cavp('CKM_AES_ECB', 'ciphers/AES/ECB/ECBVarKey%d.rsp' % bits, lambda r: r['KEY'], 37)
    three = lambda r: r['KEY1'] + r['KEY2'] + r['KEY3']
    two = lambda r: r['KEY1'] + r['KEY2']
    cavp('CKM_DES3_ECB', 'ciphers/3DES/ECB/TECBMMT3.rsp', three)
    cavp('CKM_DES3_CBC', 'ciphers/3DES/CBC/TCBCMMT3.rsp', three)
    cavp('CKM_DES3_ECB', 'ciphers/3DES/ECB/TECBMMT2.rsp', two)
    cavp('CKM_DES3_CBC', 'ciphers/3DES/CBC/TCBCMMT2.rsp', two)
    # KEY1 = KEY2 = KEY3: single DES.
    cavp('CKM_DES_ECB', 'ciphers/3DES/ECB/TECBMMT1.rsp', lambda r: r['KEY1'])
    cavp('CKM_DES_CBC', 'ciphers/3DES/CBC/TCBCMMT1.rsp', lambda r: r['KEY1'])
    cavp('CKM_DES_ECB', 'ciphers/3DES/ECB/TECBvarkey.rsp', lambda r: r['KEYs'], 7)
    emit('CipherVector kCipherVectors', rows)

    rows = [(s(k), str(b), s(p), s(c)) for k, b, p, c in RFC2268]
    emit('Rc2EcbVector kRc2EcbVectors', rows)

    # RC4: RFC 6229 key streams at their offsets (plaintext zeros).
    rows = []
    for bits in (40, 56, 64, 80, 128, 192, 256):
        for r in records('ciphers/ARC4/rfc-6229-%d.txt' % bits):
            if 'KEY' in r:
                rows.append((s(r['KEY']), r['OFFSET'], s(r['CIPHERTEXT'])))
    emit('Rc4Vector kRc4Vectors', rows)

    # Padded CBC (and plain RC2 CBC) for every length 0 .. 3 blocks + 1.
    rows = []

    def pyc(mech, algo, key, iv, bs):
        for n in range(0, 3 * bs + 2):
            pt = bytes(random.randrange(256) for _ in range(n))
            p = padding.PKCS7(bs * 8).padder()
            padded = p.update(pt) + p.finalize()
            e = Cipher(algo(key), modes.CBC(iv)).encryptor()
            rows.append((mech, s(key.hex()), '0', s(iv.hex()), s(pt.hex()), s((e.update(padded) + e.finalize()).hex())))

    def rnd(n):
        return bytes(random.randrange(256) for _ in range(n))

    for klen in (16, 24, 32):
        pyc('CKM_AES_CBC_PAD', algorithms.AES, rnd(klen), rnd(16), 16)
    for klen in (16, 24):
        pyc('CKM_DES3_CBC_PAD', algorithms.TripleDES, rnd(klen), rnd(8), 8)
    pyc('CKM_DES_CBC_PAD', algorithms.TripleDES, rnd(8), rnd(8), 8)  # an 8-byte key is single DES

    def rc2(key, iv, pt, pad):
        args = ['openssl', 'enc', '-rc2-cbc', '-provider', 'legacy', '-provider', 'default',
                '-K', key.hex(), '-iv', iv.hex()] + ([] if pad else ['-nopad'])
        return subprocess.run(args, input=pt, capture_output=True, check=True).stdout

    key, iv = rnd(16), rnd(8)  # the command line's RC2 takes 8 x key length effective bits
    for n in range(0, 3 * 8 + 2):
        pt = rnd(n)
        rows.append(('CKM_RC2_CBC_PAD', s(key.hex()), '128', s(iv.hex()), s(pt.hex()), s(rc2(key, iv, pt, True).hex())))
    for n in (8, 16, 40):
        pt = rnd(n)
        rows.append(('CKM_RC2_CBC', s(key.hex()), '128', s(iv.hex()), s(pt.hex()), s(rc2(key, iv, pt, False).hex())))
    emit('PaddedVector kPaddedVectors', rows)


if __name__ == '__main__':
    sys.exit(main())
