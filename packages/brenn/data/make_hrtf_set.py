#!/usr/bin/python3
"""Builds the built-in HRTF data set from the MIT KEMAR SOFA file.

Input: the SimpleFreeFieldHRIR file that Debian's libmysofa1 ships
(/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa: 710 directions, 2 ears,
512 taps at 44100 Hz). Output: a SimpleFreeFieldHRIR file at 48000 Hz with
128-tap impulse responses, written by the HDF5 library through h5py in the
layout our own reader reads: version 2 superblock, version 2 object headers
with creation order tracked and indexed, the root group's links and
attributes in dense (fractal heap) storage (there are more than the compact
limit of 8, so the default phase change already puts them there), chunked datasets with shuffle and deflate,
fixed-length NUL-terminated string attributes.

Usage: make_hrtf_set.py [--source FILE] [--keep-rate] [--taps N] OUTPUT
--keep-rate writes the source rate and tap count unchanged (for tests that
compare against readers of the original file).
"""

import argparse
import sys

import h5py
import numpy as np
from h5py import h5p

SOURCE = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
TARGET_RATE = 48000
# Leading samples (at 48 kHz) removed from every response: the earliest onset
# of the MIT set lies near sample 30, so this keeps a few samples of lead-in and
# every interaural delay while the 128 taps cover the responses' main energy.
LEAD_CUT = 24
FADE_OUT = 16


def resample_fft(x, rate_in, rate_out):
    """Band-limited resampling of responses along the last axis.

    The signal is zero-padded to a length L with L * rate_out / rate_in
    integral, transformed, its spectrum extended with zeros (or cut) to the
    new length and transformed back: ideal sinc interpolation of the padded
    signal, so the zero padding must be long enough to avoid wrap-around.
    """
    g = np.gcd(int(rate_in), int(rate_out))
    up, down = int(rate_out) // g, int(rate_in) // g
    n = x.shape[-1]
    blocks = -(-2 * n // down)  # at least twice the length: no wrap-around
    length_in = blocks * down
    length_out = blocks * up
    padded = np.zeros(x.shape[:-1] + (length_in,))
    padded[..., :n] = x
    spectrum = np.fft.rfft(padded, axis=-1)
    bins_out = length_out // 2 + 1
    out_spectrum = np.zeros(x.shape[:-1] + (bins_out,), dtype=complex)
    keep = min(spectrum.shape[-1], bins_out)
    out_spectrum[..., :keep] = spectrum[..., :keep]
    if length_in % 2 == 0 and keep == spectrum.shape[-1] and bins_out > keep:
        # The input's Nyquist bin stands for a cosine split over +/- fs/2.
        out_spectrum[..., keep - 1] *= 0.5
    y = np.fft.irfft(out_spectrum, n=length_out, axis=-1) * (length_out / length_in)
    return y[..., : int(np.ceil(n * up / down))]


def set_text(obj, name, value):
    """Writes a fixed-length, NUL-terminated ASCII string attribute of exactly
    the text's length, the form SOFA files written through netCDF carry (never
    empty). The value is written with the file type as memory type so that the
    library does not cut the last character to make room for a terminator."""
    data = (value or " ").encode("ascii")
    tid = h5py.h5t.C_S1.copy()
    tid.set_size(len(data))
    tid.set_strpad(h5py.h5t.STR_NULLTERM)
    space = h5py.h5s.create(h5py.h5s.SCALAR)
    attr = h5py.h5a.create(obj.id, name.encode("ascii"), tid, space)
    attr.write(np.array(data, dtype=f"S{len(data)}"), mtype=tid)


def dense_dcpl(chunks):
    dcpl = h5p.create(h5p.DATASET_CREATE)
    dcpl.set_attr_creation_order(h5p.CRT_ORDER_TRACKED | h5p.CRT_ORDER_INDEXED)
    dcpl.set_obj_track_times(False)
    if chunks is not None:
        dcpl.set_chunk(chunks)
        dcpl.set_shuffle()
        dcpl.set_deflate(9)
    return dcpl


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", default=SOURCE)
    ap.add_argument("--keep-rate", action="store_true")
    ap.add_argument("--taps", type=int, default=128)
    ap.add_argument("output")
    args = ap.parse_args()

    src = h5py.File(args.source, "r")
    ir = np.asarray(src["Data.IR"][:], dtype=np.float64)
    rate = float(src["Data.SamplingRate"][0])
    positions = np.asarray(src["SourcePosition"][:], dtype=np.float64)
    receivers = np.asarray(src["ReceiverPosition"][:], dtype=np.float64).reshape(2, 3, 1)
    m_count, r_count, _ = ir.shape
    if r_count != 2:
        sys.exit("the source must have two receivers")

    if args.keep_rate:
        out_rate = rate
        taps = ir
    else:
        out_rate = TARGET_RATE
        full = resample_fft(ir, rate, TARGET_RATE)
        taps = full[..., LEAD_CUT:LEAD_CUT + args.taps].copy()
        if taps.shape[-1] < args.taps:
            sys.exit("source responses too short")
        fade = 0.5 * (1.0 + np.cos(np.pi * (np.arange(FADE_OUT) + 1) / FADE_OUT))
        taps[..., -FADE_OUT:] *= fade
    comment = ("MIT KEMAR normal pinna, original rate and length" if args.keep_rate else
               f"MIT KEMAR normal pinna, resampled to {out_rate:g} Hz with {taps.shape[-1]} taps")
    write_sofa(args.output, taps, out_rate, positions, receivers, comment)


def write_sofa(output, taps, rate, positions, receivers, comment, attribute_changes=None,
               omit=(), ir_dtype=np.float64):
    """Writes one SimpleFreeFieldHRIR file.

    taps: M x R x N responses; positions: SourcePosition rows (spherical);
    receivers: ReceiverPosition (R x 3 x 1). attribute_changes replaces
    global attribute values (None removes one); omit names links left out;
    ir_dtype is the stored type of Data.IR.
    """
    m_count, r_count, n_count = taps.shape
    fapl = h5p.create(h5p.FILE_ACCESS)
    fapl.set_libver_bounds(h5py.h5f.LIBVER_V18, h5py.h5f.LIBVER_V18)
    fcpl = h5p.create(h5p.FILE_CREATE)
    fcpl.set_link_creation_order(h5p.CRT_ORDER_TRACKED | h5p.CRT_ORDER_INDEXED)
    fcpl.set_attr_creation_order(h5p.CRT_ORDER_TRACKED | h5p.CRT_ORDER_INDEXED)
    fcpl.set_obj_track_times(False)
    fid = h5py.h5f.create(output.encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl, fapl=fapl)
    out = h5py.File(fid)

    attrs = [
        ("Conventions", "SOFA"),
        ("Version", "1.0"),
        ("SOFAConventions", "SimpleFreeFieldHRIR"),
        ("SOFAConventionsVersion", "1.0"),
        ("APIName", "tavro-desktop make_hrtf_set.py"),
        ("APIVersion", "1.0"),
        ("ApplicationName", "tavro-desktop"),
        ("ApplicationVersion", "0.1.0"),
        ("AuthorContact", "Bill Gardner, Keith Martin (MIT Media Lab)"),
        ("Comment", comment),
        ("DataType", "FIR"),
        ("History", "Converted from the MIT format; upgraded from SOFA 0.6; "
                    "resampled and shortened by make_hrtf_set.py"),
        ("License", "This data is Copyright 1994 by the MIT Media Laboratory. It is provided "
                    "free with no restrictions on use, provided the authors are cited when "
                    "the data is used in any research or commercial application."),
        ("Organization", "MIT Media Lab Machine Listening Group"),
        ("References", "Gardner, W. G., and Martin, K. D. (1995). HRTF measurements of a "
                       "KEMAR. J. Acoust. Soc. Am. 97(6), 3907-3908."),
        ("RoomType", "free field"),
        ("Origin", "MIT_KEMAR_normal_pinna.sofa (libmysofa)"),
        ("DateCreated", "1999-11-16 20:01:52"),
        ("DateModified", "2020-04-12 10:58:24"),
        ("Title", "MIT KEMAR HRIR"),
        ("DatabaseName", "MIT"),
        ("ListenerShortName", "KEMAR, normal pinna"),
    ]
    changes = dict(attribute_changes or {})
    for name, value in attrs:
        value = changes.get(name, value)
        if value is not None:
            set_text(out, name, value)

    def variable(name, data, chunks, extra, dtype=np.float64):
        data = np.asarray(data, dtype=dtype)
        ds = out.create_dataset(name, data=data, dcpl=dense_dcpl(chunks))
        for key, value in extra:
            set_text(ds, key, value)
        return ds

    cart = [("Type", "cartesian"), ("Units", "metre")]
    dims = {}
    for letter, size in (("I", 1), ("C", 3), ("R", r_count), ("E", 1), ("N", n_count),
                         ("M", m_count)):
        if letter in omit:
            continue
        ds = out.create_dataset(letter, data=np.arange(size, dtype=np.float64),
                                dcpl=dense_dcpl(None))
        ds.make_scale(f"This is a netCDF dimension but not a netCDF variable. {size:9d}")
        dims[letter] = ds

    half = (m_count + 1) // 2
    variables = [
        ("ListenerPosition", np.zeros((1, 3)), (1, 3), cart, "IC"),
        ("ReceiverPosition", receivers, receivers.shape, cart, "RCI"),
        ("SourcePosition", positions, positions.shape,
         [("Type", "spherical"), ("Units", "degree, degree, metre")], "MC"),
        ("EmitterPosition", np.zeros((1, 3, 1)), (1, 3, 1), cart, "ECI"),
        ("ListenerUp", np.array([[0.0, 0.0, 1.0]]), (1, 3), cart, "IC"),
        ("ListenerView", np.array([[1.0, 0.0, 0.0]]), (1, 3), cart, "IC"),
        ("Data.IR", taps, (half, r_count, n_count), [], "MRN"),
        ("Data.SamplingRate", np.array([rate]), (1,), [("Units", "hertz")], "I"),
        ("Data.Delay", np.zeros((1, r_count)), (1, r_count), [], "IR"),
    ]
    for name, data, chunks, extra, dim_letters in variables:
        if name in omit:
            continue
        ds = variable(name, data, chunks, extra, ir_dtype if name == "Data.IR" else np.float64)
        for axis, letter in enumerate(dim_letters):
            if letter in dims and axis < ds.ndim:
                ds.dims[axis].attach_scale(dims[letter])
    out.close()


if __name__ == "__main__":
    main()
