#!/usr/bin/env bash
# Directory sign-ins, run by hand: a slapd of its own with USERS people, the server signing them
# in over HTTP, and python3-ldap3 doing each sign-in's administrator bind, search and user bind
# against the same slapd. Prints sign-ins per second, p99 and the ratio.
#   bash bench/ldap/run.sh [build-folder]     (needs slapd, slapadd, python3-ldap3)
#   TOTAL=1000 USERS=50 THREADS=8
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
dravo="$build/dravo"
[ -x "$dravo" ] || { echo "no executable at $dravo (build first)"; exit 1; }
for p in slapd slapadd /usr/bin/python3; do command -v "$p" >/dev/null || { echo "missing $p"; exit 1; }; done
/usr/bin/python3 -c 'import ldap3' 2>/dev/null || { echo "missing python3-ldap3"; exit 1; }
total="${TOTAL:-1000}" users="${USERS:-50}" threads="${THREADS:-8}"

work="$(mktemp -d /tmp/dravo-bench-ldap.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

mkdir -p "$work/db" "$work/home/conf"
cat > "$work/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
pidfile $work/slapd.pid
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "dc=example,dc=org"
rootdn "cn=admin,dc=example,dc=org"
rootpw adminsecret
directory $work/db
maxsize 104857600
index uid eq
CONF
{
  printf 'dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n'
  printf 'dn: ou=people,dc=example,dc=org\nobjectClass: organizationalUnit\nou: people\n\n'
  for i in $(seq 0 $((users - 1))); do
    printf 'dn: uid=user%d,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: user%d\ncn: User %d\nsn: U\nmail: user%d@example.org\nuserPassword: pw%d\n\n' "$i" "$i" "$i" "$i" "$i"
  done
} > "$work/seed.ldif"
slapadd -q -f "$work/slapd.conf" -l "$work/seed.ldif"
lport="$(free_port)"
slapd -h "ldap://127.0.0.1:$lport" -f "$work/slapd.conf" -d 0 >"$work/slapd.log" 2>&1 &
pids+=($!)
wait_port "$lport" || { echo "slapd did not start"; exit 1; }

cat > "$work/home/conf/config.yaml" <<CONF
port: "0"
passwordkey: $(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
ldap:
  enable: true
  host: "127.0.0.1"
  port: "$lport"
  basedn: "ou=people,dc=example,dc=org"
  admindn: "cn=admin,dc=example,dc=org"
  adminpw: adminsecret
  attributes:
    unamekey: uid
    namekey: cn
    emailkey: mail
    mobilekey: mobile
    passwordkey: userPassword
CONF
DRAVO_HOME="$work/home" DRAVO_LISTEN_HOST=127.0.0.1 "$dravo" >"$work/dravo.log" 2>&1 &
pids+=($!)
port=""
for _ in $(seq 100); do
  port="$(grep -o '监听端口:[0-9]*' "$work/dravo.log" | head -1 | cut -d: -f2 || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start"; cat "$work/dravo.log"; exit 1; }
curl -sf -X POST "http://127.0.0.1:$port/api/confirminstall" -H 'Content-Type: application/json' \
  -d '{"domaintitle":"bench","sqltype":"sqlite","mysqlhost":"","mysqlport":"","mysqlname":"","mysqluser":"","mysqlpassword":"","cachetype":"memery","redishost":"","redispassword":"","adminname":"admin","adminpassword":"admin123"}' >/dev/null
/usr/bin/python3 "$here/bench_ldap.py" "$port" "$lport" "$users" "$total" "$threads"
