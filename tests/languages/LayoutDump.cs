// Prints the layout the marshaller gives the C# DeviceData of
// docs/examples/csharp/Vorn.cs: "size N", then "NAME OFFSET SIZE" per field.
using System;
using System.Runtime.InteropServices;

static class LayoutDump {
  static int Main() {
    Console.WriteLine("size " + Marshal.SizeOf(typeof(DeviceData)));
    foreach (var field in typeof(DeviceData).GetFields()) {
      if (field.IsStatic) continue;
      int size;
      var array = (MarshalAsAttribute)Attribute.GetCustomAttribute(field, typeof(MarshalAsAttribute));
      if (array != null) {
        size = array.SizeConst * Marshal.SizeOf(field.FieldType.GetElementType());
      } else {
        size = Marshal.SizeOf(field.FieldType);
      }
      Console.WriteLine(field.Name + " " + Marshal.OffsetOf(typeof(DeviceData), field.Name) + " " + size);
    }
    return 0;
  }
}
