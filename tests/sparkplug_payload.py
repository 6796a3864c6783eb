"""The Sparkplug B payload for the tests' host applications, with Debian's
python3-protobuf: the messages are declared here, field by field, as the
Sparkplug B standard numbers them, apart from the gateway's own .proto and
the code generated from it. A field the gateway put under a wrong number
or type does not decode to what a host expects, so the tests see it.

Only what a host of this gateway reads and sends is declared (no
DataSet, Template or MetaData); anything else in a payload is kept as an
unknown field."""

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

# The metric datatypes, as the standard numbers them.
Unknown, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64 = range(9)
Float, Double, Boolean, String, DateTime, Text = range(9, 15)

_F = descriptor_pb2.FieldDescriptorProto


def _message(parent, name, fields, oneof=None):
    """fields: (name, number, type, label); those from `oneof`'s first
    member on belong to the oneof named oneof[0]."""
    message = parent.add()
    message.name = name
    if oneof:
        message.oneof_decl.add().name = oneof[0]
    for field_name, number, kind, label, *type_name in fields:
        field = message.field.add()
        field.name = field_name
        field.number = number
        field.type = kind
        field.label = label
        if type_name:
            field.type_name = type_name[0]
        if oneof and number >= oneof[1]:
            field.oneof_index = 0
    return message


def _build():
    file = descriptor_pb2.FileDescriptorProto()
    file.name = "cnet_tests_sparkplug_b.proto"
    file.package = "cnet.tests.spb"
    file.syntax = "proto2"
    opt, rep = _F.LABEL_OPTIONAL, _F.LABEL_REPEATED
    payload = _message(file.message_type, "Payload", [
        ("timestamp", 1, _F.TYPE_UINT64, opt),
        ("metrics", 2, _F.TYPE_MESSAGE, rep, ".cnet.tests.spb.Payload.Metric"),
        ("seq", 3, _F.TYPE_UINT64, opt),
        ("uuid", 4, _F.TYPE_STRING, opt),
        ("body", 5, _F.TYPE_BYTES, opt),
    ])
    _message(payload.nested_type, "PropertyValue", [
        ("type", 1, _F.TYPE_UINT32, opt),
        ("is_null", 2, _F.TYPE_BOOL, opt),
        ("int_value", 3, _F.TYPE_UINT32, opt),
        ("long_value", 4, _F.TYPE_UINT64, opt),
        ("float_value", 5, _F.TYPE_FLOAT, opt),
        ("double_value", 6, _F.TYPE_DOUBLE, opt),
        ("boolean_value", 7, _F.TYPE_BOOL, opt),
        ("string_value", 8, _F.TYPE_STRING, opt),
    ], oneof=("value", 3))
    _message(payload.nested_type, "PropertySet", [
        ("keys", 1, _F.TYPE_STRING, rep),
        ("values", 2, _F.TYPE_MESSAGE, rep, ".cnet.tests.spb.Payload.PropertyValue"),
    ])
    _message(payload.nested_type, "Metric", [
        ("name", 1, _F.TYPE_STRING, opt),
        ("alias", 2, _F.TYPE_UINT64, opt),
        ("timestamp", 3, _F.TYPE_UINT64, opt),
        ("datatype", 4, _F.TYPE_UINT32, opt),
        ("is_historical", 5, _F.TYPE_BOOL, opt),
        ("is_transient", 6, _F.TYPE_BOOL, opt),
        ("is_null", 7, _F.TYPE_BOOL, opt),
        ("properties", 9, _F.TYPE_MESSAGE, opt, ".cnet.tests.spb.Payload.PropertySet"),
        ("int_value", 10, _F.TYPE_UINT32, opt),
        ("long_value", 11, _F.TYPE_UINT64, opt),
        ("float_value", 12, _F.TYPE_FLOAT, opt),
        ("double_value", 13, _F.TYPE_DOUBLE, opt),
        ("boolean_value", 14, _F.TYPE_BOOL, opt),
        ("string_value", 15, _F.TYPE_STRING, opt),
        ("bytes_value", 16, _F.TYPE_BYTES, opt),
    ], oneof=("value", 10))
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file)
    descriptor = pool.FindMessageTypeByName("cnet.tests.spb.Payload")
    if hasattr(message_factory, "GetMessageClass"):
        return message_factory.GetMessageClass(descriptor)
    return message_factory.MessageFactory(pool).GetPrototype(descriptor)


Payload = _build()
