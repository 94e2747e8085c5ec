#!/usr/bin/python3
"""Writes the HDF5 files of the reader tests with libhdf5 (h5py, h5repack) and dumps
every dataset with h5dump as little-endian bytes. Usage: hdf_fixtures.py <out-dir>.
Writes <out-dir>/manifest.json describing what each file holds."""

import json
import os
import subprocess
import sys

import h5py
import numpy as np

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
manifest = {"files": []}
rng = np.random.default_rng(1234)
V108 = ("v108", "v108")


def text_attr(obj, name, value):
    """A scalar fixed-length NUL-terminated ASCII string attribute."""
    raw = value.encode("ascii")
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(len(raw) + 1)
    tid.set_strpad(h5py.h5t.STR_NULLTERM)
    sid = h5py.h5s.create(h5py.h5s.SCALAR)
    aid = h5py.h5a.create(obj.id, name.encode("ascii"), tid, sid)
    aid.write(np.array(raw + b"\0", dtype="S%d" % (len(raw) + 1)), mtype=tid)


def dump(path, dataset, tag):
    """h5dump's little-endian bytes of one dataset."""
    target = os.path.join(out, "%s_%s.bin" % (tag, dataset.strip("/").replace("/", "_")))
    subprocess.run(["h5dump", "-b", "LE", "-d", dataset, "-o", target, path], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return os.path.basename(target)


def record(path, tag, datasets, **extra):
    entry = {"file": os.path.basename(path), "datasets": []}
    for name, info in datasets.items():
        d = {"name": name, "dump": dump(path, "/" + name, tag)}
        d.update(info)
        entry["datasets"].append(d)
    entry.update(extra)
    manifest["files"].append(entry)


# 1. A SOFA-shaped file: dense links and dense text attributes on the root, chunked
#    shuffled+deflated datasets with edge chunks, contiguous and big-endian data.
path = os.path.join(out, "dense.h5")
root_attrs = {"Conventions": "SOFA", "Version": "2.1", "SOFAConventions": "SimpleFreeFieldHRIR",
              "SOFAConventionsVersion": "1.0", "APIName": "fixture", "APIVersion": "0.1",
              "DataType": "FIR", "RoomType": "free field", "Title": "test set",
              "DateCreated": "2026-01-01 00:00:00", "AuthorContact": "nobody@example.org",
              "Organization": "none", "License": "CC0", "DatabaseName": "ABC", "Empty": ""}
datasets = {}
with h5py.File(path, "w", libver=V108, track_order=True) as f:
    for k, v in root_attrs.items():
        text_attr(f, k, v)
    for letter, n in (("I", 1), ("C", 3), ("R", 2), ("E", 1), ("N", 16), ("M", 40)):
        f.create_dataset(letter, data=np.zeros(n, dtype="<f8"))
        datasets[letter] = {"dtype": "<f8", "shape": [n]}
    ir = rng.standard_normal((40, 2, 16))
    f.create_dataset("Data.IR", data=ir, chunks=(7, 2, 16), shuffle=True, compression="gzip")
    datasets["Data.IR"] = {"dtype": "<f8", "shape": [40, 2, 16], "chunked": True}
    sp = f.create_dataset("SourcePosition", data=rng.uniform(-180, 180, (40, 3)))
    datasets["SourcePosition"] = {"dtype": "<f8", "shape": [40, 3]}
    sp.attrs["Type"] = np.bytes_(b"spherical")
    sp.attrs["Units"] = np.bytes_(b"degree, degree, metre")
    sp.attrs["Scale"] = np.float64(2.5)
    sp.attrs.create("Labels", ["a", "bc"], dtype=h5py.string_dtype())
    f.create_dataset("Data.SamplingRate", data=np.array([48000.0]))
    datasets["Data.SamplingRate"] = {"dtype": "<f8", "shape": [1]}
    f.create_dataset("Grid32", data=rng.integers(-1000, 1000, (5, 7), dtype="<i4"), chunks=(2, 3),
                     shuffle=True, compression="gzip")
    datasets["Grid32"] = {"dtype": "<i4", "shape": [5, 7], "chunked": True}
    f.create_dataset("Bytes", data=rng.integers(0, 255, 100, dtype="u1"), chunks=(30,), shuffle=True,
                     compression="gzip", compression_opts=9)
    datasets["Bytes"] = {"dtype": "u1", "shape": [100], "chunked": True}
    f.create_dataset("BigEndian32", data=rng.standard_normal((10, 4)).astype(">f4"))
    datasets["BigEndian32"] = {"dtype": ">f4", "shape": [10, 4]}
    f.create_dataset("BigEndianChunked", data=rng.standard_normal(20).astype(">f8"), chunks=(8,),
                     shuffle=True, compression="gzip")
    datasets["BigEndianChunked"] = {"dtype": ">f8", "shape": [20], "chunked": True}
    f.create_dataset("Short", data=np.arange(-6, 6, dtype="<i2").reshape(3, 4))
    datasets["Short"] = {"dtype": "<i2", "shape": [3, 4]}
    f.create_dataset("Long", data=np.arange(1, 10, dtype="<i8") * 10**12)
    datasets["Long"] = {"dtype": "<i8", "shape": [9]}
    f.create_dataset("Scalar", data=np.float64(3.25))
    datasets["Scalar"] = {"dtype": "<f8", "shape": []}
    f.create_dataset("Unlimited", data=np.arange(12.0), maxshape=(None,), chunks=(5,), shuffle=True,
                     compression="gzip")
    datasets["Unlimited"] = {"dtype": "<f8", "shape": [12], "chunked": True}
    ds = f.create_dataset("ManyAttributes", data=np.arange(4.0))
    datasets["ManyAttributes"] = {"dtype": "<f8", "shape": [4]}
    for i in range(12):
        text_attr(ds, "note%02d" % i, "value %d" % i)
record(path, "dense", datasets, root_attributes=root_attrs,
       links=["I", "C", "R", "E", "N", "M"] + [k for k in datasets if len(k) > 1],
       attributes={"SourcePosition": {"Type": "spherical", "Units": "degree, degree, metre",
                                      "Scale": None, "Labels": None},
                   "ManyAttributes": {"note%02d" % i: "value %d" % i for i in range(12)}})

# 2. The same datasets repacked by h5repack: every dataset chunked with shuffle+deflate.
repacked = os.path.join(out, "repacked.h5")
subprocess.run(["h5repack", "--low=1", "--high=1", "-f", "SHUF", "-f", "GZIP=4", "-l", "CHUNK=3",
                path, repacked], check=True)
rep = {}
for name in ("Bytes", "Long", "Unlimited"):
    rep[name] = dict(datasets[name], chunked=True)
record(repacked, "repacked", rep)

# 3. A header that needs continuation blocks: compact attributes added after creation.
path = os.path.join(out, "continued.h5")
with h5py.File(path, "w", libver=V108, track_order=True) as f:
    for i in range(10):
        f.create_dataset("d%d" % i, data=np.arange(i + 1, dtype="<i4"))
with h5py.File(path, "a", libver=V108) as f:
    d = f["d3"]
    for i in range(7):
        d.attrs["long%d" % i] = np.bytes_(("%d" % i).encode() * 60)
    # Datatypes of 64 bytes or more are beyond the reader: the attribute has no value.
    d.attrs["toolong"] = np.bytes_(b"x" * 64)
with open(path, "rb") as fh:
    assert b"OCHK" in fh.read(), "no continuation block written"
record(path, "continued", {"d%d" % i: {"dtype": "<i4", "shape": [i + 1]} for i in range(10)},
       links=["d%d" % i for i in range(10)],
       attributes={"d3": dict({"long%d" % i: ("%d" % i) * 60 for i in range(7)}, toolong=None)})

# 4. Compact link storage (few members): the root lists no links.
path = os.path.join(out, "compact.h5")
with h5py.File(path, "w", libver=V108, track_order=True) as f:
    f.create_dataset("x", data=np.arange(3.0))
    text_attr(f, "Conventions", "SOFA")
manifest["files"].append({"file": "compact.h5", "datasets": [], "links": [],
                          "root_attributes": {"Conventions": "SOFA"}})

# 5. Files the reader refuses, with the entry its error carries.
refused = []
path = os.path.join(out, "latest.h5")
with h5py.File(path, "w", libver="latest") as f:
    f.create_dataset("x", data=np.arange(3.0))
refused.append({"file": "latest.h5", "label": "Superblock version"})
path = os.path.join(out, "earliest.h5")
with h5py.File(path, "w") as f:
    f.create_dataset("x", data=np.arange(3.0))
refused.append({"file": "earliest.h5", "label": "Superblock version"})
path = os.path.join(out, "deflate_only.h5")
with h5py.File(path, "w", libver=V108, track_order=True) as f:
    for i in range(9):
        f.create_dataset("pad%d" % i, data=np.arange(2.0))
    f.create_dataset("z", data=np.arange(40.0), chunks=(10,), compression="gzip")
refused.append({"file": "deflate_only.h5", "object": "z", "label": "Filter pipeline"})
manifest["refused"] = refused

with open(os.path.join(out, "manifest.json"), "w") as fh:
    json.dump(manifest, fh, indent=1)
