#!/usr/bin/python3
# Builds the compact vector files of this folder from Debian's python3-cryptography-vectors
# package (NIST CAVP and RSA Laboratories test vectors). Run once; the outputs are committed.
import os
import re
import sys

import cryptography_vectors
from cryptography.hazmat.primitives.asymmetric import rsa

SRC = os.path.join(os.path.dirname(cryptography_vectors.__file__), "asymmetric")
OUT = os.path.dirname(os.path.abspath(__file__))


def labelled_items(path):
    """Yields (label, hex) from the RSA Laboratories '# Label:' then hex-lines format."""
    label, hexpart = None, []
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("#"):
            if label is not None:
                yield label, "".join(hexpart)
            label, hexpart = line[1:].strip(), []
        elif label is not None and re.fullmatch(r"[0-9a-fA-F ]+", line.strip() or "x"):
            hexpart.append(line.replace(" ", ""))
    if label is not None:
        yield label, "".join(hexpart)


def rsalabs(path, out, kind):
    with open(os.path.join(OUT, out), "w") as f:
        f.write("# %s vectors (RSA Laboratories, SHA-1, MGF1-SHA-1), from %s\n" % (kind, os.path.basename(path)))
        section = None
        for label, value in labelled_items(path):
            if label.startswith("Example") and "key pair" in label:
                f.write("\n[%s]\n" % label)
                section = "key"
            elif label.startswith("Public key"):
                section = "pub"
            elif label.startswith("Private key"):
                section = "prv"
            elif label.startswith("Modulus") and section == "pub":
                f.write("n = %s\n" % value)
            elif label.startswith("Exponent") and section == "pub":
                f.write("e = %s\n" % value)
            elif label.startswith("Message"):
                f.write("\nmsg = %s\n" % value)
            elif label.startswith("Seed"):
                f.write("seed = %s\n" % value)
            elif label.startswith("Salt"):
                f.write("salt = %s\n" % value)
            elif label.startswith("Encryption"):
                f.write("ct = %s\n" % value)
            elif label.startswith("Signature"):
                f.write("sig = %s\n" % value)


def pkcs1v15_siggen():
    src = os.path.join(SRC, "RSA/FIPS_186-2/SigGen15_186-2.txt")
    keep = {"1024", "2048"}
    with open(os.path.join(OUT, "pkcs1v15_siggen.rsp"), "w") as f:
        f.write("# NIST CAVP SigGen PKCS#1 v1.5 (FIPS 186-2), moduli 1024 and 2048;\n")
        f.write("# p and q recovered from n, e, d with python3-cryptography.\n")
        mod, n, e = None, None, None
        for line in open(src):
            line = line.strip()
            m = re.fullmatch(r"\[mod = (\d+)\]", line)
            if m:
                mod = m.group(1)
                if mod in keep:
                    f.write("\n[mod = %s]\n" % mod)
                continue
            if mod not in keep or " = " not in line:
                continue
            key, value = [x.strip() for x in line.split(" = ", 1)]
            if key == "n":
                n = int(value, 16)
                f.write("n = %s\n" % value)
            elif key == "e":
                e = int(value, 16)
                f.write("e = %x\n" % e)
            elif key == "d":
                d = int(value, 16)
                p, q = rsa.rsa_recover_prime_factors(n, e, d)
                if p < q:
                    p, q = q, p
                f.write("d = %s\np = %x\nq = %x\n" % (value, p, q))
            elif key in ("SHAAlg", "Msg", "S"):
                f.write(("\n" if key == "SHAAlg" else "") + "%s = %s\n" % (key, value))


def ecdsa_siggen():
    src = os.path.join(SRC, "ECDSA/FIPS_186-3/SigGen.txt")
    with open(os.path.join(OUT, "ecdsa_siggen.txt"), "w") as f:
        f.write("# NIST CAVP ECDSA SigGen (FIPS 186-3) with k, curves P-192 and P-256\n")
        keep = False
        for line in open(src):
            line = line.strip()
            if line.startswith("["):
                keep = line.startswith("[P-192,") or line.startswith("[P-256,")
            if keep and line and not line.startswith("#"):
                f.write(("\n" if line.startswith("Msg") or line.startswith("[") else "") + line + "\n")


def ecdsa_sigver():
    src = os.path.join(SRC, "ECDSA/FIPS_186-3/SigVer.rsp")
    with open(os.path.join(OUT, "ecdsa_sigver.rsp"), "w") as f:
        f.write("# NIST CAVP ECDSA SigVer (FIPS 186-3), curves P-192 and P-256\n")
        keep = False
        for line in open(src):
            line = line.strip()
            if line.startswith("["):
                keep = line.startswith("[P-192,") or line.startswith("[P-256,")
            if keep and line and not line.startswith("#"):
                f.write(("\n" if line.startswith("Msg") or line.startswith("[") else "") + line + "\n")


def rsa_sigver(src, out, title):
    keep = {"1024", "2048"}
    with open(os.path.join(OUT, out), "w") as f:
        f.write("# NIST CAVP %s (FIPS 186-3), moduli 1024 and 2048; private parts left out\n" % title)
        mod = None
        for line in open(os.path.join(SRC, src)):
            line = line.strip()
            m = re.fullmatch(r"\[mod = (\d+)\]", line)
            if m:
                mod = m.group(1)
                if mod in keep:
                    f.write("\n[mod = %s]\n" % mod)
                continue
            if mod not in keep or " = " not in line:
                continue
            key, value = [x.strip() for x in line.split(" = ", 1)]
            if key == "e":
                value = "%x" % int(value, 16)
            if key in ("n", "SHAAlg", "e", "Msg", "S", "SaltVal", "Result"):
                f.write(("\n" if key == "SHAAlg" else "") + "%s = %s\n" % (key, value))


def copy(src, out, header):
    with open(os.path.join(OUT, out), "w") as f:
        f.write(header)
        f.write(open(os.path.join(SRC, src)).read())


if __name__ == "__main__":
    rsalabs(os.path.join(SRC, "RSA/pkcs-1v2-1d2-vec/oaep-vect.txt"), "oaep_vect.txt", "RSAES-OAEP")
    rsalabs(os.path.join(SRC, "RSA/pkcs-1v2-1d2-vec/pss-vect.txt"), "pss_vect.txt", "RSASSA-PSS")
    pkcs1v15_siggen()
    ecdsa_siggen()
    ecdsa_sigver()
    rsa_sigver("RSA/FIPS_186-2/SigVer15_186-3.rsp", "pkcs1v15_sigver.rsp", "SigVer PKCS#1 v1.5")
    rsa_sigver("RSA/FIPS_186-2/SigVerPSS_186-3.rsp", "pss_sigver.rsp", "SigVer RSASSA-PSS")
    copy("RSA/FIPS_186-2/SigGenRSA_186-2.rsp", "x931_siggen.rsp", "# NIST CAVP SigGen RSA (X9.31), FIPS 186-2\n")
    copy("DH/RFC5114.txt", "rfc5114.txt", "# RFC 5114 Diffie-Hellman test data\n")
    sys.exit(0)
