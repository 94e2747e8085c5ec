"""aioice as an independent STUN peer for the codec tests.

check PWD HEX...  parse each HEX with aioice (FINGERPRINT and MESSAGE-INTEGRITY verified),
                  print one JSON object per line
make PWD       print three messages written by aioice (request, success, error), one hex per line
"""
import binascii
import json
import sys

from aioice import stun


def check(hexdata, pwd):
    msg = stun.parse_message(binascii.unhexlify(hexdata), integrity_key=pwd.encode())
    if "FINGERPRINT" not in msg.attributes or "MESSAGE-INTEGRITY" not in msg.attributes:
        raise SystemExit("missing integrity or fingerprint")
    out = {"method": int(msg.message_method), "class": int(msg.message_class),
           "tid": msg.transaction_id.hex()}
    for name, value in msg.attributes.items():
        if name in ("MESSAGE-INTEGRITY", "FINGERPRINT"):
            continue
        if isinstance(value, bytes):
            value = value.hex()
        out[name] = value
    print(json.dumps(out))


def make(pwd):
    key = pwd.encode()
    req = stun.Message(stun.Method.BINDING, stun.Class.REQUEST, transaction_id=bytes(range(1, 13)))
    req.attributes["USERNAME"] = "remote:local"
    req.attributes["PRIORITY"] = 1853824767
    req.attributes["ICE-CONTROLLING"] = 0x0102030405060708
    req.attributes["USE-CANDIDATE"] = None
    req.add_message_integrity(key)
    ok = stun.Message(stun.Method.BINDING, stun.Class.RESPONSE, transaction_id=bytes(range(1, 13)))
    ok.attributes["XOR-MAPPED-ADDRESS"] = ("2001:db8::7", 40000)
    ok.add_message_integrity(key)
    err = stun.Message(stun.Method.BINDING, stun.Class.ERROR, transaction_id=bytes(range(20, 32)))
    err.attributes["ERROR-CODE"] = (487, "Role Conflict")
    err.add_message_integrity(key)
    for m in (req, ok, err):
        print(bytes(m).hex())


if __name__ == "__main__":
    if sys.argv[1] == "check":
        for h in sys.argv[3:]:
            check(h, sys.argv[2])
    else:
        make(sys.argv[2])
