# Prints, as hex, a DER X.509 certificate for the RSA public key (n, e) given
# in hex: signed by a throwaway key, since only the subject key matters here.
import datetime
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

n = int(sys.argv[1], 16)
e = int(sys.argv[2], 16)
subject_key = rsa.RSAPublicNumbers(e, n).public_key()
issuer_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "qx test")])
now = datetime.datetime(2026, 1, 1)
cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(subject_key)
        .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
        .sign(issuer_key, hashes.SHA256()))
print(cert.public_bytes(serialization.Encoding.DER).hex().upper())
