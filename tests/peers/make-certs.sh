#!/usr/bin/env bash
# Throwaway certificates for the e2e tests: a CA, a server certificate for localhost /
# 127.0.0.1 / ::1 issued by an intermediate CA (server.pem holds the chain, as real servers send
# it), a client certificate (CN test-client) with a plain and a pass-phrase key,
# and a second CA that signed nothing we use.   Usage: make-certs.sh DIR [PASSPHRASE]
set -euo pipefail
dir=$1
pass=${2:-testpass}
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
key ca.key
openssl req -x509 -new -key ca.key -days 2 -subj "/CN=vyn test CA" -out ca.pem 2>/dev/null
key other-ca.key
openssl req -x509 -new -key other-ca.key -days 2 -subj "/CN=vyn other CA" -out other-ca.pem 2>/dev/null
sign() {  # name subject extensions [issuer]
  local issuer=${4:-ca}
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$issuer.pem" -CAkey "$issuer.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
sign int-ca "/CN=vyn test intermediate CA" "basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign"
sign server "/CN=localhost" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth" int-ca
cat int-ca.pem >> server.pem
sign client "/CN=test-client" "extendedKeyUsage=clientAuth"
openssl pkey -in client.key -aes256 -passout "pass:$pass" -out client-enc.key
chmod 600 ./*.key
