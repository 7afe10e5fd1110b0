#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 / localhost, plus
# a second authority that signed nothing (for the verification failure tests), and two more
# certificates of the same server signed by the first authority: one that expired long ago and one
# for another host name.
#   make_test_certs.sh OUTPUT_DIR
set -eu
out=$1
mkdir -p "$out"
cd "$out"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -out ca.pem -days 3650 -subj "/CN=PeltaGUI test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
key other_ca.key
openssl req -x509 -new -key other_ca.key -out other_ca.pem -days 3650 -subj "/CN=PeltaGUI other CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 3650 \
  -extfile server.ext 2>/dev/null

# Expired: only `openssl ca` takes dates in the past.
mkdir -p ca_db
: > ca_db/index.txt
echo 1000 > ca_db/serial
printf '[ca]\ndefault_ca = test\n[test]\ndatabase = ca_db/index.txt\nserial = ca_db/serial\nnew_certs_dir = ca_db\ndefault_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n' > ca.cnf
openssl ca -batch -notext -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile server.ext 2>/dev/null

openssl req -new -key server.key -out other_host.csr -subj "/CN=example.org"
printf 'subjectAltName=DNS:example.org\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > other_host.ext
openssl x509 -req -in other_host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other_host.pem -days 3650 \
  -extfile other_host.ext 2>/dev/null
rm -rf server.csr server.ext other_host.csr other_host.ext ca.cnf ca_db ca.srl ca.key other_ca.key
