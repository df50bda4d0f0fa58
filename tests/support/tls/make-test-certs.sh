#!/usr/bin/env bash
# make-test-certs.sh DIR [HOST...]
#
# Makes a test certificate authority and a server certificate signed by it, for HTTPS stand-ins
# on loopback:
#   DIR/ca.pem       the CA certificate: trust this file in the client under test
#   DIR/server.pem   the server certificate, for each HOST given and for 127.0.0.1, ::1 and localhost
#   DIR/server.key   its private key (P-256, unencrypted)
# The CA key stays in DIR/ca.key. Idempotent and quick: when DIR already holds a set made for
# the same names, nothing is done; other names make a new set in place. Safe when several
# processes call it at once for one DIR, but a server keeps the files it read at its start, so
# give each group of tests that uses other names a DIR of its own.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: make-test-certs.sh DIR [HOST...]" >&2
  exit 2
fi
dir="$1"
shift

names=(localhost "$@")
# Sorted and unique, so that the same names in another order count as the same set.
mapfile -t names < <(printf '%s\n' "${names[@]}" | LC_ALL=C sort -u)
want="$(printf '%s\n' "${names[@]}")"

mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9

if [ -s "$dir/ca.pem" ] && [ -s "$dir/server.pem" ] && [ -s "$dir/server.key" ] &&
   [ -f "$dir/names" ] && [ "$(cat "$dir/names")" = "$want" ]; then
  exit 0
fi

work="$(mktemp -d "$dir/.work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

san="IP:127.0.0.1,IP:::1"
for n in "${names[@]}"; do
  if [ "$n" = 127.0.0.1 ] || [ "$n" = ::1 ]; then
    continue
  elif [[ "$n" =~ ^[0-9.]+$ ]] || [[ "$n" == *:* ]]; then
    san="$san,IP:$n"
  else
    san="$san,DNS:$n"
  fi
done

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
  -subj "/CN=Selvan Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null

openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${names[0]}" \
  -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null

cat > "$work/ext.cnf" <<CNF
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$san
CNF
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 3650 -extfile "$work/ext.cnf" -out "$work/server.pem" 2>/dev/null

chmod 600 "$work/ca.key" "$work/server.key"
printf '%s\n' "$want" > "$work/names.new"
# The names file goes last: a set interrupted half-way is made again on the next call.
rm -f "$dir/names"
for f in ca.key ca.pem server.key server.pem; do mv -f "$work/$f" "$dir/$f"; done
mv -f "$work/names.new" "$dir/names"
