# Assembles a PKCS#12 file whose certificate bags come before the key bag,
# with the CA certificate under a localKeyID of its own (openssl's export
# cannot produce that order and id). DER is written by hand; the MAC uses the
# PKCS#12 key derivation with SHA-256.
#   make_bag_order_p12.py PASSWORD KEY.pem CERT.pem CA.pem OUT.p12 ca-first|ca-last
import hashlib
import hmac
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import serialization


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def oid(dotted):
    nums = [int(x) for x in dotted.split(".")]
    body = bytes([nums[0] * 40 + nums[1]])
    for n in nums[2:]:
        chunk = [n & 0x7F]
        n >>= 7
        while n:
            chunk.insert(0, 0x80 | (n & 0x7F))
            n >>= 7
        body += bytes(chunk)
    return tlv(0x06, body)


def integer(n):
    return tlv(0x02, n.to_bytes((n.bit_length() + 8) // 8, "big"))


def octets(b):
    return tlv(0x04, b)


def explicit0(body):
    return tlv(0xA0, body)


DATA = "1.2.840.113549.1.7.1"
LOCAL_KEY_ID = "1.2.840.113549.1.9.21"


def bag(bag_oid, value, key_id):
    attrs = tlv(0x31, seq(oid(LOCAL_KEY_ID), tlv(0x31, octets(key_id))))
    return seq(oid(bag_oid), explicit0(value), attrs)


def cert_bag(cert_der, key_id):
    value = seq(oid("1.2.840.113549.1.9.22.1"), explicit0(octets(cert_der)))
    return bag("1.2.840.113549.1.12.10.1.3", value, key_id)


def data_safe(*bags):
    return seq(oid(DATA), explicit0(octets(seq(*bags))))


def pkcs12_mac_key(password, salt, iterations):
    # PKCS#12 appendix B key derivation, ID 3 (MAC), SHA-256 (u=32, v=64).
    v, u = 64, 32
    pw = (password.encode("utf-16-be") + b"\0\0") if password else b""
    D = bytes([3]) * v
    S = (salt * ((v + len(salt) - 1) // len(salt) * v))[: v * ((len(salt) + v - 1) // v)]
    P = (pw * ((v + len(pw) - 1) // len(pw) * v))[: v * ((len(pw) + v - 1) // v)] if pw else b""
    A = hashlib.sha256(D + S + P).digest()
    for _ in range(iterations - 1):
        A = hashlib.sha256(A).digest()
    return A[:u]


def main():
    password, key_path, cert_path, ca_path, out_path, order = sys.argv[1:7]
    key = serialization.load_pem_private_key(open(key_path, "rb").read(), None)
    key_der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    der = lambda p: x509.load_pem_x509_certificate(open(p, "rb").read()).public_bytes(serialization.Encoding.DER)
    own_id, ca_id = b"own-key-id-0001", b"ca-key-id-0002"
    certs = [cert_bag(der(ca_path), ca_id), cert_bag(der(cert_path), own_id)]
    if order == "ca-last":
        certs.reverse()
    key_bag = bag("1.2.840.113549.1.12.10.1.1", key_der, own_id)
    auth_safe = seq(data_safe(*certs), data_safe(key_bag))
    salt, iterations = os.urandom(8), 2048
    mac = hmac.new(pkcs12_mac_key(password, salt, iterations), auth_safe, hashlib.sha256).digest()
    sha256 = seq(oid("2.16.840.1.101.3.4.2.1"), tlv(0x05, b""))
    mac_data = seq(seq(sha256, octets(mac)), octets(salt), integer(iterations))
    pfx = seq(integer(3), seq(oid(DATA), explicit0(octets(auth_safe))), mac_data)
    open(out_path, "wb").write(pfx)


main()
