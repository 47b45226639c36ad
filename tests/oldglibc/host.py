"""A VST 2 host in a few lines of ctypes: loads each bundle's executable as a
host does (dlopen, VSTPluginMain else main_macho, a callback answering the
version query with 2400), asks for its effect and prints one line per bundle:
its name, the effect's name, inputs, outputs and unique ID. Exits non-zero
when any bundle does not load or answers no effect.

    python3 host.py <bundle.vst>...
"""
import ctypes
import os
import sys

HOST_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                                 ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_float)
AUDIO_MASTER_VERSION = 1
EFF_GET_EFFECT_NAME = 45
EFFECT_MAGIC = 0x56737450  # 'VstP'


class AEffect(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_int32), ("dispatcher", ctypes.c_void_p), ("process", ctypes.c_void_p),
                ("setParameter", ctypes.c_void_p), ("getParameter", ctypes.c_void_p),
                ("numPrograms", ctypes.c_int32), ("numParams", ctypes.c_int32), ("numInputs", ctypes.c_int32),
                ("numOutputs", ctypes.c_int32), ("flags", ctypes.c_int32), ("resvd1", ctypes.c_ssize_t),
                ("resvd2", ctypes.c_ssize_t), ("initialDelay", ctypes.c_int32), ("realQualities", ctypes.c_int32),
                ("offQualities", ctypes.c_int32), ("ioRatio", ctypes.c_float), ("object", ctypes.c_void_p),
                ("user", ctypes.c_void_p), ("uniqueID", ctypes.c_int32), ("version", ctypes.c_int32)]


DISPATCHER = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.POINTER(AEffect), ctypes.c_int32, ctypes.c_int32,
                              ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_float)


@HOST_CALLBACK
def host_callback(effect, opcode, index, value, ptr, opt):
    return 2400 if opcode == AUDIO_MASTER_VERSION else 0


def probe(bundle):
    name = os.path.basename(bundle.rstrip("/"))[:-len(".vst")]
    executable = os.path.join(bundle, "Contents", "x86_64-linux", name + ".so")
    try:
        library = ctypes.CDLL(executable, mode=os.RTLD_NOW | os.RTLD_LOCAL)
    except OSError as error:
        return "%s: does not load: %s" % (name, error), False
    entry = getattr(library, "VSTPluginMain", None) or getattr(library, "main_macho", None)
    if entry is None:
        return "%s: no entry point" % name, False
    entry.restype = ctypes.POINTER(AEffect)
    entry.argtypes = [HOST_CALLBACK]
    effect = entry(host_callback)
    if not effect:
        return "%s: null effect" % name, False
    if effect.contents.magic != EFFECT_MAGIC:
        return "%s: not an effect (magic %#x)" % (name, effect.contents.magic), False
    text = ctypes.create_string_buffer(64)
    DISPATCHER(effect.contents.dispatcher)(effect, EFF_GET_EFFECT_NAME, 0, 0, ctypes.cast(text, ctypes.c_void_p), 0.0)
    unique = effect.contents.uniqueID.to_bytes(4, "big", signed=True).decode("latin-1")
    return "%s: effect %r, %d in, %d out, %r" % (name, text.value.decode("latin-1"), effect.contents.numInputs,
                                                effect.contents.numOutputs, unique), True


def main(bundles):
    ok = True
    for bundle in bundles:
        line, loaded = probe(bundle)
        print(line)
        ok = ok and loaded
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
