#!/bin/sh
# make-test-pfx.sh DIR: a self-signed certificate for localhost and 127.0.0.1 made with openssl,
# as the Windows tests use it: its RSA key in PFX files without a password in the default
# encoding (rsa-aes.pfx), the legacy one (rsa-legacy.pfx) and with SHA1-3DES (rsa-3des.pfx);
# the same with a password (password.pfx), an EC certificate (ec.pfx; ec.der without its key),
# a file that is no PFX
# (text.pfx), and rsa-open.pfx, which every user may read. Also the PEM certificate for
# clients (rsa.pem). Test keys only, in DIR (0700).
#
# Under Wine 10 a file's access list comes from its Unix mode (icacls changes nothing and a
# list that is set is not kept): mode 0600 is what `icacls FILE /inheritance:r /grant:r
# SYSTEM:R Administrators:R` leaves on Windows, SYSTEM and the service's account alone.
set -eu
dir=$1
mkdir -p "$dir"
chmod 0700 "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.pem -days 3650 -sha256 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
openssl pkcs12 -export -in rsa.pem -inkey rsa.key -out rsa-aes.pfx -passout pass:
openssl pkcs12 -export -legacy -in rsa.pem -inkey rsa.key -out rsa-legacy.pfx -passout pass:
openssl pkcs12 -export -keypbe PBE-SHA1-3DES -certpbe PBE-SHA1-3DES -macalg sha1 \
    -in rsa.pem -inkey rsa.key -out rsa-3des.pfx -passout pass:
openssl pkcs12 -export -in rsa.pem -inkey rsa.key -out password.pfx -passout pass:tessel-test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ec.key \
    -out ec.pem -days 3650 -subj /CN=localhost 2>/dev/null
openssl pkcs12 -export -in ec.pem -inkey ec.key -out ec.pfx -passout pass:
openssl x509 -in ec.pem -outform DER -out ec.der
printf 'not a certificate\n' >text.pfx
cp rsa-aes.pfx rsa-open.pfx
chmod 0600 ./*.pfx ./*.key
chmod 0644 rsa-open.pfx
