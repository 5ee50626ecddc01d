#!/bin/sh
# Makes the import tests' files with the openssl command line (and one
# hand-assembled PKCS#12 whose bag order openssl cannot produce) in the
# directory $1. Every key, certificate and container comes from here, never
# from the code under test.
set -e
out=$1
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
PASS=secret-pass
days="-days 30"

openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj "/O=Example CA/CN=Example Root" $days -out ca.pem 2>/dev/null

# issue NAME SUBJECT SERIAL: an end certificate for NAME.key signed by the CA.
issue() {
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$3" $days -out "$1.pem" 2>/dev/null
}

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
issue rsa "/CN=Alice Example/O=People" 1
openssl ecparam -name prime256v1 -genkey -noout -out ec256.key
issue ec256 "/CN=Bob Curve" 128
openssl ecparam -name secp384r1 -genkey -noout -out ec384.key
issue ec384 "/CN=Carol Curve" 3
openssl dsaparam -genkey -out dsa.key 2048 2>/dev/null
issue dsa "/CN=Dave Dsa" 4
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out noname.key 2>/dev/null
issue noname "/O=Only Org" 5
openssl ecparam -name prime256v1 -genkey -noout -out ecnoname.key
issue ecnoname "/O=Only Curve Org" 6

p12() {  # p12 NAME OUT [openssl pkcs12 options...]
  name=$1 file=$2
  shift 2
  openssl pkcs12 -export -inkey "$name.key" -in "$name.pem" -certfile ca.pem "$@" -out "$file"
}
p12 rsa rsa.p12 -passout pass:$PASS
p12 rsa rsa_legacy.p12 -legacy -passout pass:$PASS
p12 rsa rsa_empty.p12 -passout pass:
p12 rsa rsa_nomac.p12 -nomac -passout pass:$PASS
p12 ec256 ec256.p12 -passout pass:$PASS
p12 ec384 ec384.p12 -passout pass:$PASS
p12 dsa dsa.p12 -passout pass:$PASS
p12 noname noname.p12 -passout pass:$PASS
p12 ecnoname ecnoname.p12 -passout pass:$PASS
head -c 700 rsa.p12 > truncated.p12
head -c 2000 /dev/urandom > garbage.p12

# Certificate files and bundles (three certificates: CA, RSA, EC).
openssl x509 -in rsa.pem -outform DER -out rsa.cer
cp rsa.pem rsa_b64.cer
sed -n '/BEGIN/,/END/p' ec256.pem | sed '1d;$d' | tr -d '\n' | fold -w 76 | sed 's/$/\r/' > ec256_bare.cer
cat ca.pem rsa.pem ec256.pem > three.pem
openssl crl2pkcs7 -nocrl -certfile three.pem -outform DER -out three.p7b
openssl crl2pkcs7 -nocrl -certfile three.pem -out three_pkcs7.p7b
sed 's/PKCS7/CERTIFICATE/' three_pkcs7.p7b > three_certlabel.p7b
cat rsa.pem ca.pem ec256.pem > mid_dup.pem
openssl crl2pkcs7 -nocrl -certfile mid_dup.pem -outform DER -out ca_in_middle.p7b
cat rsa.pem ec256.pem ca.pem > end_dup.pem
openssl crl2pkcs7 -nocrl -certfile end_dup.pem -outform DER -out ca_at_end.p7b

# A DER certificate under 256 bytes (30 81 ..): an Ed25519 key with a short name.
openssl genpkey -algorithm ed25519 -out tiny.key
openssl req -new -key tiny.key -subj "/CN=t" -out tiny.csr
openssl x509 -req -in tiny.csr -signkey tiny.key -set_serial 1 -days 1 -outform DER -out tiny.cer 2>/dev/null

/usr/bin/python3 "$here/make_bag_order_p12.py" "$PASS" rsa.key rsa.pem ca.pem bag_order_ca_first.p12 ca-first
/usr/bin/python3 "$here/make_bag_order_p12.py" "$PASS" rsa.key rsa.pem ca.pem bag_order_ca_last.p12 ca-last

# Names in other string types: BMPString (beyond Latin-1) and T61String (Latin-1).
printf '[req]\ndistinguished_name=dn\nstring_mask=default\n[dn]\n' > names.cnf
openssl req -x509 -new -key rsa.key -utf8 -config names.cnf -subj "/CN=Łukasz/O=Zoë Org" -days 1 -out intl.pem
openssl req -x509 -new -key rsa.key -config names.cnf -subj "/OU=Unit only" -days 1 -out unnamed.pem
