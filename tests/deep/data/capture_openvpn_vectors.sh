#!/usr/bin/env bash
# Regenerates openvpn_data_vectors.txt: data-channel keys and packets of real
# sessions between OpenVPN's own client and server. Not run by CI; needs root
# (network namespaces), openvpn, openssl, gcc, libssl-dev and
# python3-cryptography.
#
#   sudo tests/deep/data/capture_openvpn_vectors.sh [OUT]
#
# Each session runs between two namespaces of its own joined by a veth pair
# (client 198.51.100.1, server 198.51.100.2); nothing leaves them. Both ends
# log at --verb 9, which prints the data-channel keys, the AEAD nonce, the
# additional data and each packet before and after encryption. A sniffer on
# the client's veth records the UDP datagrams as they go on the wire. A small
# preloaded library around libssl's SSL_export_keying_material records what
# OpenVPN exports for its data-channel keys (the whole 256 bytes; the log
# shows only the cipher keys). The extraction below decrypts every packet it
# writes with the keys it writes, and checks keys, nonces and plaintexts
# against OpenVPN's own log lines, so the file holds only what agrees.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/openvpn_data_vectors.txt}
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }
for tool in openvpn openssl gcc python3 ip; do
    command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
python3 -c 'import cryptography' 2>/dev/null || { echo "needs python3-cryptography" >&2; exit 1; }

id=$$
C="vpnck-vc-$id"
S="vpnck-vs-$id"
CIF="vcvc$id"
SIF="vcvs$id"
tmp=$(mktemp -d /tmp/vpnck-vectors.XXXXXX)
chmod 755 "$tmp"
pids=()

cleanup()
{
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    sleep 0.5
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$C" 2>/dev/null || true
    ip netns delete "$S" 2>/dev/null || true
    if [ -n "${KEEP:-}" ]; then echo "logs kept in $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

ip netns add "$C"
ip netns add "$S"
ip link add "$CIF" type veth peer name "$SIF"
ip link set "$CIF" netns "$C"
ip link set "$SIF" netns "$S"
ip -n "$C" addr add 198.51.100.1/24 dev "$CIF"
ip -n "$S" addr add 198.51.100.2/24 dev "$SIF"
for ns in "$C" "$S"; do
    # No IPv6 on the tunnels: the first packets are then the pings below.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
        net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
done
ip -n "$C" link set "$CIF" up
ip -n "$S" link set "$SIF" up

cd "$tmp"
{
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout ca.key -out ca.crt -days 1 -subj /CN=vectors-ca
    for who in server client; do
        eku=serverAuth
        [ "$who" = client ] && eku=clientAuth
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout "$who.key" -out "$who.csr" -subj "/CN=vectors-$who"
        printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=%s\n' \
            "$eku" >"$who.ext"
        openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -CAcreateserial \
            -out "$who.crt" -days 1 -extfile "$who.ext"
    done
} >pki.log 2>&1

cat >ekm.c <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <openssl/ssl.h>

/* Passes the call on and appends "LABEL HEX" of what it exported to $EKM_LOG. */
int SSL_export_keying_material(SSL *s, unsigned char *out, size_t olen, const char *label,
                               size_t llen, const unsigned char *context, size_t contextlen,
                               int use_context)
{
    static int (*real)(SSL *, unsigned char *, size_t, const char *, size_t,
                       const unsigned char *, size_t, int);
    if (!real)
        real = (int (*)(SSL *, unsigned char *, size_t, const char *, size_t,
                        const unsigned char *, size_t, int))dlsym(RTLD_NEXT, __func__);
    int rc = real(s, out, olen, label, llen, context, contextlen, use_context);
    const char *path = getenv("EKM_LOG");
    FILE *f = path && rc == 1 ? fopen(path, "a") : NULL;
    if (f) {
        fprintf(f, "%.*s %d ", (int)llen, label, use_context);
        for (size_t i = 0; i < olen; ++i)
            fprintf(f, "%02x", out[i]);
        fputc('\n', f);
        fclose(f);
    }
    return rc;
}
EOF
gcc -shared -fPIC -O2 -o ekm.so ekm.c -ldl

cat >sniff.py <<'EOF'
# Writes "SPORT DPORT PAYLOAD-HEX" for each IPv4 UDP datagram on the interface.
import socket, struct, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((sys.argv[1], 0))
out = open(sys.argv[2], "w", buffering=1)
while True:
    frame = s.recv(65535)
    if frame[12:14] != b"\x08\x00" or frame[23] != 17:
        continue
    ip = frame[14:]
    udp = ip[(ip[0] & 15) * 4:]
    sport, dport, length = struct.unpack("!HHH", udp[:6])
    out.write(f"{sport} {dport} {udp[8:length].hex()}\n")
EOF

# session NAME SERVER-EXTRA CLIENT-EXTRA TUN(yes|no): one session of OpenVPN's
# client with its server, both at --verb 9; with a tun, two echoes through it.
session()
{
    local name=$1 sextra=$2 cextra=$3 tun=$4 dev=null
    [ "$tun" = yes ] && dev=tun
    printf '%s\n' "dev $dev" "proto udp4" "local 198.51.100.2" "port 1194" "ca ca.crt" \
        "cert server.crt" "key server.key" "dh none" "ping 1" "verb 9" "$sextra" >"$name-s.conf"
    printf '%s\n' client "dev $dev" "proto udp4" "remote 198.51.100.2 1194" nobind \
        "ca ca.crt" "cert client.crt" "key client.key" "remote-cert-tls server" "ping 1" \
        "verb 9" "$cextra" >"$name-c.conf"
    ip netns exec "$C" python3 sniff.py "$CIF" "$name.wire" &
    pids+=($!)
    local sniffer=$!
    ip netns exec "$S" env LD_PRELOAD="$tmp/ekm.so" EKM_LOG="$tmp/$name-s.ekm" \
        openvpn --config "$name-s.conf" >"$name-s.log" 2>&1 &
    pids+=($!)
    local server=$!
    sleep 1
    ip netns exec "$C" env LD_PRELOAD="$tmp/ekm.so" EKM_LOG="$tmp/$name-c.ekm" \
        openvpn --config "$name-c.conf" >"$name-c.log" 2>&1 &
    pids+=($!)
    local client=$!
    for _ in $(seq 100); do
        grep -qs "Initialization Sequence Completed" "$name-c.log" && break
        sleep 0.1
    done
    grep -q "Initialization Sequence Completed" "$name-c.log" ||
        { echo "$name: the client did not connect" >&2; exit 1; }
    [ "$tun" = yes ] && ip netns exec "$C" ping -c 2 -i 0.5 -s 16 -W 2 10.99.0.1 >/dev/null
    # Long enough for a keepalive ping each way.
    sleep 3
    kill -TERM "$client" "$server" "$sniffer"
    wait "$client" "$server" "$sniffer" 2>/dev/null || true
}

server_mode="server 10.99.0.0 255.255.255.0
topology subnet"
for cipher in AES-256-GCM AES-128-GCM CHACHA20-POLY1305; do
    session "$cipher" "$server_mode
data-ciphers $cipher" "data-ciphers $cipher" yes
done
# Compression framing inside the AEAD: the server pushes a compression stub
# ("compress": framing byte 0xfb, the packet's first byte moved to its end;
# "comp-lzo no": framing byte 0xfa in front).
session compress-AES-256-GCM "$server_mode
data-ciphers AES-256-GCM
compress
push \"compress\"" "data-ciphers AES-256-GCM" yes
session comp-lzo-no-AES-256-GCM "$server_mode
data-ciphers AES-256-GCM
comp-lzo no
push \"comp-lzo no\"" "data-ciphers AES-256-GCM" yes
# A peer-to-peer TLS server (no "mode server") does not take a pulling 2.6
# client's announcement of the keying material exporter, so both ends fall
# back to OpenVPN's own PRF, with P_DATA_V1 packets.
session prf-AES-256-GCM "tls-server
data-ciphers AES-256-GCM" "data-ciphers AES-256-GCM" no

version=$(openvpn --version | head -1)
library=$(openvpn --version | sed -n 2p)
python3 - "$tmp" "$out" "$version" "$library" <<'EOF'
import hashlib, hmac, re, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

tmp, out, version, library = sys.argv[1:5]
PING = bytes.fromhex("2a187bf3641eb4cb07ed2d0a981fc748")


def fail(what):
    sys.exit("vectors: " + what)


def log_lines(path):
    # Strip the time stamp and a server's "peer/address:port"; hex comes in
    # groups of four bytes.
    return [re.sub(r"^\S+ \S+ us=\d+ (\S+/[\d.]+:\d+ )?", "", l.rstrip("\n"))
            for l in open(path, errors="replace")]


def hexof(text):
    # A long packet is cut short at 80 characters, in mid-byte, then "[more...]".
    digits = text.replace(" ", "").replace("[more...]", "")
    return bytes.fromhex(digits[:len(digits) // 2 * 2])


def prf_tls1(secret, label, seed, n):
    # TLS 1.0's PRF: P_MD5 over the first half of the secret XOR P_SHA1 over the second.
    def p_hash(md, key, data):
        result, a = b"", data
        while len(result) < n:
            a = hmac.new(key, a, md).digest()
            result += hmac.new(key, a + data, md).digest()
        return result[:n]
    half = (len(secret) + 1) // 2
    seed = label.encode() + seed
    md5 = p_hash(hashlib.md5, secret[:half], seed)
    sha = p_hash(hashlib.sha1, secret[len(secret) - half:], seed)
    return bytes(x ^ y for x, y in zip(md5, sha))


def unframe(plain, framing):
    # The compression stubs' framing: 0xfa in front, or 0xfb in front with
    # the packet's first byte moved to the end.
    if framing == "fa" and plain[:1] == b"\xfa":
        return plain[1:]
    if framing == "fb" and plain[:1] == b"\xfb":
        return plain[-1:] + plain[1:-1]
    return plain


def aead(cipher, key):
    return ChaCha20Poly1305(key) if cipher.startswith("CHACHA") else AESGCM(key)


def session(name, cipher, prf=False, framing=None):
    cl, sl = log_lines(f"{tmp}/{name}-c.log"), log_lines(f"{tmp}/{name}-s.log")
    wire = [l.split() for l in open(f"{tmp}/{name}.wire")]
    fields = [("vector", name.lower()), ("cipher", cipher)]
    pushed = [m.group(1) for m in (re.match(r"PUSH: Received control message: '(.*)'$", l) for l in cl) if m]
    if len(pushed) != 1:
        fail(f"{name}: not one PUSH_REPLY")
    fields.append(("push_reply", pushed[0]))
    if framing:
        fields.append(("framing", framing))
    if not any(l.startswith("Control Channel: TLSv1.3,") for l in cl):
        fail(f"{name}: not TLS 1.3")
    keylen = 16 if cipher == "AES-128-GCM" else 32

    def logged(lines, prefix):
        return [hexof(l[len(prefix):]) for l in lines if l.startswith(prefix)]

    resets = {}
    for sport, dport, payload in wire:
        p = bytes.fromhex(payload)
        if p and p[0] >> 3 in (7, 8):  # P_CONTROL_HARD_RESET_CLIENT_V2 / _SERVER_V2
            resets.setdefault(p[0] >> 3, p[1:9])

    if prf:
        src = {}
        for side in ("Client", "Server"):
            for part in ("pre_master", "random1", "random2"):
                v = logged(cl, f"{side} {part}: ")
                if not v:
                    fail(f"{name}: no {side} {part} in the client's log")
                src[side + part] = v[0]
        csid, ssid = resets[7], resets[8]
        master = prf_tls1(src["Clientpre_master"], "OpenVPN master secret",
                          src["Clientrandom1"] + src["Serverrandom1"], 48)
        block = prf_tls1(master, "OpenVPN key expansion",
                         src["Clientrandom2"] + src["Serverrandom2"] + csid + ssid, 256)
        fields += [("key_derivation", "prf"),
                   ("client_pre_master", src["Clientpre_master"].hex()),
                   ("client_random1", src["Clientrandom1"].hex()),
                   ("client_random2", src["Clientrandom2"].hex()),
                   ("server_random1", src["Serverrandom1"].hex()),
                   ("server_random2", src["Serverrandom2"].hex()),
                   ("client_session_id", csid.hex()), ("server_session_id", ssid.hex()),
                   ("master_secret", master.hex()), ("key_block", block.hex())]
    else:
        ekm = [bytes.fromhex(h) for label, ctx, h in (l.split() for l in open(f"{tmp}/{name}-c.ekm"))
               if label == "EXPORTER-OpenVPN-datakeys"]
        if len(ekm) != 1 or len(ekm[0]) != 256:
            fail(f"{name}: no data-channel export in the client's log")
        block = ekm[0]
        sekm = [l.split() for l in open(f"{tmp}/{name}-s.ekm")]
        if [bytes.fromhex(h) for label, ctx, h in sekm if label == "EXPORTER-OpenVPN-datakeys"] != [block]:
            fail(f"{name}: the two ends exported different keys")
        fields += [("key_derivation", "tls-ekm"), ("key_block", block.hex())]

    # The client encrypts with the first half of the block, the server with
    # the second; each half is a cipher key (64 bytes) and an HMAC key (64
    # bytes), whose first 8 bytes are the implicit part of the AEAD nonce.
    keys = {"c2s": (block[0:keylen], block[64:128]), "s2c": (block[128:128 + keylen], block[192:256])}
    for d, who, lines in (("c2s", "client", cl), ("s2c", "server", sl)):
        if logged(lines, "Outgoing Data Channel: CIPHER KEY: ") != [keys[d][0]]:
            fail(f"{name}: the {who}'s logged key is not the one derived")
        fields += [(f"{who}_key", keys[d][0].hex()), (f"{who}_hmac_key", keys[d][1].hex()),
                   (f"{who}_implicit_iv", keys[d][1][:8].hex())]
        ivs = logged(lines, "ENCRYPT IV: ")
        if not ivs or any(iv[4:] != keys[d][1][:8] for iv in ivs):
            fail(f"{name}: the {who}'s nonces do not end in its implicit IV")

    picked = {"c2s": {"ping": 0, "icmp": 0}, "s2c": {"ping": 0, "icmp": 0}}
    n = {"c2s": 0, "s2c": 0}
    for sport, dport, payload in wire:
        p = bytes.fromhex(payload)
        op = p[0] >> 3
        if op not in (6, 9):  # P_DATA_V1, P_DATA_V2
            continue
        d = "c2s" if dport == "1194" else "s2c"
        head = 4 if op == 9 else 1
        ad = p[:8] if op == 9 else p[1:5]
        pid, tag, ct = p[head:head + 4], p[head + 4:head + 20], p[head + 20:]
        nonce = pid + keys[d][1][:8]
        plain = aead(cipher, keys[d][0]).decrypt(nonce, ct + tag, ad)
        inner = unframe(plain, framing)
        kind = "ping" if inner == PING else "icmp" if inner[:1] == b"\x45" and inner[9] == 1 else None
        if kind is None or picked[d][kind] >= 2:
            continue
        # What the sending end logged for this packet (its nonce, additional
        # data and the first bytes of its plaintext) and, when it had its keys
        # by then, the receiving end.
        tx, rx = (cl, sl) if d == "c2s" else (sl, cl)
        for lines, verb, must in ((tx, "ENCRYPT", True), (rx, "DECRYPT", False)):
            at = [i for i, l in enumerate(lines) if l == f"{verb} IV: " + " ".join(
                nonce[j:j + 4].hex() for j in range(0, 12, 4))]
            if not at and not must:
                continue
            near = lines[at[0]:at[0] + 10] if at else []
            got_ad = [hexof(x[12:]) for x in near if x.startswith(f"{verb} AD: ")]
            text = "DECRYPT TO: " if verb == "DECRYPT" else "ENCRYPT FROM: "
            got = [hexof(x[len(text):]) for x in near if x.startswith(text)]
            if got_ad[:1] != [ad] or not got or not plain.startswith(got[0]):
                fail(f"{name}: {d} packet {pid.hex()} disagrees with OpenVPN's log")
        picked[d][kind] += 1
        n[d] += 1
        k = f"{d}_{n[d]}"
        fields += [(f"{k}_wire", p.hex()), (f"{k}_nonce", nonce.hex()), (f"{k}_ad", ad.hex()),
                   (f"{k}_plain", plain.hex())]
    want = {"ping": 2, "icmp": 0} if prf else {"ping": 1, "icmp": 2}
    for d in picked:
        for kind, count in want.items():
            if picked[d][kind] < count:
                fail(f"{name}: too few {kind} packets {d}")
    return fields


vectors = [session(c, c) for c in ("AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305")]
vectors.append(session("compress-AES-256-GCM", "AES-256-GCM", framing="fb"))
vectors.append(session("comp-lzo-no-AES-256-GCM", "AES-256-GCM", framing="fa"))
vectors.append(session("prf-AES-256-GCM", "AES-256-GCM", prf=True))

header = f"""\
# OpenVPN data-channel vectors, captured from real sessions between OpenVPN's
# own client and server in two network namespaces, both at --verb 9, UDP,
# TLS 1.3, certificates on both ends, data-ciphers pinned to the vector's
# cipher, two pings through the tunnel, keepalive pings every second:
#   {version}
#   {library}
# Made by tests/deep/data/capture_openvpn_vectors.sh (see there); every packet
# below was decrypted with the keys below and checked against OpenVPN's log.
#
# Format: one vector per block, blocks apart by a blank line; "name: value"
# lines; values are hex unless the name is vector, cipher, push_reply (what
# the client received), key_derivation or framing.
#
#   key_derivation  tls-ekm: key_block is what libssl exported for the label
#                   "EXPORTER-OpenVPN-datakeys" (256 bytes, no context);
#                   prf: OpenVPN's own, from the key-method-2 key source:
#                   master_secret = PRF(client_pre_master, "OpenVPN master secret",
#                     client_random1 || server_random1) [48 bytes]
#                   key_block = PRF(master_secret, "OpenVPN key expansion",
#                     client_random2 || server_random2 || client_session_id ||
#                     server_session_id) [256 bytes]
#                   with TLS 1.0's PRF (P_MD5 XOR P_SHA1, the secret split in
#                   halves). A 2.6 client announces the exporter (IV_PROTO
#                   bit 3) in every mode, and a "mode server" server always
#                   takes it; the PRF vector comes from a pulling client at a
#                   peer-to-peer "tls-server", which does not negotiate (its
#                   PUSH_REPLY: "cipher AES-256-GCM,tun-mtu 1500"; no peer-id,
#                   so P_DATA_V1).
#   key_block       client_key = [0, keylen), client_hmac_key = [64, 128),
#                   server_key = [128, 128+keylen), server_hmac_key = [192, 256).
#                   The client encrypts with its own, the server with its own.
#   *_implicit_iv   the first 8 bytes of that side's HMAC key.
#   c2s_N / s2c_N   data packets client to server / server to client, in order:
#     _wire         the UDP payload. P_DATA_V2: 48 (opcode 9, key id 0) ||
#                   peer-id (3) || packet id (4) || tag (16) || ciphertext.
#                   P_DATA_V1: 30 (opcode 6, key id 0) || packet id (4) ||
#                   tag (16) || ciphertext.
#     _nonce        packet id || the sender's implicit IV (12 bytes)
#     _ad           V2: opcode, peer-id and packet id (8 bytes); V1: the packet id
#     _plain        the plaintext: an IPv4 ICMP echo through the tunnel, or
#                   OpenVPN's keepalive ping (2a187bf3641eb4cb07ed2d0a981fc748).
#                   Where the vector has framing, it is the compression
#                   stub's framing byte: fb (pushed "compress") stands in
#                   front and the packet's first byte goes to its end; fa
#                   (pushed "comp-lzo no") just stands in front. Elsewhere
#                   nothing was pushed and there is no framing byte.
"""
with open(out, "w") as f:
    f.write(header)
    for fields in vectors:
        f.write("\n")
        for k, v in fields:
            f.write(f"{k}: {v}\n")
print(f"vectors: wrote {out}", file=sys.stderr)
EOF
