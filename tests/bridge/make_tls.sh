#!/usr/bin/env bash
# make_tls.sh DIR: a CA, certificates for the broker and the bridge (both for 127.0.0.1), the
# broker's password file with the user "bridge", and the right and a wrong password in files.
set -euo pipefail
mkdir -p "$1"
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca
for who in broker bridge; do
    openssl req -newkey rsa:2048 -nodes -keyout $who.key -out $who.csr -subj /CN=$who
    printf 'subjectAltName=IP:127.0.0.1\n' >$who.ext
    openssl x509 -req -in $who.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $who.pem -days 2 \
        -extfile $who.ext
done
rm -f pw
mosquitto_passwd -c -b pw bridge 's3cret word'
printf 's3cret word\n' >password
printf 'wrong\n' >wrong
# The broker started as root reads them as the user it drops to.
chmod 644 ./*.key pw
