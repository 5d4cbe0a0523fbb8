program Acquire;
{ One second of input channel 0 of 4848 device 0. Compile as a 32-bit
  Windows program (Delphi: the Win32 platform; Free Pascal: -Pi386 -Twin32). }
{$APPTYPE CONSOLE}

uses
  SysUtils, Windows;

type
  { The 2048-byte DeviceData record of vorn/vorn.h, the fields this program
    uses at their offsets and the rest as filler: packed, no alignment. }
  TDeviceData = packed record
    leadWord: Word;                                    {    0 }
    ioSelect: Word;                                    {    2 }
    filler4: array[4..11] of Byte;
    adcChannelMask: Cardinal;                          {   12 }
    filler16: array[16..767] of Byte;
    adcBufferView: Cardinal;                           {  768 }
    dacBufferView: Cardinal;                           {  772 }
    adcBufferSize: Cardinal;                           {  776 }
    dacBufferSize: Cardinal;                           {  780 }
    adcWritePos: Cardinal;                             {  784 }
    filler788: array[788..807] of Byte;
    adcResolution: Double;                             {  808 }
    filler816: array[816..839] of Byte;
    adcPacketCount: UInt64;                            {  840 }
    filler848: array[848..915] of Byte;
    deviceText: array[0..63] of AnsiChar;              {  916 }
    filler980: array[980..1131] of Byte;
    adcPacketsPerBlock: Word;                          { 1132 }
    filler1134: array[1134..2047] of Byte;
  end;
  PSample = ^SmallInt;

const
  Dll = 'vorn.dll';
  Device = 0;
  Timeout = 1000;

function VornOpen_4848(Number, LinkTimeout, CommandTimeout, Mode: Integer): Cardinal; stdcall; external Dll;
function VornClose_4848(Number, Timeout: Integer): Cardinal; stdcall; external Dll;
function VornGetData_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;
function VornPutInfo_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;
function VornBuffer_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;
function VornRemBuffer_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;
function VornStart_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;
function VornStop_4848(Number, Timeout: Integer; var Data: TDeviceData): Cardinal; stdcall; external Dll;

procedure Check(const Operation: string; Code: Cardinal);
begin
  if Code <> 0 then
    raise Exception.CreateFmt('%s answered $%x', [Operation, Code]);
end;

var
  R: TDeviceData;
  I: Integer;
  Sample: PSample;
begin
  if SizeOf(TDeviceData) <> 2048 then
    raise Exception.Create('TDeviceData must be 2048 bytes');
  VornOpen_4848(0, 0, 0, $FF);                       { switch the family on }
  Check('Open (discovery)', VornOpen_4848(0, 0, 0, 1));
  Check('Open', VornOpen_4848(Device, 10000, Timeout, 0));
  try
    FillChar(R, SizeOf(R), 0);
    Check('GetData', VornGetData_4848(Device, Timeout, R));
    Writeln('device: ', PAnsiChar(@R.deviceText[0]));
    R.adcChannelMask := 1;                           { channel 0 }
    R.adcPacketsPerBlock := 4;
    Check('PutInfo', VornPutInfo_4848(Device, Timeout, R));
    R.ioSelect := 0;                                 { the input ring }
    Check('Buffer', VornBuffer_4848(Device, Timeout, R));
    Check('Start', VornStart_4848(Device, Timeout, R));
    Sleep(1000);
    Check('GetData', VornGetData_4848(Device, Timeout, R));
    for I := 0 to 4 do
    begin
      Sample := PSample(NativeUInt(R.adcBufferView) + NativeUInt(2 * I));
      Writeln('sample ', I, ': ', Sample^, ' = ', Sample^ * R.adcResolution:0:6, ' V');
    end;
    Writeln(R.adcWritePos, ' samples in ', R.adcPacketCount, ' packets');
    Check('Stop', VornStop_4848(Device, Timeout, R));
    Check('RemBuffer', VornRemBuffer_4848(Device, Timeout, R));
  finally
    VornClose_4848(Device, Timeout);
  end;
end.
