#!/usr/bin/env bash
# make-test-certs.sh DIR: a throw-away CA and two certificates it signed, for
# mutual TLS on loopback:
#   ca.pem, ca.key          the CA
#   server.pem, server.key  issued to localhost and 127.0.0.1
#   client.pem, client.key  a client's certificate
# Keys are unencrypted P-256 keys, valid for a day.
set -euo pipefail

dir=$1
mkdir -p "$dir"
cd "$dir"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj "/CN=kiv test CA" -keyout ca.key -out ca.pem 2>/dev/null

issue() {
    local name=$1 subject=$2 extensions=$3
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=$subject" -keyout "$name.key" -out "$name.csr" 2>/dev/null
    printf '%s\n' "$extensions" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

issue server localhost "subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth"
issue client "kiv test client" "extendedKeyUsage=clientAuth"
