// The slot's parameter image: the image built from the shared record, the
// CommandSlot read and written whole, and a parameter answer parsed into the
// shared record.
#include "protocol/parameter_exchange.h"

#include "driver/shared_words.h"
#include "protocol/parameter_image.h"
#include "record/device_data.h"
#include "record/record_fields.h"

namespace vorn {

LinkPacket ReadCommandSlot(DeviceTable& table, int slot) {
  LinkPacket image;
  CopyWordsOut(table.CommandSlot[slot].bytes, image.bytes, kLinkPacketBytes);
  return image;
}

void WriteCommandSlot(DeviceTable& table, int slot, const LinkPacket& image) {
  CopyWordsIn(table.CommandSlot[slot].bytes, image.bytes, kLinkPacketBytes);
}

LinkPacket ImageOfSharedRecord(DeviceTable& table, const Family& family, int slot, bool readRequest) {
  const LinkPacket image = BuildParameterImage(CopyOfRecord(table.Record[slot]), family, 0, 0);
  return readRequest ? AsParamReadRequest(image) : image;
}

void ParseReplyIntoSlot(DeviceTable& table, const Family& family, int slot) {
  LinkPacket reply = ReadCommandSlot(table, slot);
  DeviceData record = CopyOfRecord(table.Record[slot]);
  const ParameterReplyDiagnostics diagnostics = ParseParameterReply(reply, family, record);
  StoreFields(table.Record[slot], record, ParameterReplyFields(family));
  WriteCommandSlot(table, slot, reply);  // with the forced samples per packet
  Store(table.DiagReportA[slot], diagnostics.reportA);
  Store(table.DiagReportB[slot], diagnostics.reportB);
  Store(table.DiagReportTime[slot], diagnostics.reportTime);
}

}  // namespace vorn
