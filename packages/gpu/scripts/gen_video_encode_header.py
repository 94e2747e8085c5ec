#!/usr/bin/env python3
"""Writes vulkan_video_encode.hpp: the final Vulkan Video encode declarations.

Reads the Khronos registry files vk.xml and video.xml and declares, each block guarded by
the macro the system header defines when it has it: VK_KHR_video_encode_queue,
VK_KHR_video_encode_h264, VK_KHR_video_encode_h265, VK_KHR_video_maintenance1, and the std
encode structures of H.264 and H.265.

    gen_video_encode_header.py <registry folder> <output header>
"""
import sys
import xml.etree.ElementTree as ET

EXTENSIONS = ["VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264",
              "VK_KHR_video_encode_h265", "VK_KHR_video_maintenance1"]
STD = [("vulkan_video_codec_h264std_encode", "VULKAN_VIDEO_CODEC_H264STD_ENCODE_H_",
        "VK_STD_VULKAN_VIDEO_CODEC_H264_ENCODE_API_VERSION_1_0_0"),
       ("vulkan_video_codec_h265std_encode", "VULKAN_VIDEO_CODEC_H265STD_ENCODE_H_",
        "VK_STD_VULKAN_VIDEO_CODEC_H265_ENCODE_API_VERSION_1_0_0")]


def text_of(elem, skip=("comment",)):
    out = [elem.text or ""]
    for child in elem:
        if child.tag not in skip:
            out.append(text_of(child, skip))
        out.append(child.tail or "")
    return "".join(out)


def for_vulkan(elem):
    api = elem.get("api")
    return api is None or "vulkan" in api.split(",")


class Registry:
    def __init__(self, root):
        self.types = {}
        for t in root.find("types"):
            if t.tag == "type" and for_vulkan(t):
                name = t.get("name") or (t.find("name").text if t.find("name") is not None else None)
                if name and name not in self.types:
                    self.types[name] = t
        self.enums = {}
        for e in root.findall("enums"):
            if e.get("name"):
                self.enums[e.get("name")] = e
        self.commands = {}
        cmds = root.find("commands")
        if cmds is not None:
            for c in cmds:
                if not for_vulkan(c):
                    continue
                if c.get("alias"):
                    continue
                self.commands[c.find("proto/name").text] = c
        self.extensions = {x.get("name"): x for x in root.iter("extension")}


def bitmask_width(reg, flagbits):
    e = reg.enums.get(flagbits)
    return int(e.get("bitwidth", "32")) if e is not None else 32


def enum_value(ext_number, e):
    if e.get("offset") is not None:
        number = int(e.get("extnumber", ext_number))
        v = 1000000000 + (number - 1) * 1000 + int(e.get("offset"))
        return -v if e.get("dir") == "-" else v
    if e.get("bitpos") is not None:
        return 1 << int(e.get("bitpos"))
    if e.get("value") is not None:
        return int(e.get("value"), 0)
    return None


def struct_decl(reg, t):
    lines = [f"typedef struct {t.get('name')} {{"]
    for m in t.findall("member"):
        if not for_vulkan(m):
            continue
        lines.append("    " + " ".join(text_of(m).split()) + ";")
    lines.append(f"}} {t.get('name')};")
    return "\n".join(lines)


def member_types(t):
    return [m.find("type").text for m in t.findall("member") if m.find("type") is not None]


def enum_block(reg, name, extra):
    e = reg.enums[name]
    lines = [f"typedef enum {name} {{"]
    for v in e.findall("enum"):
        if v.get("alias"):
            lines.append(f"    {v.get('name')} = {v.get('alias')},")
        elif v.get("bitpos") is not None:
            lines.append(f"    {v.get('name')} = 0x{1 << int(v.get('bitpos')):08X},")
        elif v.get("value") is not None:
            lines.append(f"    {v.get('name')} = {v.get('value')},")
    for n, value in extra:
        lines.append(f"    {n} = {value},")
    prefix = name
    # the MAX_ENUM member as the registry's headers spell it
    import re
    parts = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).upper()
    for vendor in ("_KHR", "_EXT"):
        if parts.endswith(vendor):
            parts = parts[: -len(vendor)]
            suffix = vendor
            break
    else:
        suffix = ""
    parts = parts.replace("FLAG_BITS", "FLAG_BITS")
    lines.append(f"    {parts}_MAX_ENUM{suffix} = 0x7FFFFFFF")
    lines.append(f"}} {name};")
    del prefix
    return "\n".join(lines)


def emit_types(reg, names, out, declared):
    """Emits the given types (and their members' types from the same set) in dependency order."""
    wanted = [n for n in names if n in reg.types]
    done = set()

    def emit(n):
        if n in done or n in declared:
            return
        done.add(n)
        t = reg.types[n]
        cat = t.get("category")
        if t.get("alias"):
            out.append(f"typedef {t.get('alias')} {n};")
            return
        if cat == "struct":
            for mt in member_types(t):
                if mt in wanted:
                    emit(mt)
            out.append(struct_decl(reg, t))
        elif cat == "bitmask":
            out.append(" ".join(text_of(t).split()))
        elif cat == "enum":
            if n in reg.enums:
                out.append(enum_block(reg, n, []))
        elif cat == "define":
            out.append(" ".join(text_of(t).split()).replace("#define ", "#define ", 1))
        elif cat == "include":
            pass
        else:
            out.append(" ".join(text_of(t).split()))
        out.append("")

    for n in wanted:
        emit(n)
    declared.update(done)


def command_decl(reg, c):
    proto = " ".join(text_of(c.find("proto")).split())
    ret = proto.rsplit(" ", 1)[0]
    name = c.find("proto/name").text
    params = [" ".join(text_of(p).split()) for p in c.findall("param") if for_vulkan(p)]
    return f"typedef {ret} (VKAPI_PTR *PFN_{name})({', '.join(params)});"


def cxx_type_of(reg, extends):
    return extends


def generate(folder):
    vk = Registry(ET.parse(f"{folder}/vk.xml").getroot())
    video = Registry(ET.parse(f"{folder}/video.xml").getroot())
    out = ["// Generated by packages/gpu/scripts/gen_video_encode_header.py from the Khronos",
           "// registry (vk.xml, video.xml 1.4.359; Apache-2.0 OR MIT). Do not edit.",
           "//",
           "// The final Vulkan Video encode extensions and VK_KHR_video_maintenance1, each block only",
           "// where the system header lacks it. Enumerants that extend the system's own enumerations",
           "// are constants of those types.",
           "#pragma once",
           "",
           "#ifdef VK_ENABLE_BETA_EXTENSIONS",
           "#error \"the provisional Vulkan Video encode declarations conflict with the final ones\"",
           "#endif",
           "",
           "#include <vk_video/vulkan_video_codec_h264std.h>",
           "#include <vk_video/vulkan_video_codec_h265std.h>",
           "#include <vk_video/vulkan_video_codecs_common.h>",
           "#include <vulkan/vulkan_core.h>",
           "",
           "// clang-format off",
           ""]
    declared = set()
    for name, guard, version in STD:
        x = video.extensions[name]
        out.append(f"#if defined({guard}) && !defined({version})")
        out.append("#error \"a provisional std encode header was included\"")
        out.append("#endif")
        out.append(f"#ifndef {guard}")
        out.append(f"#define {guard} 1")
        names = []
        for req in x.findall("require"):
            for t in req.findall("type"):
                if t.get("name").startswith("vk_video/"):
                    continue
                names.append(t.get("name"))
        body = []
        emit_types(video, names, body, declared)
        out.extend(body)
        for req in x.findall("require"):
            for e in req.findall("enum"):
                out.append(f"#define {e.get('name')} {e.get('value')}")
        out.append(f"#endif  // {guard}")
        out.append("")

    enumerants = []
    for ext in EXTENSIONS:
        x = vk.extensions[ext]
        number = int(x.get("number"))
        out.append(f"#ifndef {ext}")
        out.append(f"#define {ext} 1")
        type_names, enum_elems, cmd_names = [], [], []
        for req in x.findall("require"):
            for child in req:
                if child.tag == "type":
                    type_names.append(child.get("name"))
                elif child.tag == "enum":
                    enum_elems.append(child)
                elif child.tag == "command":
                    cmd_names.append(child.get("name"))
        own = set(type_names)
        # values that extend enumerations declared in this block go into the block's enum
        extra = {}
        consts = []
        for e in enum_elems:
            ext_of = e.get("extends")
            if ext_of is None:
                out_val = e.get("value")
                consts.append(f"#define {e.get('name')} {out_val}")
                continue
            if e.get("alias"):
                continue
            value = enum_value(number, e)
            enumerants.append((e.get("name"), ext_of, value, e))
            if ext_of in own:
                extra.setdefault(ext_of, []).append((e.get("name"), value))
            else:
                consts.append((e.get("name"), ext_of, value))
        out.extend(c for c in consts if isinstance(c, str))
        body = []
        # enums of the block with their added values
        for n in type_names:
            t = vk.types.get(n)
            if t is not None and t.get("category") == "enum" and not t.get("alias") and n in vk.enums:
                if vk.enums[n].get("type") == "bitmask" and bitmask_width(vk, n) == 64:
                    continue
                body.append(enum_block(vk, n, extra.get(n, [])))
                body.append("")
                declared.add(n)
        emit_types(vk, type_names, body, declared)
        out.extend(body)
        for c in consts:
            if isinstance(c, str):
                continue
            name, ext_of, value = c
            if ext_of in ("VkPipelineStageFlagBits2", "VkAccessFlagBits2", "VkFormatFeatureFlagBits2"):
                out.append(f"inline constexpr {ext_of} {name} = 0x{value:X}ULL;")
            else:
                out.append(f"inline constexpr {ext_of} {name} = static_cast<{ext_of}>({value});")
        out.append("")
        for n in cmd_names:
            out.append(command_decl(vk, vk.commands[n]))
        out.append(f"#endif  // {ext}")
        out.append("")
    out.append("// clang-format on")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    text = generate(sys.argv[1])
    with open(sys.argv[2], "w") as f:
        f.write(text)
