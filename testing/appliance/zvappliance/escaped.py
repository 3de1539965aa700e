"""Escaped map and list texts, the universal record form of messages.

A map is written in ascending key order as key "=" value entries joined by
";" without a trailing ";". Backslash, NUL, line feed and DEL are written as
backslash-backslash, backslash-0, backslash-n and backslash-d everywhere; a
key's "=" and a value's ";" get a backslash. The reader keeps the first
occurrence of a key and stops at an entry without "=".

Texts are Python str holding one character per byte (latin-1), so any byte
passes unchanged.
"""

_COMMON = {"\\": "\\\\", "\x00": "\\0", "\n": "\\n", "\x7f": "\\d"}
_UNESCAPE = {"0": "\x00", "n": "\n", "d": "\x7f"}


def escape(text, separator):
    out = []
    for ch in text:
        if ch in _COMMON:
            out.append(_COMMON[ch])
        elif ch == separator:
            out.append("\\" + ch)
        else:
            out.append(ch)
    return "".join(out)


def map_to_text(values):
    return ";".join(escape(k, "=") + "=" + escape(values[k], ";") for k in sorted(values, key=_byte_order))


def _byte_order(key):
    return key.encode("latin-1", "replace")


def text_to_map(text, start=0):
    result = {}
    i = start
    n = len(text)
    while i < n:
        key = []
        found = False
        while i < n:
            ch = text[i]
            if ch == "\\" and i + 1 < n:
                key.append(_UNESCAPE.get(text[i + 1], text[i + 1]))
                i += 2
                continue
            if ch == "\\":
                i += 1
                continue
            if ch == "=":
                found = True
                i += 1
                break
            if ch == ";":
                break
            key.append(ch)
            i += 1
        if not found:
            break
        value = []
        while i < n:
            ch = text[i]
            if ch == "\\" and i + 1 < n:
                value.append(_UNESCAPE.get(text[i + 1], text[i + 1]))
                i += 2
                continue
            if ch == "\\":
                i += 1
                continue
            if ch == ";":
                i += 1
                break
            value.append(ch)
            i += 1
        k = "".join(key)
        if k not in result:
            result[k] = "".join(value)
    return result


def join_list(items, separator=";"):
    return "".join(escape(item, separator) + separator for item in items)


def split_list(text, separator=";"):
    items = []
    current = []
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch == "\\" and i + 1 < n:
            current.append(_UNESCAPE.get(text[i + 1], text[i + 1]))
            i += 2
            continue
        if ch == separator:
            items.append("".join(current))
            current = []
        elif ch != "\\":
            current.append(ch)
        i += 1
    if current:
        items.append("".join(current))
    return items
