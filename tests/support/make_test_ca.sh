#!/usr/bin/env bash
# Makes throw-away TLS material for loopback tests in the folder given:
#   ca.pem / ca.key          a test CA, to be trusted by the test alone
#   server.pem / server.key  signed by it for localhost, 127.0.0.1 and ::1
#   wrongname.pem / .key     signed by it for another name only
#   untrusted.pem / .key     self-signed for localhost (no CA vouches for it)
set -euo pipefail
out=${1:?usage: make_test_ca.sh OUTDIR}
mkdir -p "$out"
cd "$out"
q() { openssl "$@" 2>/dev/null; }

q req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brevano Test CA" \
  -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

leaf() { # name, subject CN, subjectAltName
  q req -newkey rsa:2048 -nodes -subj "/CN=$2" -keyout "$1.key" -out "$1.csr"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  q x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}
leaf server localhost "DNS:localhost,IP:127.0.0.1,IP:::1"
leaf wrongname wrong.invalid "DNS:wrong.invalid"

q req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -keyout untrusted.key -out untrusted.pem \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"
