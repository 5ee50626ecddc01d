#!/usr/bin/python3
# Independent oracle for the public-key mechanism tests, over python3-cryptography.
# Numbers and data are hex on the command line; results are hex on standard output.
# Exit status 0 means success (or "valid"), 1 means "invalid".
# With --serve it answers many requests in one process (starting python and loading
# cryptography dominates a request): each request is one line of tab-separated
# arguments on standard input, each answer "STATUS LENGTH\n" then LENGTH bytes of output.
import contextlib
import io
import sys
import traceback

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dh, ec, padding, rsa, utils

HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
          "sha384": hashes.SHA384, "sha512": hashes.SHA512, "md5": hashes.MD5}
CURVES = {"p192": ec.SECP192R1, "p256": ec.SECP256R1}


def num(h):
    return int(h, 16) if h else 0


def rsa_private(args):
    n, e, d, p, q = (num(x) for x in args[:5])
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1),
                                 rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n)).private_key()


def rsa_public(n, e):
    return rsa.RSAPublicNumbers(num(e), num(n)).public_key()


def pad(scheme, h, mgf, salt):
    if scheme == "pkcs1":
        return padding.PKCS1v15()
    if scheme == "pss":
        return padding.PSS(padding.MGF1(HASHES[mgf]()), padding.PSS.AUTO if salt == "auto" else int(salt))
    raise SystemExit("unknown scheme")


def main(argv):
    cmd, args = argv[0], argv[1:]
    if cmd == "rsa-generate":  # bits -> n e d p q
        k = rsa.generate_private_key(65537, int(args[0]))
        pn = k.private_numbers()
        print("%x %x %x %x %x" % (pn.public_numbers.n, pn.public_numbers.e, pn.d, pn.p, pn.q))
    elif cmd == "rsa-pem":  # n e [d p q] -> PEM (private when d is given)
        if len(args) > 2:
            print(rsa_private(args).private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                 serialization.NoEncryption()).decode(), end="")
        else:
            print(rsa_public(*args).public_bytes(serialization.Encoding.PEM,
                                                 serialization.PublicFormat.SubjectPublicKeyInfo).decode(), end="")
    elif cmd == "rsa-sign":  # n e d p q scheme hash mgf salt data
        key = rsa_private(args)
        scheme, h, mgf, salt, data = args[5:10]
        print(key.sign(bytes.fromhex(data), pad(scheme, h, mgf, salt), HASHES[h]()).hex())
    elif cmd == "rsa-verify":  # n e scheme hash mgf salt data sig
        n, e, scheme, h, mgf, salt, data, sig = args
        try:
            rsa_public(n, e).verify(bytes.fromhex(sig), bytes.fromhex(data), pad(scheme, h, mgf, salt), HASHES[h]())
        except InvalidSignature:
            return 1
    elif cmd == "rsa-encrypt":  # n e scheme hash mgf label data
        n, e, scheme, h, mgf, label, data = args
        p = padding.PKCS1v15() if scheme == "pkcs1" else padding.OAEP(
            padding.MGF1(HASHES[mgf]()), HASHES[h](), bytes.fromhex(label) or None)
        print(rsa_public(n, e).encrypt(bytes.fromhex(data), p).hex())
    elif cmd == "rsa-decrypt":  # n e d p q scheme hash mgf label ct
        key = rsa_private(args)
        scheme, h, mgf, label, ct = args[5:10]
        p = padding.PKCS1v15() if scheme == "pkcs1" else padding.OAEP(
            padding.MGF1(HASHES[mgf]()), HASHES[h](), bytes.fromhex(label) or None)
        try:
            print(key.decrypt(bytes.fromhex(ct), p).hex())
        except ValueError:
            return 1
    elif cmd == "ec-sign":  # curve d hash data -> r||s
        curve, d, h, data = args
        key = ec.derive_private_key(num(d), CURVES[curve]())
        size = (key.curve.key_size + 7) // 8
        der = key.sign(bytes.fromhex(data), ec.ECDSA(HASHES[h]()))
        r, s = utils.decode_dss_signature(der)
        print(r.to_bytes(size, "big").hex() + s.to_bytes(size, "big").hex())
    elif cmd == "ec-verify":  # curve x||y hash data r||s ; hash "prehashed" takes data as the digest
        curve, xy, h, data, sig = args
        half = len(xy) // 2
        pub = ec.EllipticCurvePublicNumbers(num(xy[:half]), num(xy[half:]), CURVES[curve]()).public_key()
        sig = bytes.fromhex(sig)
        der = utils.encode_dss_signature(int.from_bytes(sig[:len(sig) // 2], "big"),
                                         int.from_bytes(sig[len(sig) // 2:], "big"))
        algo = ec.ECDSA(utils.Prehashed(HASHES[h[4:]]())) if h.startswith("pre-") else ec.ECDSA(HASHES[h]())
        try:
            pub.verify(der, bytes.fromhex(data), algo)
        except InvalidSignature:
            return 1
    elif cmd == "ec-public":  # curve d -> x||y
        curve, d = args
        key = ec.derive_private_key(num(d), CURVES[curve]())
        size = (key.curve.key_size + 7) // 8
        pn = key.public_key().public_numbers()
        print(pn.x.to_bytes(size, "big").hex() + pn.y.to_bytes(size, "big").hex())
    elif cmd == "ec-files":  # curve x||y r||s dir: writes dir/pub.pem and dir/sig.der for the openssl CLI
        curve, xy, sig, folder = args
        half = len(xy) // 2
        pub = ec.EllipticCurvePublicNumbers(num(xy[:half]), num(xy[half:]), CURVES[curve]()).public_key()
        with open(folder + "/pub.pem", "wb") as f:
            f.write(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        sig = bytes.fromhex(sig)
        with open(folder + "/sig.der", "wb") as f:
            f.write(utils.encode_dss_signature(int.from_bytes(sig[:len(sig) // 2], "big"),
                                               int.from_bytes(sig[len(sig) // 2:], "big")))
    elif cmd == "dh-agree":  # p g x peer -> shared secret (minimal bytes)
        p, g, x, peer = (num(a) for a in args)
        params = dh.DHParameterNumbers(p, g)
        key = dh.DHPrivateNumbers(x, dh.DHPublicNumbers(pow(g, x, p), params)).private_key()
        z = key.exchange(dh.DHPublicNumbers(peer, params).public_key())
        print(z.lstrip(b"\0").hex())
    else:
        raise SystemExit("unknown command " + cmd)
    return 0


def serve():
    for line in sys.stdin.buffer:
        args = line.decode().rstrip("\n").split("\t")
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                status = main(args)
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 1
            if not isinstance(e.code, int):
                print(e.code, file=sys.stderr)
        except Exception:
            traceback.print_exc()
            status = 1
        data = out.getvalue().encode()
        sys.stdout.buffer.write(b"%d %d\n" % (status, len(data)) + data)
        sys.stdout.buffer.flush()


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    else:
        sys.exit(main(sys.argv[1:]))
