"""Translation files as the web host serves them on "/get_rdf".

The file: the magic "ZRDF", a 16-bit header number, then the translations,
specifier and settings sections, each behind a length prefix. Numbers are
big-endian; a text is a length prefix, its tag, its bytes and one NUL.
The answer to "/get_rdf?product=P&locale=L" is "0 Successful" and the file
in standard Base64, 76 characters a line.
"""
import base64
import urllib.parse

MAGIC = b"ZRDF"
DEFAULT_TEXTS = {"Yes": "Yes"}


def _number(tag, value, size):
    return bytes([tag]) + int(value).to_bytes(size, "big")


def _prefix(length):
    if length < 0x100:
        return _number(0x91, length, 1)
    if length < 0x10000:
        return _number(0x92, length, 2)
    return _number(0x93, length, 4)


def _text(tag, text):
    data = text.encode("utf-8") + b"\0"
    return _prefix(len(data)) + bytes([tag]) + data


def _section(tag, content):
    return _prefix(len(content)) + bytes([tag]) + content


def translation_file(locale, texts):
    """The file for the locale: one form per source text, in source order."""
    entries = _number(0x87, len(texts), 4)
    for source in sorted(texts):
        entries += bytes([0x88]) + _text(0x89, source) + bytes([0x8A]) + _number(0x8B, 1, 2)
        entries += bytes([0x8C]) + _number(0x8D, 0, 4) + _text(0x8E, "") + _number(0x8F, 0, 4)
        entries += _text(0x90, texts[source])
    specifiers = _number(0x95, 0, 2)
    settings = _number(0x9A, 1, 1) + bytes([0x9B]) + _text(0x9C, "locale") + _text(0x9D, locale)
    return (MAGIC + _number(0x80, 1, 2) + _section(0x86, entries) + _section(0x94, specifiers)
            + _section(0x99, settings))


def document(path, configured):
    """The body for a "/get_rdf" request, or None for another path.

    configured: the "rdf" setting ({"locale": L, "texts": {...}}) or None,
    which serves the asked locale with a single text.
    """
    parts = urllib.parse.urlsplit(path)
    if parts.path != "/get_rdf":
        return None
    query = urllib.parse.parse_qs(parts.query)
    locale = (query.get("locale") or [""])[0]
    if configured:
        locale = configured.get("locale", locale)
        texts = dict(configured.get("texts", {})) or dict(DEFAULT_TEXTS)
    else:
        texts = dict(DEFAULT_TEXTS)
    encoded = base64.b64encode(translation_file(locale, texts)).decode("ascii")
    lines = [encoded[i:i + 76] for i in range(0, len(encoded), 76)]
    return ("0 Successful\n" + "".join(line + "\n" for line in lines)).encode("ascii")
