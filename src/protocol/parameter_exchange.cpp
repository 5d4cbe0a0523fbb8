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
  CopyWordsOut(table.slots[slot].CommandSlot.bytes, image.bytes, kLinkPacketBytes);
  return image;
}

void WriteCommandSlot(DeviceTable& table, int slot, const LinkPacket& image) {
  CopyWordsIn(table.slots[slot].CommandSlot.bytes, image.bytes, kLinkPacketBytes);
}

LinkPacket ImageOfSharedRecord(DeviceTable& table, const Family& family, int slot, bool readRequest) {
  const LinkPacket image = BuildParameterImage(CopyOfRecord(table.slots[slot].Record), family, 0, 0);
  return readRequest ? AsParamReadRequest(image) : image;
}

void ParseReplyIntoSlot(DeviceTable& table, const Family& family, int slot) {
  LinkPacket reply = ReadCommandSlot(table, slot);
  DeviceData record = CopyOfRecord(table.slots[slot].Record);
  const ParameterReplyDiagnostics diagnostics = ParseParameterReply(reply, family, record);
  StoreFields(table.slots[slot].Record, record, ParameterReplyFields(family));
  WriteCommandSlot(table, slot, reply);  // with the forced samples per packet
  Store(table.slots[slot].DiagReportA, diagnostics.reportA);
  Store(table.slots[slot].DiagReportB, diagnostics.reportB);
  Store(table.slots[slot].DiagReportTime, diagnostics.reportTime);
}

}  // namespace vorn
