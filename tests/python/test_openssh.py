"""kdf derives the keys OpenSSH uses for its encrypted private-key files.

ssh-keygen and openssl are black-box peers: keys written by ssh-keygen are
decrypted with kdf's output, and keys re-encrypted with kdf's output are read
back by ssh-keygen.
"""

import base64
import os
import struct
import subprocess

import pytest
from _quorlix import kdf

CIPHERS = {"aes128-ctr": 16, "aes192-ctr": 24, "aes256-ctr": 32}
IV_LEN = 16
MAGIC = b"openssh-key-v1\x00"
ARMOR = ("-----BEGIN OPENSSH PRIVATE KEY-----", "-----END OPENSSH PRIVATE KEY-----")


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        out = self.data[self.at : self.at + n]
        assert len(out) == n, "truncated key file"
        self.at += n
        return out

    def u32(self):
        return struct.unpack(">I", self.take(4))[0]

    def string(self):
        return self.take(self.u32())


def ssh_string(b):
    return struct.pack(">I", len(b)) + b


def read_container(path):
    lines = path.read_text().strip().splitlines()
    assert (lines[0], lines[-1]) == ARMOR
    r = Reader(base64.b64decode("".join(lines[1:-1])))
    assert r.take(len(MAGIC)) == MAGIC
    c = {"cipher": r.string().decode(), "kdfname": r.string()}
    opts = Reader(r.string())
    c["salt"], c["rounds"] = opts.string(), opts.u32()
    assert r.u32() == 1
    c["public"], c["private"] = r.string(), r.string()
    return c


def write_container(path, cipher, salt, rounds, public, private):
    blob = (
        MAGIC
        + ssh_string(cipher.encode())
        + ssh_string(b"bcrypt")
        + ssh_string(ssh_string(salt) + struct.pack(">I", rounds))
        + struct.pack(">I", 1)
        + ssh_string(public)
        + ssh_string(private)
    )
    text = base64.b64encode(blob).decode()
    body = "\n".join(text[i : i + 70] for i in range(0, len(text), 70))
    path.write_text(f"{ARMOR[0]}\n{body}\n{ARMOR[1]}\n")
    os.chmod(path, 0o600)


def aes_ctr(data, cipher, key, iv, decrypt):
    bits = CIPHERS[cipher] * 8
    cmd = ["openssl", "enc", "-d" if decrypt else "-e", f"-aes-{bits}-ctr", "-K", key.hex(), "-iv", iv.hex(), "-nopad"]
    return subprocess.run(cmd, input=data, capture_output=True, check=True).stdout


def derive(passphrase, salt, rounds, cipher):
    key_len = CIPHERS[cipher]
    material = kdf(passphrase, salt, key_len + IV_LEN, rounds, ignore_few_rounds=True)
    return material[:key_len], material[key_len:]


def keygen(tmp_path, cipher, passphrase, rounds):
    path = tmp_path / f"id_{cipher}"
    subprocess.run(
        [
            "ssh-keygen",
            "-q",
            "-t",
            "ed25519",
            "-N",
            passphrase,
            "-a",
            str(rounds),
            "-Z",
            cipher,
            "-C",
            "",
            "-f",
            str(path),
        ],
        check=True,
        capture_output=True,
    )
    return path


def check_integers_match(private):
    return private[:4] == private[4:8]


@pytest.mark.parametrize("cipher", sorted(CIPHERS))
def test_decrypts_keys_written_by_ssh_keygen(tmp_path, cipher):
    path = keygen(tmp_path, cipher, "correct horse", 6)
    c = read_container(path)
    assert (c["cipher"], c["kdfname"], c["rounds"]) == (cipher, b"bcrypt", 6)
    key, iv = derive(b"correct horse", c["salt"], c["rounds"], cipher)
    plain = aes_ctr(c["private"], cipher, key, iv, decrypt=True)
    assert check_integers_match(plain)
    # The wrong passphrase gives garbage.
    key, iv = derive(b"wrong horse", c["salt"], c["rounds"], cipher)
    assert not check_integers_match(aes_ctr(c["private"], cipher, key, iv, decrypt=True))


@pytest.mark.parametrize("cipher", sorted(CIPHERS))
def test_ssh_keygen_reads_keys_encrypted_with_kdf(tmp_path, cipher):
    path = keygen(tmp_path, cipher, "old", 4)
    c = read_container(path)
    key, iv = derive(b"old", c["salt"], c["rounds"], cipher)
    plain = aes_ctr(c["private"], cipher, key, iv, decrypt=True)

    salt, rounds = os.urandom(16), 9
    key, iv = derive(b"new passphrase", salt, rounds, cipher)
    rewritten = tmp_path / "rewritten"
    write_container(rewritten, cipher, salt, rounds, c["public"], aes_ctr(plain, cipher, key, iv, decrypt=False))

    shown = subprocess.run(
        ["ssh-keygen", "-y", "-P", "new passphrase", "-f", str(rewritten)], capture_output=True, text=True
    )
    assert shown.returncode == 0, shown.stderr
    expected = path.with_suffix(".pub").read_text().split()[:2]
    assert shown.stdout.split()[:2] == expected
    refused = subprocess.run(["ssh-keygen", "-y", "-P", "old", "-f", str(rewritten)], capture_output=True)
    assert refused.returncode != 0
