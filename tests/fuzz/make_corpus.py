#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the layouts and the golden
data of the tests (channel known answers, language tables, card answers).
Run from anywhere; rewrites corpus/<target>/seed-* only. The images of the
cache segment, the offset heap and the card state are not written here: their
seeds are images the cache, the heap and the emulated card left in a test run."""
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def vectors():
    text = subprocess.run([sys.executable, os.path.join(ROOT, 'tests/token/channel_vectors.py')],
                          check=True, capture_output=True, text=True).stdout
    out = {}
    for name, body in re.findall(r'static const uint8_t (\w+)\[\] = \{([^}]*)\};', text):
        out[name] = bytes(int(x, 16) for x in re.findall(r'0x([0-9A-Fa-f]{2})', body))
    for name, hexs in re.findall(r'static const char (\w+)\[\] = "([0-9A-F]*)";', text):
        out[name] = bytes.fromhex(hexs)
    return out


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


def w16(n):
    return struct.pack('>H', n)


def ccid_block(data, status=0, error=0, chain=0, seq=0):
    return bytes([0x80]) + struct.pack('<I', len(data)) + bytes([0, seq, status, error, chain]) + data


def t1_block(nad, pcb, inf=b''):
    b = bytes([nad, pcb, len(inf)]) + inf
    lrc = 0
    for c in b:
        lrc ^= c
    return b + bytes([lrc])


def replies(*rs):
    return b''.join(w16(len(r)) + r for r in rs)


def main():
    v = vectors()
    ok = b'\x90\x00'

    # Short-APDU level (mode bit 0 clear) and TPDU level (bit 0 set).
    write('ccid_reply', 'short-ok', b'\x00' + replies(ccid_block(ok)))
    write('ccid_reply', 'short-data', b'\x14' + replies(ccid_block(bytes(range(8)) + ok)))
    write('ccid_reply', 'short-get-response', b'\x10' + replies(ccid_block(b'\x61\x04'), ccid_block(b'\xAA\xBB\xCC\xDD' + ok)))
    write('ccid_reply', 'short-time-extension', b'\x00' + replies(ccid_block(b'', status=0x80), ccid_block(ok)))
    write('ccid_reply', 'short-mute', b'\x00' + replies(ccid_block(b'', status=0x40, error=0xFE)))
    write('ccid_reply', 'tpdu-ok', b'\x01' + replies(ccid_block(t1_block(0, 0x00, ok))))
    write('ccid_reply', 'tpdu-chained', b'\x11' + replies(ccid_block(t1_block(0, 0x20, bytes(range(32)))),
                                                         ccid_block(t1_block(0, 0x40, bytes(4) + ok))))
    write('ccid_reply', 'tpdu-wtx', b'\x01' + replies(ccid_block(t1_block(0, 0xC3, b'\x01')),
                                                      ccid_block(t1_block(0, 0x00, ok))))

    # Extended level: a reply in one block, and chained over begin/middle/end.
    write('extended_apdu', 'one', b'\x10' + replies(ccid_block(bytes(16) + ok)))
    write('extended_apdu', 'chained', b'\x10' + replies(ccid_block(bytes(range(200)), chain=1),
                                                        ccid_block(bytes(200), chain=3),
                                                        ccid_block(bytes(20) + ok, chain=2)))
    write('extended_apdu', 'long-command', b'\x1E' + replies(ccid_block(b''), ccid_block(ok)))
    write('extended_apdu', 'continue', b'\x10' + replies(ccid_block(bytes(10), chain=0x10), ccid_block(ok)))

    # T=1 reply blocks, LRC (mode bit 0 clear).
    write('t1_block', 'i-block', b'\x00' + bytes([4]) + t1_block(0, 0x00, ok))
    write('t1_block', 'chained-reply', b'\x02' + bytes([35]) + t1_block(0, 0x20, bytes(range(32)))
          + bytes([9]) + t1_block(0, 0x40, bytes(4) + ok))
    write('t1_block', 'r-then-i', b'\x04' + bytes([4]) + t1_block(0, 0x90) + bytes([4]) + t1_block(0, 0x80)
          + bytes([6]) + t1_block(0, 0x00, ok))
    write('t1_block', 'ifs-wtx', b'\x08' + bytes([5]) + t1_block(0, 0xC1, b'\x20') + bytes([5])
          + t1_block(0, 0xC3, b'\x02') + bytes([6]) + t1_block(0, 0x00, ok) + bytes([4]) + t1_block(0, 0xE0))

    # Secure-messaging replies of the channel known answers (byte 0: 1 = triple DES).
    for kind, prefix in ((0, 'kAes'), (1, 'kDes3')):
        for name in ('ReplyGetData84', 'ReplySelect', 'ReplyGetData81', 'ReplyRead', 'ReplyRead81Form',
                     'ReplyRead82Form'):
            write('sm_unwrap', prefix[1:].lower() + '-' + name, bytes([kind, 0x10]) + v[prefix + name])

    # GET DATA answers 81..86 and the information file.
    card_id = v['kOemIdHex'] + bytes(v['kSerial']) + bytes(20)
    memory = bytes([0, 0, 0, 64, 60])
    version = bytes(12) + bytes([0x12, 0x00])
    mechs = w16(3) + b''.join(struct.pack('>IHHI', t, lo, hi, fl) for t, lo, hi, fl in
                              ((0x0000, 1024, 2048, 0x10801), (0x0001, 1024, 2048, 0x2A00), (0x1082, 16, 32, 0x300)))
    info = b'Fuzz token'.ljust(32, b' ') + bytes(12) + struct.pack('<I', 0x40D)
    for kind, params in ((0, v['kAesParams86']), (1, v['kAesParams86']), (1, v['kDes3Params86'])):
        body = bytes([kind])
        for answer in (card_id, memory, version, b'\x01', mechs, params, info):
            body += bytes([len(answer)]) + answer
        write('get_data', 'card-%d-%d' % (kind, params[2]), body)

    # File-table records: directories and files of an initialised token.
    def rec(fid, dname, fname, acl, size, cap):
        return struct.pack('<H', fid) + dname.ljust(10, b'\0') + fname.ljust(12, b'\0') + struct.pack('<HHH', acl, size, cap)
    table = (rec(0xFFFF, b'mscp', b'', 0, 0, 0) + rec(0xFFFF, b'pkcs11', b'', 0, 0, 0)
             + rec(0x2400, b'mscp', b'cmapfile', 0xD000, 0, 3072) + rec(0x2420, b'internal', b'containermap', 0xD000, 1024, 1024)
             + rec(0x2440, b'', b'cardid', 0x9300, 16, 16) + rec(0xFFFE, b'pkcs11', b'prvk0001', 0xD000, 0, 0)
             + rec(0, b'', b'', 0, 0, 0))
    write('file_record', 'table', table)

    # Object files: (type u32 LE, length u32 LE, value), CK_ULONG values 8 bytes.
    def attr(t, value):
        return struct.pack('<II', t, len(value)) + value
    def ulong(n):
        return struct.pack('<Q', n)
    write('object_file', 'data', attr(0x0, ulong(0)) + attr(0x1, b'\x01') + attr(0x3, b'label') + attr(0x11, b'hello'))
    write('object_file', 'aes-key', attr(0x0, ulong(4)) + attr(0x1, b'\x01') + attr(0x100, ulong(0x1F))
          + attr(0x11, bytes(range(16))) + attr(0x161, ulong(16)))
    tmpl = b'QXT1' + struct.pack('>II', 0x100, 8) + ulong(0x1F)
    write('object_file', 'wrap-template', attr(0x0, ulong(4)) + attr(0x100, ulong(0x1F)) + attr(0x11, bytes(16))
          + attr(0x40000211, tmpl))
    write('object_file', 'rsa-public', attr(0x0, ulong(2)) + attr(0x100, ulong(0)) + attr(0x120, b'\xC0' + bytes(63))
          + attr(0x122, b'\x01\x00\x01') + attr(0x102, b'\x01\x02'))

    # Container map: 86-byte records (UTF-16LE name, flags, key sizes) and the module map.
    def cmap(name, flags, sig, exch):
        units = name.encode('utf-16-le').ljust(80, b'\0')
        return units + bytes([flags, 0]) + struct.pack('<HH', sig, exch)
    cm = cmap('Fuzz-Container', 3, 2048, 0) + bytes(86) + cmap('second', 1, 0, 256)
    mm = bytes([1]) + bytes(23) + struct.pack('<IIII', 0x2C00, 0x2C20, 0, 0) + bytes(8) + bytes(24) \
        + struct.pack('<IIII', 0, 0, 0x2C40, 0x2C60) + bytes(8)
    write('container_map', 'two', w16(len(cm)) + cm + mm)
    write('container_map', 'empty', w16(0) + bytes([1]) + bytes(24))

    # Self-contained templates.
    write('attr_template', 'two', b'QXT1' + struct.pack('>II', 0x0, 8) + ulong(4) + struct.pack('>II', 0x104, 1) + b'\x01')
    write('attr_template', 'empty', b'QXT1')

    # The card's commands without secure messaging.
    apdus = [bytes.fromhex(h) for h in ('00A40000023F00', '00A40000025D17', '00CA018100', '00CA018500',
                                        '0084000008', '00A40000026F01', '00B0000000', '00D6000004DEADBEEF',
                                        '00E000000962020001630200AA', '00B00000000100', '00C0000000')]
    for i, preset in enumerate((0, 1, 2, 6)):
        write('card_apdu', 'session-%d' % i, bytes([preset]) + b''.join(w16(len(a)) + a for a in apdus))

    # Language tables as shipped, and small hand-made ones.
    for name in sorted(os.listdir(os.path.join(ROOT, 'manager/lang'))):
        with open(os.path.join(ROOT, 'manager/lang', name), 'rb') as f:
            body = f.read()
        for target in ('language_table', 'manager_ini'):
            write(target, name, body)
    small = b'[settings]\nCodePage=1033\nLanguage=English\nFontFace=Tahoma\nFontHeight=9\n[strings]\n1000=a\\tb\\\\n\n1001=%s of %d\n'
    write('language_table', 'small', small)
    write('manager_ini', 'small', small + b'; comment\n[other]\nKey = Value\n')

    write('settings_record', 'english', struct.pack('<II', 0, 1033))
    write('settings_record', 'chinese-tail', struct.pack('<II', 1, 2052) + b'tail')

    for i, text in enumerate((b'Slot %lu: %s', b'%d of %d objects, 100%%', b'%s (%08X)', b'no conversion %%')):
        write('translated_format', 'default-%d' % i, bytes([i]) + text)
    write('translated_format', 'swapped', b'\x00%s: slot %lu')

    # Attribute values: group size, line length, then the value bytes.
    write('value_dump', 'seventeen', b'\x01\x10' + b'Hello, world! ~\x01\x7f')
    write('value_dump', 'groups', b'\x04\x06' + bytes(range(7)))
    write('value_dump', 'one-line', b'\x01\x00' + b'ab\xff')

    import_seeds()



def openssl(workdir, *args):
    subprocess.run(('openssl',) + args, cwd=workdir, check=True, capture_output=True)


def read(workdir, name):
    with open(os.path.join(workdir, name), 'rb') as f:
        return f.read()


def import_seeds():
    """Small certificates, bundles and PKCS#12 files made by the openssl
    command line (fresh keys each run), with few PBKDF iterations so that
    the PKCS#12 target spends its time parsing."""
    with tempfile.TemporaryDirectory() as d:
        openssl(d, 'ecparam', '-name', 'prime256v1', '-genkey', '-noout', '-out', 'ec.key')
        openssl(d, 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024', '-out', 'rsa.key')
        openssl(d, 'req', '-x509', '-new', '-key', 'ec.key', '-subj', '/O=Fuzz CA/CN=Fuzz Root', '-days', '1',
                '-set_serial', '1', '-out', 'ca.pem')
        openssl(d, 'req', '-x509', '-new', '-key', 'rsa.key', '-subj', '/CN=Rsa Holder/O=People', '-days', '1',
                '-set_serial', '0x0102030405060708090A', '-out', 'rsa.pem')
        openssl(d, 'req', '-x509', '-new', '-key', 'ec.key', '-subj', '/O=Only Org', '-days', '1', '-out', 'noname.pem')
        for name in ('ca', 'rsa', 'noname'):
            openssl(d, 'x509', '-in', name + '.pem', '-outform', 'DER', '-out', name + '.der')
            der, pem = read(d, name + '.der'), read(d, name + '.pem')
            write('x509_cert', name, der)
            write('value_dump', 'cert-' + name, b'\x01\x10' + der)
            write('cert_file', name + '-der', der)
            write('cert_file', name + '-pem', pem)
        body = b''.join(read(d, 'rsa.pem').splitlines()[1:-1])
        write('cert_file', 'rsa-bare', b'\r\n'.join(body[i:i + 76] for i in range(0, len(body), 76)))
        with open(os.path.join(d, 'two.pem'), 'wb') as f:
            f.write(read(d, 'ca.pem') + read(d, 'rsa.pem'))
        openssl(d, 'crl2pkcs7', '-nocrl', '-certfile', 'two.pem', '-outform', 'DER', '-out', 'two.p7b')
        openssl(d, 'crl2pkcs7', '-nocrl', '-certfile', 'two.pem', '-out', 'two_pem.p7b')
        write('p7_file', 'two-der', read(d, 'two.p7b'))
        write('p7_file', 'two-pem', read(d, 'two_pem.p7b'))
        fast = ('-iter', '1', '-maciter', '-passout', 'pass:fuzz-pass')
        openssl(d, 'pkcs12', '-export', '-inkey', 'rsa.key', '-in', 'rsa.pem', '-certfile', 'ca.pem', *fast,
                '-out', 'rsa.p12')
        openssl(d, 'pkcs12', '-export', '-inkey', 'ec.key', '-in', 'ca.pem', *fast, '-out', 'ec.p12')
        openssl(d, 'pkcs12', '-export', '-inkey', 'rsa.key', '-in', 'rsa.pem', '-legacy', *fast, '-out', 'legacy.p12')
        openssl(d, 'pkcs12', '-export', '-inkey', 'ec.key', '-in', 'ca.pem', '-nomac', *fast, '-out', 'nomac.p12')
        for name in ('rsa', 'ec', 'legacy', 'nomac'):
            write('p12_file', name, read(d, name + '.p12'))
        chain_seeds(d)


EXTENSIONS = '''[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = clientAuth, emailProtection
subjectAltName = email:holder@example.org, DNS:holder.example.org, IP:192.0.2.7
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
'''


def chain_seeds(d):
    """Certificates that reach past the outer structure: leaves with the usual
    extensions, signed by a CA of the other key kind, and PKCS#12 files with
    neither MAC nor encryption, so that a mutated byte still reaches the
    key and certificate bags instead of failing the MAC or the decryption."""
    with open(os.path.join(d, 'ext.cnf'), 'w') as f:
        f.write(EXTENSIONS)
    openssl(d, 'genpkey', '-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024', '-out', 'rsaca.key')
    openssl(d, 'req', '-x509', '-new', '-key', 'rsaca.key', '-subj', '/C=DE/O=Fuzz Issuers/OU=Roots/CN=Rsa Root',
            '-days', '1', '-set_serial', '2', '-out', 'rsaca.pem')
    subjects = {'rsa': '/C=DE/ST=Berlin/O=People/OU=Staff/CN=Rsa Leaf/emailAddress=holder@example.org',
                'ec': '/C=CN/O=People/CN=Ec Leaf'}
    issuers = {'rsa': 'ca', 'ec': 'rsaca'}  # an RSA leaf under the EC root and the other way round
    for kind, subject in subjects.items():
        openssl(d, 'req', '-new', '-key', kind + '.key', '-subj', subject, '-utf8', '-out', kind + 'leaf.csr')
        issuer = issuers[kind]
        key = 'ec.key' if issuer == 'ca' else 'rsaca.key'
        openssl(d, 'x509', '-req', '-in', kind + 'leaf.csr', '-CA', issuer + '.pem', '-CAkey', key,
                '-set_serial', '0x00FF' + '11' * 18, '-days', '1', '-extfile', 'ext.cnf', '-extensions', 'leaf',
                '-out', kind + 'leaf.pem')
        openssl(d, 'x509', '-in', kind + 'leaf.pem', '-outform', 'DER', '-out', kind + 'leaf.der')
        write('x509_cert', kind + '-leaf', read(d, kind + 'leaf.der'))
        plain = ('-keypbe', 'NONE', '-certpbe', 'NONE', '-nomac', '-passout', 'pass:fuzz-pass')
        openssl(d, 'pkcs12', '-export', '-inkey', kind + '.key', '-in', kind + 'leaf.pem', *plain,
                '-name', kind + ' leaf', '-out', kind + '-alone.p12')
        openssl(d, 'pkcs12', '-export', '-inkey', kind + '.key', '-in', kind + 'leaf.pem', '-certfile',
                issuer + '.pem', *plain, '-name', kind + ' leaf', '-out', kind + '-chain.p12')
        for name in (kind + '-alone', kind + '-chain'):
            write('p12_file', 'plain-' + name, read(d, name + '.p12'))


if __name__ == '__main__':
    main()
