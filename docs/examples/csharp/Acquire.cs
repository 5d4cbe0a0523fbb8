// Records one second of input channel 0 of device 0 of the 4848 family
// and prints the first samples in volts.
//
//   csc -platform:x86 Acquire.cs Vorn.cs        (mcs -platform:x86 with Mono)
using System;
using System.Runtime.InteropServices;
using System.Threading;

static class Acquire {
  const int Device = 0, TimeoutMs = 1000, LinkTimeoutMs = 10000;

  static void Check(string operation, uint code) {
    if (code != Vorn4848.ResultOk) throw new Exception(operation + " answered 0x" + code.ToString("X"));
  }

  static int Main() {
    // The family is switched on with mode 0xFF (which answers ResultRefused),
    // a discovery (mode 1) assigns the devices to slots, mode 0 opens one.
    Vorn4848.Open(0, 0, 0, 0xFF);
    Check("Open (discovery)", Vorn4848.Open(0, 0, 0, 1));
    Check("Open", Vorn4848.Open(Device, LinkTimeoutMs, TimeoutMs, 0));
    try {
      DeviceData r = DeviceData.Create();
      Check("GetData", Vorn4848.GetData(Device, TimeoutMs, ref r));
      Console.WriteLine("device: " + DeviceData.Text(r.deviceText));
      r.adcChannelMask = 1;  // channel 0
      r.adcPacketsPerBlock = 4;
      Check("PutInfo", Vorn4848.PutInfo(Device, TimeoutMs, ref r));
      r.ioSelect = 0;        // the input ring
      Check("Buffer", Vorn4848.Buffer(Device, TimeoutMs, ref r));
      IntPtr ring = new IntPtr((long)r.adcBufferView);  // r.adcBufferSize samples of 16 bits
      Check("Start", Vorn4848.Start(Device, TimeoutMs, ref r));
      Thread.Sleep(1000);
      Check("GetData", Vorn4848.GetData(Device, TimeoutMs, ref r));
      uint written = r.adcWritePos;  // the samples written since Start (the ring did not wrap in a second)
      double volts = r.adcChannelResolution[0] != 0 ? r.adcChannelResolution[0] : r.adcResolution;
      for (int i = 0; i < 5 && i < written; ++i) {
        short code = Marshal.ReadInt16(ring, 2 * i);
        Console.WriteLine("sample " + i + ": " + code + " = " + (code * volts).ToString("F6") + " V");
      }
      Console.WriteLine(written + " samples in " + r.adcPacketCount + " packets");
      Check("Stop", Vorn4848.Stop(Device, TimeoutMs, ref r));
      Check("RemBuffer", Vorn4848.RemBuffer(Device, TimeoutMs, ref r));
    } finally {
      Vorn4848.Close(Device, TimeoutMs);
    }
    return 0;
  }
}
