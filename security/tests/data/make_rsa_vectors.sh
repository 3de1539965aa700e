#!/bin/sh
# Regenerates the RSA test data with the openssl command: a 2048-bit key,
# its PKCS #1 private key and SubjectPublicKeyInfo in DER, a message and its
# PKCS #1 v1.5 signatures, and a second key's signature over the same message.
set -e
cd "$(dirname "$0")"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_key.pem 2>/dev/null
openssl rsa -in rsa_key.pem -outform DER -traditional -out rsa_private.der 2>/dev/null
openssl rsa -in rsa_key.pem -pubout -outform DER -out rsa_public.der 2>/dev/null
printf 'The site file text that the appliance signed.\n' > rsa_message.txt
for d in sha1 sha256 sha512; do
  openssl dgst -$d -sign rsa_key.pem -out rsa_message.$d.sig rsa_message.txt
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa_other.pem 2>/dev/null
openssl dgst -sha256 -sign rsa_other.pem -out rsa_message.other.sig rsa_message.txt
rm -f rsa_key.pem rsa_other.pem
