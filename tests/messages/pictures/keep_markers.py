# Puts a JPEG's APP1 (EXIF, XMP) and APP2 (ICC profile) markers, byte for byte, on a re-encoded
# copy in place of the copy's own APP0, APP1 and APP2. Usage: keep_markers.py ORIGINAL COPY OUT
import struct
import sys


def segments(data):
    i = 2
    while i < len(data) and data[i + 1] != 0xDA:
        length = struct.unpack('>H', data[i + 2:i + 4])[0]
        yield data[i + 1], data[i:i + 2 + length]
        i += 2 + length
    yield None, data[i:]


original, copy, out = sys.argv[1:4]
kept = [seg for marker, seg in segments(open(original, 'rb').read()) if marker in (0xE1, 0xE2)]
rest = [seg for marker, seg in segments(open(copy, 'rb').read()) if marker not in (0xE0, 0xE1, 0xE2)]
open(out, 'wb').write(b'\xff\xd8' + b''.join(kept + rest))
