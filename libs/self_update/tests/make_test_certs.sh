#!/bin/sh
# Makes a throw-away certificate authority and a server certificate for 127.0.0.1 / localhost, plus
# a second authority that signed nothing (for the verification failure tests).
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
rm -f server.csr server.ext ca.srl ca.key other_ca.key
