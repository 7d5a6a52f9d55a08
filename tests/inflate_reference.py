"""What a gzip input decodes to, by one call of libz's inflate over all of
each member through ctypes: an independent reference for gzc's decoder,
which inflates in blocks. Python's own zlib binding is no use here, since it
drops the output of a call that fails.

decode(data) gives (output, outcome), outcome one of:
  OK        every member complete, then nothing or only zero bytes;
  TRAILING  complete members, then other bytes (a lone 1f, or 1f 8b and a
            header cut short, among them);
  CUT       the input ends inside a member;
  (DAMAGED, text)  inflate's message for damaged data.
Input that does not start with 1f 8b is its own output, OK.
"""

import ctypes
import ctypes.util

OK, TRAILING, CUT, DAMAGED = "ok", "trailing", "cut", "damaged"
MAGIC = b"\x1f\x8b"

Z_OK, Z_STREAM_END, Z_BUF_ERROR = 0, 1, -5
Z_BLOCK = 5


class ZStream(ctypes.Structure):
    _fields_ = [("next_in", ctypes.c_void_p), ("avail_in", ctypes.c_uint),
                ("total_in", ctypes.c_ulong),
                ("next_out", ctypes.c_void_p), ("avail_out", ctypes.c_uint),
                ("total_out", ctypes.c_ulong),
                ("msg", ctypes.c_char_p), ("state", ctypes.c_void_p),
                ("zalloc", ctypes.c_void_p), ("zfree", ctypes.c_void_p),
                ("opaque", ctypes.c_void_p), ("data_type", ctypes.c_int),
                ("adler", ctypes.c_ulong), ("reserved", ctypes.c_ulong)]


class GzHeader(ctypes.Structure):
    _fields_ = [("text", ctypes.c_int), ("time", ctypes.c_ulong),
                ("xflags", ctypes.c_int), ("os", ctypes.c_int),
                ("extra", ctypes.c_void_p), ("extra_len", ctypes.c_uint),
                ("extra_max", ctypes.c_uint), ("name", ctypes.c_void_p),
                ("name_max", ctypes.c_uint), ("comm", ctypes.c_void_p),
                ("comm_max", ctypes.c_uint), ("hcrc", ctypes.c_int),
                ("done", ctypes.c_int)]


_z = ctypes.CDLL(ctypes.util.find_library("z") or "libz.so.1")
_z.zlibVersion.restype = ctypes.c_char_p
_VERSION = _z.zlibVersion()


def _one_member(data, first):
    """Inflates the member at the start of data with a single call: returns
    (output, outcome, bytes left after it)."""
    stream = ZStream()
    if _z.inflateInit2_(ctypes.byref(stream), 15 + 16, _VERSION,
                        ctypes.sizeof(ZStream)) != Z_OK:
        raise MemoryError("inflateInit2")
    header = GzHeader()
    _z.inflateGetHeader(ctypes.byref(stream), ctypes.byref(header))
    source = ctypes.create_string_buffer(data, len(data))
    # Deflate cannot expand beyond 1032 to 1.
    room = 1032 * len(data) + 1024
    target = ctypes.create_string_buffer(room)
    stream.next_in = ctypes.addressof(source)
    stream.avail_in = len(data)
    stream.next_out = ctypes.addressof(target)
    stream.avail_out = room
    code = _z.inflate(ctypes.byref(stream), 0)
    out = target.raw[:room - stream.avail_out]
    left = stream.avail_in
    message = stream.msg.decode() if stream.msg else "compressed data error"
    _z.inflateEnd(ctypes.byref(stream))
    if code == Z_STREAM_END:
        return out, OK, left
    if code in (Z_OK, Z_BUF_ERROR):
        return out, CUT if header.done or first else TRAILING, 0
    return out, (DAMAGED, message), 0


def _boundaries(stream, past=None):
    """The bits at which zlib's inflate, stopping at every block boundary
    (Z_BLOCK), sees a block end, in order, up to the end of the final block;
    fails on a stream that does not end so. Where the final block ends it
    counts whole bytes. With past, up to the first boundary after that bit,
    whatever follows it."""
    z = ZStream()
    if _z.inflateInit2_(ctypes.byref(z), -15, _VERSION,
                        ctypes.sizeof(ZStream)) != Z_OK:
        raise MemoryError("inflateInit2")
    source = ctypes.create_string_buffer(stream, len(stream))
    room = 1 << 16
    target = ctypes.create_string_buffer(room)
    z.next_in = ctypes.addressof(source)
    z.avail_in = len(stream)
    found = []
    try:
        while True:
            z.next_out = ctypes.addressof(target)
            z.avail_out = room
            code = _z.inflate(ctypes.byref(z), Z_BLOCK)
            bit = z.total_in * 8 - (z.data_type & 7)
            if code == Z_STREAM_END:
                return found + [bit]
            if past is not None and found and found[-1] > past:
                return found
            # With no progress left to make, inflate says Z_BUF_ERROR.
            if code != Z_OK:
                raise ValueError("not a whole deflate stream")
            if z.data_type & 128 and not z.data_type & 64 and \
                    (not found or found[-1] != bit):
                found.append(bit)
    finally:
        _z.inflateEnd(ctypes.byref(z))


def final_block(stream):
    """(bit, end): where the final block of a raw deflate stream starts, and
    the first bit after it. The end comes from the same stream with that
    block made non-final, so that it is a boundary zlib counts in bits."""
    found = _boundaries(stream)
    start = found[-2] if len(found) > 1 else 0
    changed = bytearray(stream)
    changed[start // 8] &= ~(1 << start % 8)
    after = _boundaries(bytes(changed), past=start)
    return start, next(bit for bit in after if bit > start)


def decode(data):
    if data[:2] != MAGIC:
        return data, OK
    out, first = b"", True
    while True:
        part, outcome, left = _one_member(data, first)
        out += part
        if outcome != OK:
            return out, outcome
        data = data[len(data) - left:]
        if data[:2] != MAGIC:
            return out, OK if not data.strip(b"\0") else TRAILING
        first = False


def expected_stderr(outcome, prog, name, in_place):
    """The one line gzc prints for this outcome, or none."""
    if outcome == OK:
        return []
    if outcome == TRAILING:
        return ["%s: %s: trailing garbage after the last member%s" % (
            prog, name, "; not removed" if in_place else "")]
    if outcome == CUT:
        return ["%s: failed gzclose" % prog]
    return ["%s: %s: %s" % (prog, name, outcome[1])]
