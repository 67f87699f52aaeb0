#!/usr/bin/env bash
# scripts/make_test_pki given a relative output directory (from a working directory of its own):
# the set is complete, nothing is left beside it, its chains verify with openssl, and a second run
# (by another relative spelling) leaves it as it is. Usage: make_test_pki_test.sh SCRIPT
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$script" out/pki || fail "a relative directory is refused"
for f in ca.crt ca.key server.crt server.key client.crt client.key owner.crt owner.key firmware.crt \
         firmware.key firmware-expired.crt foreign-owner.crt foreign-owner.key firmware-foreign.crt; do
  [ -s "out/pki/$f" ] || fail "out/pki/$f is missing"
done
[ -z "$(ls -A out/pki | grep '^\.pki\.')" ] || fail "the scratch directory is left behind"
[ -z "$(ls -A . | grep -v '^out$')" ] || fail "files written beside the output: $(ls -A .)"
openssl verify -CAfile out/pki/ca.crt out/pki/server.crt out/pki/client.crt >/dev/null || fail "outer chain"
openssl verify -CAfile out/pki/owner.crt out/pki/firmware.crt >/dev/null || fail "firmware chain"
openssl verify -CApath out/pki/cadir out/pki/server.crt >/dev/null || fail "hashed CA directory"

before=$(openssl x509 -noout -fingerprint -in out/pki/ca.crt)
"$script" ./out/../out/pki || fail "second run"
[ "$(openssl x509 -noout -fingerprint -in out/pki/ca.crt)" = "$before" ] || fail "a complete set was remade"
echo "make_test_pki: relative directories pass"
