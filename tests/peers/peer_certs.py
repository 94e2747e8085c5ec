"""Certificates of the loopback test peers (Python's cryptography): a test CA, server certificates
it signs, self-signed ones, and their PEM files. All keys are P-256.
"""
import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PEM = serialization.Encoding.PEM


def _builder(subject, issuer, public_key, days):
    now = datetime.datetime.now(datetime.timezone.utc)
    return (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=days))
    )


def common_name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def make_ca(name):
    """(key, certificate) of a CA that signs server certificates only (path length 0)."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = common_name(name)
    cert = (
        _builder(subject, subject, key.public_key(), 2)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True
        )
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def make_server_cert(ca_key, ca, names):
    """(key, certificate) for the host names and addresses, signed by the CA; the first name is
    the subject's common name."""
    key = ec.generate_private_key(ec.SECP256R1())
    sans = []
    for n in names:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            sans.append(x509.DNSName(n))
    cert = (
        _builder(common_name(names[0]), ca.subject, key.public_key(), 2)
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
        )
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def make_self_signed(name, days=30):
    """(key, certificate), self-signed and without extensions (small enough for one DTLS
    flight)."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = common_name(name)
    cert = _builder(subject, subject, key.public_key(), days).sign(key, hashes.SHA256())
    return key, cert


def write_certs(path, *certs):
    with open(path, "wb") as f:
        for cert in certs:
            f.write(cert.public_bytes(PEM))
    return path


def write_key(path, key):
    """The private key as unencrypted PKCS#8, readable by the owner only."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    return path
