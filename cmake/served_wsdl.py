#!/usr/bin/env python3
"""Makes the service description the server hands out, and checks it.

    served_wsdl.py SOAPCPP2 IMPORT_DIR Device.h RPC_WSDL OUT_DIR
    served_wsdl.py --check Device.h RPC_WSDL SERVED_WSDL

The server speaks rpc/encoded as Device.h declares, but soapcpp2 describes an
rpc/encoded class answer as one message part per member, and a part cannot
repeat: generated clients (zeep, Node's soap) then fail on every list. The
bytes on the wire are those of document/literal wrapped: a qualified element
per request and answer, unqualified children, no xsi:type, repeated members as
repeated elements. So soapcpp2 is run once more on a copy of Device.h that
declares that style, and its WSDL is the one served.

Before it is written to OUT_DIR/Device.wsdl the description is checked against
Device.h (every operation, every element in order, repeated members unbounded,
the types) and against the rpc description the dispatcher was generated with;
any disagreement stops the build.
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

WSDL = "{http://schemas.xmlsoap.org/wsdl/}"
WSOAP = "{http://schemas.xmlsoap.org/wsdl/soap/}"
XSD = "{http://www.w3.org/2001/XMLSchema}"

# The two declarations that differ between the dispatcher and the description.
STYLE = [("//gsoap ns service style: rpc", "//gsoap ns service style: document"),
         ("//gsoap ns service encoding: encoded", "//gsoap ns service encoding: literal")]

XSD_TYPES = {
    "std::string": "xsd:string",
    "std::wstring": "xsd:string",
    "bool": "xsd:boolean",
    "char": "xsd:byte",
    "unsigned char": "xsd:unsignedByte",
    "short": "xsd:short",
    "unsigned short": "xsd:unsignedShort",
    "int": "xsd:int",
    "unsigned int": "xsd:unsignedInt",
    "LONG64": "xsd:long",
    "ULONG64": "xsd:unsignedLong",
    "float": "xsd:float",
    "double": "xsd:double",
}


class Disagreement(Exception):
    pass


# ---- Device.h

def _strip_comments(text):
    return re.sub(r"//[^\n]*", "", text)


def _field(decl):
    """(name, xsd type, repeated) of one member or parameter declaration."""
    decl = " ".join(decl.replace("&", " ").split())
    m = re.fullmatch(r"(.+?)\s+(\w+)(?:\s+\d+)?", decl)
    if not m:
        raise Disagreement(f"Device.h: cannot read the declaration {decl!r}")
    ctype, name = m.group(1), m.group(2)
    repeated = False
    v = re.fullmatch(r"std::vector\s*<\s*(.+?)\s*>", ctype)
    if v:
        ctype, repeated = v.group(1), True
    if ctype.startswith("ns__"):
        xtype = "ns:" + ctype[4:]
    elif ctype in XSD_TYPES:
        xtype = XSD_TYPES[ctype]
    else:
        raise Disagreement(f"Device.h: no XML type known for {ctype!r} ({name})")
    return name, xtype, repeated


def read_declaration(path):
    """Classes (name -> fields) and operations (name -> (in fields, answer
    element, answer fields)) as Device.h declares them."""
    with open(path, encoding="utf-8") as f:
        text = _strip_comments(f.read())
    classes = {}
    for name, body in re.findall(r"class\s+ns__(\w+)\s*\{(.*?)\};", text, re.S):
        body = body.replace("public:", "")
        classes[name] = [_field(d) for d in body.split(";") if d.strip()]
    operations = {}
    for name, params in re.findall(r"int\s+ns__(\w+)\s*\((.*?)\)\s*;", text, re.S):
        decls = [p.strip() for p in params.split(",")]
        inputs = [_field(d) for d in decls[:-1]]
        out = _field(decls[-1])
        if out[1].startswith("ns:"):
            answer = out[1][3:]
            if answer not in classes:
                raise Disagreement(f"Device.h: {name} answers with unknown class {answer}")
            operations[name] = (inputs, answer, classes[answer])
        else:
            operations[name] = (inputs, name + "Response", [out])
    if not operations:
        raise Disagreement("Device.h: no operations found")
    return classes, operations


# ---- the descriptions

def _local(qname):
    return qname.split(":", 1)[-1]


def _sequence(complex_type):
    seq = complex_type.find(f"{XSD}sequence")
    fields = []
    for e in (seq if seq is not None else []):
        if e.tag == f"{XSD}element":
            fields.append((e.get("name"), e.get("type"), e.get("maxOccurs") == "unbounded"))
    return fields


def read_served(path):
    """Named types, wrapper elements' fields, and per operation the names of
    its request and answer elements, of a document/literal description."""
    root = ET.parse(path).getroot()
    schema = root.find(f"{WSDL}types/{XSD}schema")
    if schema is None:
        raise Disagreement("served description: no schema")
    types = {t.get("name"): _sequence(t) for t in schema.findall(f"{XSD}complexType")}
    elements = {}
    for e in schema.findall(f"{XSD}element"):
        inline = e.find(f"{XSD}complexType")
        if inline is not None:
            elements[e.get("name")] = _sequence(inline)
        elif e.get("type") and _local(e.get("type")) in types:
            elements[e.get("name")] = types[_local(e.get("type"))]
        else:
            raise Disagreement(f"served description: element {e.get('name')} has no type")
    messages = {}
    for m in root.findall(f"{WSDL}message"):
        parts = m.findall(f"{WSDL}part")
        if len(parts) != 1 or not parts[0].get("element"):
            raise Disagreement(f"served description: message {m.get('name')} is not one element")
        messages[m.get("name")] = _local(parts[0].get("element"))
    operations = {}
    for op in root.findall(f"{WSDL}portType/{WSDL}operation"):
        ends = []
        for end in ("input", "output"):
            msg = op.find(f"{WSDL}{end}")
            ends.append(messages.get(_local(msg.get("message", ""))) if msg is not None else None)
        operations[op.get("name")] = tuple(ends)
    binding = root.find(f"{WSDL}binding")
    style = binding.find(f"{WSOAP}binding") if binding is not None else None
    if style is None or style.get("style") != "document":
        raise Disagreement("served description: the binding is not document style")
    for body in binding.iter(f"{WSOAP}body"):
        if body.get("use") != "literal":
            raise Disagreement("served description: a body is not literal")
    return types, elements, operations


def read_rpc(path):
    """Per operation the part names of its request and answer, as the
    description generated with the dispatcher has them."""
    root = ET.parse(path).getroot()
    parts = {m.get("name"): [p.get("name") for p in m.findall(f"{WSDL}part")]
             for m in root.findall(f"{WSDL}message")}
    operations = {}
    for op in root.findall(f"{WSDL}portType/{WSDL}operation"):
        ends = [parts.get(_local(op.find(f"{WSDL}{e}").get("message")), []) for e in ("input", "output")]
        operations[op.get("name")] = tuple(ends)
    return operations


# ---- the comparison

def _compare_fields(where, declared, described):
    if declared != described:
        want = [f"{n} {t}{'[]' if r else ''}" for n, t, r in declared]
        got = [f"{n} {t}{'[]' if r else ''}" for n, t, r in described]
        raise Disagreement(f"{where}: Device.h declares {want}, the description has {got}")


def check(header, rpc_wsdl, served_wsdl):
    classes, operations = read_declaration(header)
    types, elements, described = read_served(served_wsdl)
    rpc = read_rpc(rpc_wsdl)
    if set(operations) != set(described) or set(operations) != set(rpc):
        raise Disagreement("operations differ: Device.h %s, served %s, dispatcher %s"
                           % (sorted(operations), sorted(described), sorted(rpc)))
    for name, fields in types.items():
        if name not in classes:
            raise Disagreement(f"served description: type {name} is not declared in Device.h")
        _compare_fields(f"type {name}", classes[name], fields)
    for op, (inputs, answer, outputs) in operations.items():
        request, response = described[op]
        if request != op or response != answer:
            raise Disagreement(f"{op}: elements {request}/{response}, expected {op}/{answer}")
        _compare_fields(f"{op} request", inputs, elements[request])
        _compare_fields(f"{op} answer", outputs, elements[response])
        in_parts, out_parts = rpc[op]
        if in_parts != [n for n, _, _ in inputs] or out_parts != [n for n, _, _ in outputs]:
            raise Disagreement(f"{op}: the dispatcher's messages are {in_parts}/{out_parts}")
    return len(operations)


# ---- generation

def document_literal_header(header):
    with open(header, encoding="utf-8") as f:
        text = f.read()
    for old, new in STYLE:
        if text.count(old) != 1:
            raise Disagreement(f"Device.h: expected the line {old!r} once")
        text = text.replace(old, new)
    return text


def generate(soapcpp2, import_dir, header, rpc_wsdl, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out_dir) as work:
        copy = os.path.join(work, "Device.h")
        with open(copy, "w", encoding="utf-8") as f:
            f.write(document_literal_header(header))
        run = subprocess.run([soapcpp2, "-S", "-L", "-x", "-I" + import_dir, "-d", work, copy],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            raise Disagreement("soapcpp2 failed:\n" + run.stdout)
        generated = os.path.join(work, "Device.wsdl")
        count = check(header, rpc_wsdl, generated)
        os.replace(generated, os.path.join(out_dir, "Device.wsdl"))
    return count


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "--check":
            count = check(argv[2], argv[3], argv[4])
        elif len(argv) == 6:
            count = generate(*argv[1:])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (Disagreement, ET.ParseError, OSError) as e:
        print(f"served Device.wsdl: {e}", file=sys.stderr)
        return 1
    print(f"served Device.wsdl: {count} operations agree with Device.h")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
