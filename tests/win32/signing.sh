#!/usr/bin/env bash
# Authenticode signing of the distribution with a certificate the builder gives: a throw-away CA
# and a code-signing certificate under it (its key behind a password) made here, given through the
# environment of the packaging run; every DLL and program in the zip and in the MSI, and the MSI
# itself, then verify against that CA and not against another one. A certificate without its key
# fails the packaging.
#   signing.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$build/signing-test
source "$(dirname "$0")/checks.sh"
rm -rf "$work"
mkdir -p "$work"
cd "$work"


ca() {  # ca NAME: a self-signed certificate authority NAME.pem with its key NAME.key
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$1" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
ca test-ca
ca other-ca
echo "throw-away" >password
openssl req -newkey rsa:2048 -keyout signer.key -passout file:password -out signer.csr -subj "/CN=ZelIOSystem test signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA test-ca.pem -CAkey test-ca.key -CAcreateserial -days 1 -extfile signer.ext \
    -out signer.pem 2>/dev/null

pack() {  # pack DIR [VARIABLE=VALUE...]: cpack into DIR with those in its environment
    env "${@:2}" cpack --config "$build/CPackConfig.cmake" -B "$work/$1" >"$work/$1.log" 2>&1
}
check "packaging signed" pack pack ZEL_SIGN_CERT="$work/signer.pem" ZEL_SIGN_KEY="$work/signer.key" \
    ZEL_SIGN_PASSWORD_FILE="$work/password"
refuse "a certificate without its key" pack nokey ZEL_SIGN_CERT="$work/signer.pem"
check "it says what is missing" grep -q "without a key" "$work/nokey.log"

zip=$(ls "$work"/pack/ZelIOSystem-*-"$(basename "$build")".zip)
msi=${zip%.zip}.msi
mkdir unzipped extracted
(cd unzipped && cmake -E tar xf "$zip")
(cd extracted && msiextract "$msi" >/dev/null)
mapfile -t signed < <(find unzipped extracted -iname '*.dll' -o -iname '*.exe' | sort)
check "the zip and the MSI hold the eight binaries" test "${#signed[@]}" -eq 8
for f in "${signed[@]}" "$msi"; do
    check "$(basename "$f") verifies (${f#"$work"/})" osslsigncode verify -CAfile test-ca.pem -in "$f"
    refuse "$(basename "$f") does not verify against another CA" osslsigncode verify -CAfile other-ca.pem -in "$f"
done

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
cd /
rm -rf "$work"
echo "all passed"
