#!/usr/bin/python3
"""Writes small SimpleFreeFieldHRIR files, one per case the loader must
handle, with the real HDF5 library (h5py) through the data set generator.

Usage: make_sofa_variants.py OUTDIR
"""

import os
import sys

import numpy as np

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data"))
import make_hrtf_set as gen  # noqa: E402


def grid():
    rows = []
    for el in (-30.0, 0.0, 30.0):
        for az in np.arange(0.0, 360.0, 15.0):
            rows.append((az, el, 1.2))
    return np.array(rows)


def responses(m, r, n, seed=7):
    rng = np.random.default_rng(seed)
    taps = rng.uniform(-0.5, 0.5, size=(m, r, n))
    taps *= np.exp(-np.arange(n) / (n / 4.0))
    return taps


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    positions = grid()
    m = positions.shape[0]
    ears = np.array([0.0, 0.09, 0.0, 0.0, -0.09, 0.0]).reshape(2, 3, 1)
    taps = responses(m, 2, 32)

    def write(name, **kw):
        args = dict(taps=taps, rate=48000.0, positions=positions, receivers=ears,
                    comment="test case " + name)
        args.update(kw)
        gen.write_sofa(os.path.join(out, name + ".sofa"), **args)

    write("base")
    write("ir_float32", ir_dtype=np.float32)
    write("ir_int16", taps=np.round(taps * 1000.0), ir_dtype=np.int16)
    # (Trailing blanks cannot be tested here: values in dense storage are
    # blank-trimmed by the reader.)
    write("conventions_lower_case", attribute_changes={"Conventions": "sofa"})
    write("other_convention", attribute_changes={"SOFAConventions": "GeneralFIR"})
    write("no_datatype", attribute_changes={"DataType": None})
    write("no_n", omit=("N",))
    write("three_receivers", taps=responses(m, 3, 32),
          receivers=np.array([0.0, 0.09, 0.0, 0.0, -0.09, 0.0, 0.0, 0.0, 0.1]).reshape(3, 3, 1))
    write("two_source_values", positions=np.array([[0.0, 0.0]]))
    write("rate_44100", taps=responses(m, 2, 128), rate=44100.0)


if __name__ == "__main__":
    main()
