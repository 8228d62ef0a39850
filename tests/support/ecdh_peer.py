#!/usr/bin/python3
"""Independent ECDH peer for the session key exchange tests.

Usage: ecdh_peer.py CURVE OUR_PUBLIC_KEY_TEXT
Reads the other party's public key text (the system's Base64, '-' padding, of
the hybrid point form), makes a key pair of its own on CURVE and prints:
  hybrid <text>, uncompressed <text>, compressed <text>  its own public key
  secret <hex>                                         the ECDH shared secret
Exits 2 when the hybrid form's parity byte does not match Y.
"""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

CURVES = {"secp521r1": ec.SECP521R1(), "secp384r1": ec.SECP384R1(), "prime256v1": ec.SECP256R1()}


def decode(text):
    data = text.split("-", 1)[0]
    data += "=" * (-len(data) % 4)
    return base64.b64decode(data)


def encode(raw):
    return base64.b64encode(raw).decode().replace("=", "-")


def main():
    curve = CURVES[sys.argv[1]]
    theirs = decode(sys.argv[2])
    size = (len(theirs) - 1) // 2
    if theirs[0] not in (6, 7) or (theirs[0] & 1) != (theirs[-1] & 1):
        print("parity mismatch", file=sys.stderr)
        return 2
    peer = ec.EllipticCurvePublicKey.from_encoded_point(curve, b"\x04" + theirs[1:])
    assert len(theirs) == 1 + 2 * size

    own = ec.generate_private_key(curve)
    pub = own.public_key()
    unc = pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    comp = pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint)
    hybrid = bytes([6 | (unc[-1] & 1)]) + unc[1:]
    print("hybrid", encode(hybrid))
    print("uncompressed", encode(unc))
    print("compressed", encode(comp))
    print("secret", own.exchange(ec.ECDH(), peer).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
