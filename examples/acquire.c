/*
 * A typical acquisition with the vorn library: switch the 4848 family on,
 * discover the devices in range, open device 0, enable input channel 0, map
 * the input ring, start, follow the ring for about a second, stop, close.
 *
 * Against a simulated device:
 *
 *   vorn-devsim --radio /tmp/radio --device family=4848,address=00A0B0C0D0E1 &
 *   VORN_BTH_SIM=/tmp/radio ./acquire
 *
 * Build: cc acquire.c $(pkg-config --cflags --libs vorn), or with CMake
 * find_package(vorn) and vorn::vorn (CMakeLists.txt beside this file).
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 199309L /* nanosleep */
#endif

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vorn/vorn.h>
#include <vorn/vorn_names.h>

#ifdef _WIN32
#include <windows.h>
static void pause_ms(int ms) { Sleep((DWORD)ms); }
#else
#include <time.h>
static void pause_ms(int ms) {
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}
#endif

enum { DEVICE = 0, TIMEOUT_MS = 1000, LINK_TIMEOUT_MS = 10000 };

static int report(const char* operation, uint32_t code) {
  const char* name = vorn_result_name(code);
  fprintf(stderr, "acquire: %s answered %s (0x%X)\n", operation, name != NULL ? name : "a code without a name",
          (unsigned)code);
  return 1;
}

/* Configures channel 0, maps the input ring and records about a second. */
static int acquire(void) {
  VornDeviceData record;
  const int16_t* ring;
  uint32_t code;
  int i;

  VornGetData_4848(DEVICE, TIMEOUT_MS, &record);
  printf("device: %s, %u input channels, revision %u\n", record.deviceText, record.adcChannelTotal,
         record.deviceRevision);

  record.adcChannelMask = 1;     /* channel 0 only */
  record.adcPacketsPerBlock = 4; /* blocks of 4 packets */
  code = VornPutInfo_4848(DEVICE, TIMEOUT_MS, &record);
  if (code != VornResultOk) return report("PutInfo", code);

  record.ioSelect = VornSelectInput;
  code = VornBuffer_4848(DEVICE, TIMEOUT_MS, &record);
  if (code != VornResultOk) return report("Buffer", code);
  /* The ring, mapped into this process: 16-bit samples in arrival order. */
  ring = (const int16_t*)(uintptr_t)record.adcBufferView;

  VornGetData_4848(DEVICE, TIMEOUT_MS, &record);
  record.ioSelect = VornSelectInput;
  code = VornStart_4848(DEVICE, TIMEOUT_MS, &record);
  if (code != VornResultOk) return report("Start", code);
  for (i = 0; i < 10; ++i) {
    pause_ms(100);
    VornGetData_4848(DEVICE, TIMEOUT_MS, &record);
    printf("  write position %u, %llu packets\n", (unsigned)record.adcWritePos,
           (unsigned long long)record.adcPacketCount);
  }
  record.ioSelect = VornSelectInput;
  code = VornStop_4848(DEVICE, TIMEOUT_MS, &record);
  if (code != VornResultOk) return report("Stop", code);

  /* A second at this rate stays well inside one ring length: the run's
   * samples are ring[0] up to the write position. */
  VornGetData_4848(DEVICE, TIMEOUT_MS, &record);
  printf("acquired %u samples of a %u-sample ring\nfirst samples:", (unsigned)record.adcWritePos,
         (unsigned)record.adcBufferSize);
  for (i = 0; i < 8 && (uint32_t)i < record.adcWritePos; ++i) printf(" %d", ring[i]);
  printf("\n");
  record.ioSelect = VornSelectInput;
  VornRemBuffer_4848(DEVICE, TIMEOUT_MS, &record);
  return 0;
}

int main(void) {
  uint32_t code;
  int failed;

  /* Switching the family on answers VornResultRefused by design. */
  VornOpen_4848(0, 0, 0, VornModeSwitchOn);
  code = VornOpen_4848(0, 0, 0, VornModeDiscover); /* the k-th device found goes to slot k */
  if (code != VornResultOk) return report("discovery", code);
  code = VornOpen_4848(DEVICE, LINK_TIMEOUT_MS, TIMEOUT_MS, VornModeOpen);
  if (code != VornResultOk) return report("Open", code);

  failed = acquire();

  /* Close stops a run that is still going and releases everything. */
  code = VornClose_4848(DEVICE, TIMEOUT_MS);
  if (code != VornResultOk) failed = report("Close", code);
  return failed;
}
