"""Writes a tar archive from a JSON list of entries, hostile ones included.

Usage: make_tar.py OUT.tar SPEC.json; each entry: {"name", "type": file|dir|sym|hard|fifo,
"target" (links), "data" (files), "from" (files: the bytes of that file instead of data),
"mode" (default 0o755 for files and folders), "size" (files: a header announcing that many
bytes, and no data)}.
"""
import io
import json
import sys
import tarfile

types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "sym": tarfile.SYMTYPE,
         "hard": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}
with open(sys.argv[2]) as f:
    spec = json.load(f)
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as tar:
    for e in spec:
        info = tarfile.TarInfo(e["name"])
        info.type = types[e["type"]]
        info.mode = e.get("mode", 0o755 if e["type"] in ("dir", "file") else 0o644)
        if "from" in e:
            with open(e["from"], "rb") as src:
                data = src.read()
        else:
            data = e.get("data", "").encode()
        if e["type"] in ("sym", "hard"):
            info.linkname = e["target"]
        if e["type"] == "file" and "size" in e:
            info.size = e["size"]
            tar.fileobj.write(info.tobuf(tar.format, tar.encoding, tar.errors))
            tar.offset += len(info.tobuf(tar.format, tar.encoding, tar.errors))
        elif e["type"] == "file":
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
        else:
            tar.addfile(info)
