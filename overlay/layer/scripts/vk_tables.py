#!/usr/bin/env python3
"""Writes two X-macro lists from the Vulkan registry.

Usage: vk_tables.py <vk.xml> <device commands output> <result names output>.
- `X(vkName)` for each device-level command of the Vulkan 1.0 to 1.3 core, in the order of
  the core features, without vkGetDeviceProcAddr (the table is resolved through it); the
  first parameter of each is a VkDevice, VkQueue or VkCommandBuffer.
- `R(VK_NAME)` for each VkResult value of the core and the supported extensions, aliases left out.
"""
import sys
import xml.etree.ElementTree as ET

DEVICE_HANDLES = {"VkDevice", "VkQueue", "VkCommandBuffer"}
CORE = ["VK_VERSION_1_0", "VK_VERSION_1_1", "VK_VERSION_1_2", "VK_VERSION_1_3"]


def device_commands(registry):
    first_param = {}
    aliases = {}
    for cmd in registry.find("commands"):
        if "alias" in cmd.attrib:
            aliases[cmd.attrib["name"]] = cmd.attrib["alias"]
            continue
        api = cmd.attrib.get("api")
        if api is not None and "vulkan" not in api.split(","):
            continue
        param = cmd.find("param/type")
        first_param[cmd.find("proto/name").text] = param.text if param is not None else None
    names = []
    for feature in registry.findall("feature"):
        if feature.attrib.get("name") not in CORE:
            continue
        for req in feature.findall("require"):
            for cmd in req.findall("command"):
                name = cmd.attrib["name"]
                if first_param.get(aliases.get(name, name)) in DEVICE_HANDLES and name not in names:
                    names.append(name)
    names.remove("vkGetDeviceProcAddr")
    return names


def result_names(registry):
    names = [e.attrib["name"] for e in registry.find("enums[@name='VkResult']")
             if e.tag == "enum" and "alias" not in e.attrib]
    requires = [req for f in registry.findall("feature") for req in f.findall("require")]
    for ext in registry.find("extensions"):
        if ext.attrib.get("supported") == "disabled" or ext.attrib.get("provisional") == "true":
            continue
        requires += ext.findall("require")
    for req in requires:
        for e in req.findall("enum"):
            if e.attrib.get("extends") == "VkResult" and "alias" not in e.attrib:
                if e.attrib["name"] not in names:
                    names.append(e.attrib["name"])
    return names


def main():
    registry = ET.parse(sys.argv[1]).getroot()
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.write("// Generated from vk.xml: the device-level commands of the Vulkan 1.0-1.3 core.\n")
        out.writelines(f"X({n})\n" for n in device_commands(registry))
    with open(sys.argv[3], "w", encoding="utf-8") as out:
        out.write("// Generated from vk.xml: the VkResult values.\n")
        out.writelines(f"R({n})\n" for n in result_names(registry))


if __name__ == "__main__":
    main()
