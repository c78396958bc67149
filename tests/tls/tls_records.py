"""Seals TLS 1.2 records of the server's side by hand, for what no TLS
library sends on request: application records without a byte of data.

The session's keys come from the master secret that Python's ssl module
writes to its key log, and the two hellos' random values; the records are
AES-GCM sealed by the system's libcrypto (called through ctypes), numbered
on from the server's Finished, so the server's own library must send no
record of its own after the handshake."""

import ctypes
import ctypes.util
import hashlib
import hmac

_crypto = ctypes.CDLL(ctypes.util.find_library("crypto") or "libcrypto.so.3")
for _name in ("EVP_CIPHER_CTX_new", "EVP_aes_128_gcm", "EVP_aes_256_gcm"):
    getattr(_crypto, _name).restype = ctypes.c_void_p
_crypto.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
_crypto.EVP_EncryptInit_ex.argtypes = [ctypes.c_void_p] * 5
_crypto.EVP_EncryptUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                      ctypes.c_char_p, ctypes.c_int]
_crypto.EVP_EncryptFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
_crypto.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_SET_IVLEN, _GET_TAG = 0x9, 0x10

# The cipher suites a server that seals records by hand may choose.
CIPHERS = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384"
HANDSHAKE, APPLICATION_DATA, ALERT = 22, 23, 21
CLOSE_NOTIFY = b"\x01\x00"


def hello_random(flight):
    """The random value of the first hello in a flight of handshake records."""
    if len(flight) < 43 or flight[0] != HANDSHAKE or flight[5] not in (1, 2):
        raise ValueError("not a hello")
    return bytes(flight[11:43])


def _prf(secret, label, seed, size, digest):
    out, a = b"", label + seed
    while len(out) < size:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + label + seed, digest).digest()
    return out[:size]


def _gcm(key, nonce, aad, plain):
    ctx = _crypto.EVP_CIPHER_CTX_new()
    try:
        cipher = _crypto.EVP_aes_256_gcm() if len(key) == 32 else _crypto.EVP_aes_128_gcm()
        out = ctypes.create_string_buffer(len(plain) + 16)
        tag = ctypes.create_string_buffer(16)
        n = ctypes.c_int(0)
        ok = (_crypto.EVP_EncryptInit_ex(ctx, cipher, None, None, None) == 1 and
              _crypto.EVP_CIPHER_CTX_ctrl(ctx, _SET_IVLEN, len(nonce), None) == 1 and
              _crypto.EVP_EncryptInit_ex(ctx, None, None, key, nonce) == 1 and
              _crypto.EVP_EncryptUpdate(ctx, None, ctypes.byref(n), aad, len(aad)) == 1 and
              _crypto.EVP_EncryptUpdate(ctx, out, ctypes.byref(n), plain, len(plain)) == 1 and
              _crypto.EVP_EncryptFinal_ex(ctx, None, ctypes.byref(n)) == 1 and
              _crypto.EVP_CIPHER_CTX_ctrl(ctx, _GET_TAG, 16, tag) == 1)
        if not ok:
            raise RuntimeError("AES-GCM failed")
        return out.raw[:len(plain)] + tag.raw
    finally:
        _crypto.EVP_CIPHER_CTX_free(ctx)


class ServerSealer:
    def __init__(self, keylog, client_random, server_random, cipher):
        """keylog: the text of the key log; cipher: ssl's name of the suite."""
        secret = None
        for line in keylog.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "CLIENT_RANDOM" and bytes.fromhex(parts[1]) == client_random:
                secret = bytes.fromhex(parts[2])
        if secret is None or cipher not in CIPHERS.split(":"):
            raise ValueError("no key for this session")
        digest = hashlib.sha384 if cipher.endswith("SHA384") else hashlib.sha256
        size = 32 if "AES256" in cipher else 16
        block = _prf(secret, b"key expansion", server_random + client_random, 2 * size + 8, digest)
        self.key = block[size:2 * size]
        self.salt = block[2 * size + 4:2 * size + 8]
        self.sequence = 1  # the server's Finished was number 0

    def seal(self, kind, plain):
        number = self.sequence.to_bytes(8, "big")
        self.sequence += 1
        aad = number + bytes([kind]) + b"\x03\x03" + len(plain).to_bytes(2, "big")
        body = number + _gcm(self.key, self.salt + number, aad, plain)
        return bytes([kind]) + b"\x03\x03" + len(body).to_bytes(2, "big") + body
