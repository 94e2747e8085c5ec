#!/usr/bin/python3
"""A relying party on python3-fido2's Fido2Server, for checking passkey answers.

  webauthn_rp.py register-begin RP_ID [UV]          -> {"options": ..., "state": ...}
  webauthn_rp.py register-complete RP_ID ORIGIN     stdin {"state", "answer"}
  webauthn_rp.py authenticate-begin RP_ID [UV]      stdin {"credential"}
  webauthn_rp.py authenticate-complete RP_ID ORIGIN stdin {"state", "credential", "answer"}

Byte values travel as base64url without padding. register-complete also reads the
attestation object with python3-cbor2 and reports its keys and whether writing it
again (shortest, definite) gives the same bytes.
"""

import enum
import json
import sys

import cbor2
from fido2.server import Fido2Server
from fido2.utils import websafe_decode, websafe_encode
from fido2.client import ClientData
from fido2.ctap2 import AttestationObject, AttestedCredentialData, AuthenticatorData
from fido2.webauthn import PublicKeyCredentialRpEntity


def plain(value):
    if isinstance(value, bytes):
        return websafe_encode(value)
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def server(rp_id, origin=None):
    verify = None
    if origin is not None:
        verify = lambda o: o == origin
    return Fido2Server(PublicKeyCredentialRpEntity(rp_id, "Tavro"), verify_origin=verify)


def main():
    mode, rp_id = sys.argv[1], sys.argv[2]
    if mode == "register-begin":
        uv = sys.argv[3] if len(sys.argv) > 3 else "discouraged"
        options, state = server(rp_id).register_begin(
            {"id": b"user-0001", "name": "ann", "displayName": "Ann Example"}, user_verification=uv)
        print(json.dumps({"options": plain(dict(options)), "state": state}))
        return
    if mode == "authenticate-begin":
        uv = sys.argv[3] if len(sys.argv) > 3 else "discouraged"
        given = json.load(sys.stdin)
        cred = AttestedCredentialData(websafe_decode(given["credential"]))
        options, state = server(rp_id).authenticate_begin([cred], user_verification=uv)
        print(json.dumps({"options": plain(dict(options)), "state": state}))
        return
    origin = sys.argv[3]
    given = json.load(sys.stdin)
    answer = given["answer"]
    response = answer["response"]
    client_data = ClientData(websafe_decode(response["clientDataJSON"]))
    try:
        if mode == "register-complete":
            raw = websafe_decode(response["attestationObject"])
            decoded = cbor2.loads(raw)
            auth = server(rp_id, origin).register_complete(
                given["state"], client_data, AttestationObject(raw))
            print(json.dumps({
                "ok": True,
                "credential": websafe_encode(bytes(auth.credential_data)),
                "keys": list(decoded.keys()),
                "canonical": cbor2.dumps(decoded) == raw,
                "epAtt": decoded.get("epAtt"),
                "largeBlobKey": plain(decoded.get("largeBlobKey")),
                "clientData": json.loads(client_data),
                "flags": auth.flags,
            }))
        else:
            cred = AttestedCredentialData(websafe_decode(given["credential"]))
            auth_data = AuthenticatorData(websafe_decode(response["authenticatorData"]))
            server(rp_id, origin).authenticate_complete(
                given["state"], [cred], websafe_decode(answer["rawId"]), client_data, auth_data,
                websafe_decode(response["signature"]))
            print(json.dumps({"ok": True, "clientData": json.loads(client_data),
                              "flags": auth_data.flags}))
    except Exception as e:  # the verdict is the output
        print(json.dumps({"ok": False, "error": f"{type(e).__name__}: {e}"}))


if __name__ == "__main__":
    main()
