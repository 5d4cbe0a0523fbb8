// The parameter image: the LinkPacket in which the whole configuration of a
// device travels to it (ParamWrite, or ParamReadRequest to ask for its
// parameters) and in which the device answers; its builder, the parse of the
// answer into a record, and PutInfo's merge of a caller's configuration.
//
// Everything here works on local copies. The callers copy the shared record
// out, work on the copy and store back exactly the fields listed below with
// StoreFields, so fields the worker threads update meanwhile are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "driver/family.h"
#include "protocol/link_packet.h"
#include "record/record_fields.h"
#include "vorn/vorn.h"

namespace vorn {

inline constexpr std::uint32_t kDeviceBufferLengthMin = 1024;
inline constexpr std::uint32_t kDeviceBufferLengthMax = 524288;

// The ParamWrite (d0 = 18) that carries `record`'s configuration with the two
// run values, masks and codes in the channel layout of the record's
// adcChannelTotal, d120-d121 the record's timeStamp.
LinkPacket BuildParameterImage(const DeviceData& record, const Family& family, std::uint16_t inputRun,
                               std::uint16_t outputRun);

// The same image as a ParamReadRequest: w0 = 0 (w1 is 0 already, so d0 = 0).
LinkPacket AsParamReadRequest(LinkPacket image);

// The slot's diagnostic values that a parameter answer carries.
struct ParameterReplyDiagnostics {
  std::uint32_t reportA;     // d77
  std::uint32_t reportB;     // w104 + 65536 × w105
  std::uint64_t reportTime;  // d120-d121, the device's FILETIME
};

// Parses a device's parameter answer into `record` in the channel layout of
// the record's adcChannelTotal. In the families whose reply sets the samples
// per packet, w96 and w97 are forced into 1..252 inside `reply` itself before
// they are stored, so the image left in the slot holds the forced values.
ParameterReplyDiagnostics ParseParameterReply(LinkPacket& reply, const Family& family, DeviceData& record);

// The fields ParseParameterReply writes for the family. Whole arrays are
// listed; entries the layout does not read are stored back as they were.
std::span<const FieldRange> ParameterReplyFields(const Family& family);

// PutInfo's merge results.
inline constexpr std::uint32_t kMergeDone = 0;
inline constexpr std::uint32_t kMergeBadAdcMask = VornPutInfoBadInputMask;
inline constexpr std::uint32_t kMergeBadDacMask = VornPutInfoBadOutputMask;

// Checks the caller's masks against the shared record's channel totals and
// takes the caller's configuration into `shared`. Answers kMergeDone, or
// kMergeBadAdcMask / kMergeBadDacMask with `shared` untouched.
std::uint32_t MergeConfiguration(DeviceData& shared, const DeviceData& caller, const Family& family);

// The fields MergeConfiguration writes, for both families. The per-channel
// arrays are listed whole; entries a family does not take are stored back as
// they were (their other writers, PutData and PutInfo, hold DataLock).
inline constexpr FieldRange kMergedFields[] = {
    VORN_FIELD_RANGE(adcChannelMask),     VORN_FIELD_RANGE(dacChannelMask),
    VORN_FIELD_RANGE(deviceSetting1116),  VORN_FIELD_RANGE(adcChannelMask2),
    VORN_FIELD_RANGE(adcChannelMask3),    VORN_FIELD_RANGE(adcEnabledCount),
    VORN_FIELD_RANGE(dacEnabledCount),    VORN_FIELD_RANGE(deviceSetting712),
    VORN_FIELD_RANGE(deviceSetting714),   VORN_FIELD_RANGE(deviceSetting716),
    VORN_FIELD_RANGE(deviceSetting1064),  VORN_FIELD_RANGE(deviceSetting1068),
    VORN_FIELD_RANGE(accessWord),         VORN_FIELD_RANGE(adcRateCode),
    VORN_FIELD_RANGE(dacRateCode),        VORN_FIELD_RANGE(adcPacketsPerBlock),
    VORN_FIELD_RANGE(dacPacketsPerBlock), VORN_FIELD_RANGE(adcBlockSize),
    VORN_FIELD_RANGE(dacBlockSize),       VORN_FIELD_RANGE(deviceBufferLength),
    VORN_FIELD_RANGE(digitalOutputs),     VORN_FIELD_RANGE(digitalOutputEnable),
    VORN_FIELD_RANGE(adcFrequency),       VORN_FIELD_RANGE(dacFrequency),
    VORN_FIELD_RANGE(adcFrequencyMax),    VORN_FIELD_RANGE(dacFrequencyMax),
    VORN_FIELD_RANGE(baseClock),          VORN_FIELD_RANGE(adcClock),
    VORN_FIELD_RANGE(dacClock),           VORN_FIELD_RANGE(adcCodeA),
    VORN_FIELD_RANGE(adcFactorA),         VORN_FIELD_RANGE(adcCodeB),
    VORN_FIELD_RANGE(adcFactorB),         VORN_FIELD_RANGE(dacCode),
    VORN_FIELD_RANGE(dacFactor),
};

// Number of set bits among the low `bits` bits of `mask`: adcEnabledCount
// and dacEnabledCount.
std::uint16_t EnabledCount(std::uint32_t mask, std::uint16_t bits);

}  // namespace vorn
