// The vorn DLL from C#: the 2048-byte DeviceData record of vorn/vorn.h and
// the exports of the 4848 family (the Osc family's are the same with _Osc).
//
// - The record: Sequential, Pack = 1 (no padding between fields) and
//   Size = 2048, every field at the offset vorn.h gives it (the comments).
//   Arrays are ByValArray; texts are byte arrays of ASCII characters ending
//   in a zero byte.
// - The exports: CallingConvention.StdCall, the plain names.
// - vorn.dll is a 32-bit DLL: build for x86 (csc -platform:x86, or
//   <PlatformTarget>x86</PlatformTarget>); an AnyCPU or x64 program on
//   64-bit Windows cannot load it (BadImageFormatException).
using System;
using System.Runtime.InteropServices;

[StructLayout(LayoutKind.Sequential, Pack = 1, Size = 2048)]
public struct DeviceData {
  public ushort leadWord;                                                                  // 0
  public ushort ioSelect;                                                                  // 2 0 input side, else output side
  public ushort deviceInfoWord;                                                            // 4
  public ushort dacPresent;                                                                // 6
  public ushort deviceFlags;                                                               // 8
  public ushort adcRunning;                                                                // 10
  public uint adcChannelMask;                                                              // 12
  public uint adcChannelMask2;                                                             // 16
  public uint adcChannelMask3;                                                             // 20
  public ushort adcEnabledCount;                                                           // 24
  public ushort dacEnabledCount;                                                           // 26
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public ushort[] adcCodeA;          // 28
  public ushort fixed92;                                                                   // 92
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] reserved94;           // 94
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public double[] adcFactorA;        // 96
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public ushort[] adcCodeB;          // 352
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public double[] adcFactorB;        // 416
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public ushort[] dacCode;            // 672
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public double[] dacFactor;          // 680
  public ushort deviceSetting712;                                                          // 712
  public ushort deviceSetting714;                                                          // 714
  public ushort deviceSetting716;                                                          // 716
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] reserved718;          // 718
  public ushort accessWord;                                                                // 720 low byte device value, high byte exclusive flags
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] reserved722;          // 722
  public double adcFrequency;                                                              // 728
  public double adcClock;                                                                  // 736
  public double baseClock;                                                                 // 744
  public uint adcRateCode;                                                                 // 752
  public uint adcBlockSize;                                                                // 756
  public uint adcBufferOrigin;                                                             // 760
  public uint dacBufferOrigin;                                                             // 764
  public uint adcBufferView;                                                               // 768
  public uint dacBufferView;                                                               // 772
  public uint adcBufferSize;                                                               // 776 ring length in samples
  public uint dacBufferSize;                                                               // 780
  public uint adcWritePos;                                                                 // 784 in samples
  public uint dacReadPos;                                                                  // 788
  public uint reserved792;                                                                 // 792
  public ushort fixed796;                                                                  // 796
  public ushort fixed798;                                                                  // 798
  public ushort fixed800;                                                                  // 800
  public ushort fixed802;                                                                  // 802
  public ushort fixed804;                                                                  // 804
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] reserved806;          // 806
  public double adcResolution;                                                             // 808
  public double dacResolution;                                                             // 816
  public double adcFrequencyMax;                                                           // 824
  public ushort adcChannelTotal;                                                           // 832
  public ushort dacChannelTotal;                                                           // 834
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] reserved836;          // 836
  public ulong adcPacketCount;                                                             // 840
  public ulong timeStamp;                                                                  // 848 FILETIME: 100-ns units since 1601-01-01 UTC
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public byte[] reserved856;         // 856
  public ulong timeStampRate;                                                              // 872 10000000
  public uint callStatus;                                                                  // 880
  public ushort updateCount;                                                               // 884
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] reserved886;          // 886
  public uint diagValueB;                                                                  // 888
  public uint commandData;                                                                 // 892 the address of a command data block (a 32-bit process)
  public uint commandBytes;                                                                // 896
  public uint diagValueA;                                                                  // 900
  public ushort deviceInfo904;                                                             // 904
  public ushort deviceInfo906;                                                             // 906
  public ushort deviceInfo908;                                                             // 908
  public ushort deviceInfo910;                                                             // 910
  public ushort deviceRevision;                                                            // 912
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] reserved914;          // 914
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] deviceText;          // 916
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 64)] public byte[] driverVersionText;   // 980 its last four bytes are the diagnostic marker
  public uint dacBlockSize;                                                                // 1044
  public uint dacRunning;                                                                  // 1048
  public uint adcBlockSizeMax;                                                             // 1052
  public uint dacBlockSizeMax;                                                             // 1056
  public uint dacChannelMask;                                                              // 1060
  public uint deviceSetting1064;                                                           // 1064
  public uint deviceSetting1068;                                                           // 1068
  public double dacFrequency;                                                              // 1072
  public double dacClock;                                                                  // 1080
  public double dacFrequencyMax;                                                           // 1088
  public uint dacRateCode;                                                                 // 1096
  public uint digitalInputs;                                                               // 1100
  public uint digitalOutputs;                                                              // 1104
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] reserved1108;         // 1108
  public uint driverVersion;                                                               // 1112 0x4000B
  public uint deviceSetting1116;                                                           // 1116
  public uint digitalOutputEnable;                                                         // 1120
  public ushort adcSamplesPerPacket;                                                       // 1124
  public ushort dacSamplesPerPacket;                                                       // 1126
  public ushort adcSamplesPerPacketMax;                                                    // 1128
  public ushort dacSamplesPerPacketMax;                                                    // 1130
  public ushort adcPacketsPerBlock;                                                        // 1132
  public ushort dacPacketsPerBlock;                                                        // 1134
  public ushort adcPacketsPerBlockMax;                                                     // 1136
  public ushort dacPacketsPerBlockMax;                                                     // 1138
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public byte[] reserved1140;        // 1140
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 32)] public float[] adcChannelResolution; // 1172
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public float[] dacChannelResolution; // 1300
  public uint deviceBufferLength;                                                          // 1316
  public uint deviceBufferLengthMax;                                                       // 1320
  [MarshalAs(UnmanagedType.ByValArray, SizeConst = 724)] public byte[] reserved1324;       // 1324

  // A record with its arrays made, as the marshaller needs them.
  public static DeviceData Create() {
    object r = new DeviceData();
    foreach (var field in typeof(DeviceData).GetFields()) {
      var array = (MarshalAsAttribute)Attribute.GetCustomAttribute(field, typeof(MarshalAsAttribute));
      if (array != null) field.SetValue(r, Array.CreateInstance(field.FieldType.GetElementType(), array.SizeConst));
    }
    return (DeviceData)r;
  }

  public static string Text(byte[] field) {
    int end = Array.IndexOf(field, (byte)0);
    return System.Text.Encoding.ASCII.GetString(field, 0, end < 0 ? field.Length : end).TrimEnd();
  }
}

public static class Vorn4848 {
  const string Dll = "vorn";  // vorn.dll beside the program (libvorn.so under Mono on Linux)

  public const uint ResultOk = 0;
  public const uint ResultRefused = 0x101;

  [DllImport(Dll, EntryPoint = "VornOpen_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint Open(int number, int linkTimeoutMs, int commandTimeoutMs, int mode);
  [DllImport(Dll, EntryPoint = "VornClose_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint Close(int number, int timeoutMs);
  [DllImport(Dll, EntryPoint = "VornGetData_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint GetData(int number, int timeoutMs, ref DeviceData record);
  [DllImport(Dll, EntryPoint = "VornPutInfo_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint PutInfo(int number, int timeoutMs, ref DeviceData record);
  [DllImport(Dll, EntryPoint = "VornBuffer_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint Buffer(int number, int timeoutMs, ref DeviceData record);
  [DllImport(Dll, EntryPoint = "VornRemBuffer_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint RemBuffer(int number, int timeoutMs, ref DeviceData record);
  [DllImport(Dll, EntryPoint = "VornStart_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint Start(int number, int timeoutMs, ref DeviceData record);
  [DllImport(Dll, EntryPoint = "VornStop_4848", CallingConvention = CallingConvention.StdCall)]
  public static extern uint Stop(int number, int timeoutMs, ref DeviceData record);
}
