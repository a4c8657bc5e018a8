"""A pair record for a simulated device: root, host and device certificates and keys, made
fresh for every run, and the file usbmuxd would keep in /var/lib/lockdown.

Configuration (the "pair_record" dict inside the device's "lockdown" entry, all optional):
    write                 false: no file is written (the host has never paired)
    format                "xml" (default) or "binary"
    certificates_as_strings  store certificates and key as strings instead of data values
    omit_keys             keys left out of the file, e.g. ["HostID"]
    unreadable            put a directory where the file should be, so reading it fails
    key_type              "rsa" (default) or "ec"
    host_key_format       "pkcs1" (RSA default), "sec1" (EC default) or "pkcs8"
"""

from __future__ import annotations

import datetime
import ipaddress
import os
import plistlib
import secrets
import uuid
from dataclasses import dataclass
from typing import Any, Dict, Optional, Sequence

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

PAIR_RECORD_DIR = "/var/lib/lockdown"
# Marks a record as the simulator's own: only such a file may be replaced or removed.
SIM_MARKER_KEY = "QuorvexSimulator"
RSA_KEY_BITS = 2048
CERT_LIFETIME = datetime.timedelta(days=3650)


@dataclass
class Identity:
    key: Any
    cert: x509.Certificate

    def cert_pem(self) -> bytes:
        return self.cert.public_bytes(serialization.Encoding.PEM)

    def key_pem(self, fmt: str = "pkcs8") -> bytes:
        formats = {"pkcs8": serialization.PrivateFormat.PKCS8,
                   "pkcs1": serialization.PrivateFormat.TraditionalOpenSSL,
                   "sec1": serialization.PrivateFormat.TraditionalOpenSSL}
        return self.key.private_bytes(serialization.Encoding.PEM, formats[fmt], serialization.NoEncryption())


@dataclass
class Credentials:
    root: Identity
    host: Identity
    device: Identity
    host_id: str
    system_buid: str
    host_key_pem: bytes


def _new_key(key_type: str):
    if key_type == "ec":
        return ec.generate_private_key(ec.SECP256R1())
    return rsa.generate_private_key(public_exponent=65537, key_size=RSA_KEY_BITS)


def _certificate(subject_cn: str, key, issuer: Optional[Identity], ca: bool,
                 addresses: Sequence[str] = ()) -> x509.Certificate:
    now = datetime.datetime.now(datetime.timezone.utc)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject_cn)])
    builder = (x509.CertificateBuilder()
               .subject_name(subject)
               .issuer_name(issuer.cert.subject if issuer else subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + CERT_LIFETIME)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
               # Strict verifiers (Python 3.13's default TLS context) require the key identifiers.
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
               .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                   (issuer.key if issuer else key).public_key()), critical=False))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
            key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
    if addresses:
        names = [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(issuer.key if issuer else key, hashes.SHA256())


def make_identity(subject_cn: str, key_type: str = "rsa", issuer: Optional[Identity] = None,
                  ca: bool = False, addresses: Sequence[str] = ()) -> Identity:
    """A key and its certificate; `addresses` become the certificate's IP address names."""
    key = _new_key(key_type)
    return Identity(key, _certificate(subject_cn, key, issuer, ca, addresses))


def make_credentials(config: Dict[str, Any]) -> Credentials:
    key_type = config.get("key_type", "rsa")
    root = make_identity("Root Certification Authority", key_type, ca=True)
    host = make_identity("Host", key_type, issuer=root)
    device = make_identity("Device", key_type, issuer=root)
    host_key_format = config.get("host_key_format", "sec1" if key_type == "ec" else "pkcs1")
    return Credentials(root=root, host=host, device=device,
                       host_id=str(uuid.uuid4()).upper(), system_buid=str(uuid.uuid4()).upper(),
                       host_key_pem=host.key_pem(host_key_format))


def record_dict(creds: Credentials, config: Dict[str, Any]) -> Dict[str, Any]:
    as_text = bool(config.get("certificates_as_strings"))

    def blob(pem: bytes):
        return pem.decode("ascii") if as_text else pem

    record = {
        "DeviceCertificate": blob(creds.device.cert_pem()),
        "HostCertificate": blob(creds.host.cert_pem()),
        "HostPrivateKey": blob(creds.host_key_pem),
        "RootCertificate": blob(creds.root.cert_pem()),
        "RootPrivateKey": blob(creds.root.key_pem()),
        "HostID": creds.host_id,
        "SystemBUID": creds.system_buid,
        "WiFiMACAddress": "02:00:00:%02x:%02x:%02x" % tuple(secrets.token_bytes(3)),
        "EscrowBag": secrets.token_bytes(32),
        SIM_MARKER_KEY: True,
    }
    for key in config.get("omit_keys", []):
        record.pop(key, None)
    return record


def _is_ours(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return plistlib.load(f).get(SIM_MARKER_KEY) is True
    except Exception:
        return False


def _claim(path: str) -> None:
    """Refuses to touch anything at `path` that the simulator did not make."""
    if os.path.isdir(path) and not os.path.islink(path):
        if os.listdir(path):
            raise RuntimeError(f"refusing to replace {path}: a directory that is not the simulator's")
        os.rmdir(path)
    elif os.path.lexists(path):
        if os.path.islink(path) or not _is_ours(path):
            raise RuntimeError(f"refusing to overwrite {path}: not a pair record of the simulator")
        os.unlink(path)


def install(sim, device, config: Dict[str, Any]) -> Credentials:
    """Makes the credentials, writes the record file as configured and registers its removal."""
    creds = make_credentials(config)
    record = record_dict(creds, config)
    device.pair_record_data = plistlib.dumps(record, fmt=plistlib.FMT_XML)
    path = os.path.join(PAIR_RECORD_DIR, f"{device.udid}.plist")
    info = sim.info_for(device)
    info.update({"pair_record_path": path, "host_id": creds.host_id, "system_buid": creds.system_buid})
    if config.get("write", True) is False:
        return creds
    os.makedirs(PAIR_RECORD_DIR, exist_ok=True)
    _claim(path)
    if config.get("unreadable"):
        os.mkdir(path, 0o700)
        sim.add_cleanup(lambda: os.rmdir(path))
        return creds
    fmt = plistlib.FMT_BINARY if config.get("format") == "binary" else plistlib.FMT_XML
    data = plistlib.dumps(record, fmt=fmt)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)

    def remove() -> None:
        if _is_ours(path):
            os.unlink(path)

    sim.add_cleanup(remove)
    return creds
