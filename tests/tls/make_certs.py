#!/usr/bin/env python3
"""Makes the certificates of the TLS tests with the openssl command.

Into the folder given: ca.pem (the root the test builds pin), leaf.pem and
leaf.key (localhost, signed by the root), chain_leaf.pem (a leaf signed by an
intermediate, followed by the intermediate) and its key, and the ones that
must be refused: other_ca_leaf (signed by another root), expired_leaf,
wrong_name_leaf (for another host name), forged_leaf (its issuer carries
the root's name, but another key signed it) and cn_only_leaf (localhost as
its common name, without subjectAltName); and address_leaf, whose
subjectAltName holds the loopback addresses only. Each server certificate X
comes as X.pem (with its chain) and X.key. Nothing is made again that is
there already: a folder made before the later certificates gets just those.
"""
import os
import subprocess
import sys
import tempfile

ROOT_NAME = "/CN=Quenlit Test Root CA"


def run(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def write(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def make_root(out, name, subject):
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
        "-days", "3650", "-subj", subject, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=out)


def make_signed(out, name, subject, issuer, ext, dates=None):
    """A certificate for a new key, signed by issuer (name of a .pem/.key pair)."""
    run("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
        "-subj", subject, cwd=out)
    write(os.path.join(out, f"{name}.ext"), ext)
    if dates is None:
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
            "-CAcreateserial", "-days", "825", "-sha256", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=out)
        return
    # Dates in the past need the ca command and a throw-away database.
    with tempfile.TemporaryDirectory(dir=out) as db:
        write(os.path.join(db, "index.txt"), "")
        write(os.path.join(db, "serial"), "1000\n")
        write(os.path.join(db, "ca.cnf"), f"""[ca]
default_ca = test
[test]
dir = {db}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
""")
        run("ca", "-batch", "-config", os.path.join(db, "ca.cnf"), "-cert", f"{issuer}.pem", "-keyfile",
            f"{issuer}.key", "-in", f"{name}.csr", "-out", f"{name}.crt", "-notext", "-startdate", dates[0],
            "-enddate", dates[1], "-extfile", f"{name}.ext", cwd=out)


def read(out, name):
    with open(os.path.join(out, name), encoding="ascii") as f:
        return f.read()


LEAF_EXT = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"


def make_later(out):
    """The certificates added after the first ones, signed by the same root."""
    for name, subject, names in (("cn_only_leaf", "/CN=localhost", ""),
                                 ("address_leaf", "/CN=127.0.0.1",
                                  "subjectAltName=IP:127.0.0.1,IP:::1,IP:::ffff:127.0.0.1\n")):
        if not os.path.exists(os.path.join(out, f"{name}.pem")):
            make_signed(out, name, subject, "ca", LEAF_EXT + names)
            write(os.path.join(out, f"{name}.pem"), read(out, f"{name}.crt"))


def main():
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "tls-certs")
    os.makedirs(out, exist_ok=True)
    if os.path.exists(os.path.join(out, "ca.pem")):
        make_later(out)
        return 0
    leaf_ext = LEAF_EXT + "subjectAltName=DNS:localhost\n"
    make_root(out, "ca", ROOT_NAME)
    make_root(out, "other_ca", "/CN=Another Test Root CA")
    # The forger's root has the trusted root's name but its own key.
    make_root(out, "forger", ROOT_NAME)
    make_signed(out, "intermediate", "/CN=Quenlit Test Intermediate CA", "ca",
                "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n")
    write(os.path.join(out, "intermediate.pem"), read(out, "intermediate.crt"))
    make_signed(out, "leaf", "/CN=localhost", "ca", leaf_ext)
    make_signed(out, "chain_leaf", "/CN=localhost", "intermediate", leaf_ext)
    make_signed(out, "other_ca_leaf", "/CN=localhost", "other_ca", leaf_ext)
    make_signed(out, "forged_leaf", "/CN=localhost", "forger", leaf_ext)
    make_signed(out, "wrong_name_leaf", "/CN=elsewhere.example", "ca",
                leaf_ext.replace("DNS:localhost", "DNS:elsewhere.example"))
    make_signed(out, "expired_leaf", "/CN=localhost", "ca", leaf_ext, dates=("20200101000000Z", "20210101000000Z"))
    for name in ("leaf", "other_ca_leaf", "forged_leaf", "wrong_name_leaf", "expired_leaf"):
        write(os.path.join(out, f"{name}.pem"), read(out, f"{name}.crt"))
    write(os.path.join(out, "chain_leaf.pem"), read(out, "chain_leaf.crt") + read(out, "intermediate.pem"))
    make_later(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
