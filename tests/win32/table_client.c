/*
 * A client of vorn.dll written in C against vorn.h and linked with the import
 * library: it calls VornOpen of one family once and reports the answer.
 *
 *   vorn_win32_table_client <4848|Osc> <mode> <index> [hold]
 *
 * The answer goes to entry <index> of the result mapping the coordinator
 * (vorn_win32_shared_table_test) made. With "hold" the client then signals the
 * coordinator and keeps the library loaded until it is told to end.
 */
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "table_test_protocol.h"
#include "vorn/vorn.h"

#include "each_export.h"

/* Every export, reached through the import library: the client does not link
 * when vorn.lib lacks one of them. */
#define VORN_ADDRESS_4848(name, parameters, arguments) (const void*)&Vorn##name##_4848,
#define VORN_ADDRESS_OSC(name, parameters, arguments) (const void*)&Vorn##name##_Osc,
static const void* const kEveryExport[] = {VORN_EACH_EXPORT(VORN_ADDRESS_4848, VORN_ADDRESS_OSC)};
#undef VORN_ADDRESS_4848
#undef VORN_ADDRESS_OSC

static int EveryExportLinked(void) {
  size_t i;
  for (i = 0; i < sizeof(kEveryExport) / sizeof(kEveryExport[0]); ++i) {
    if (*(const void* volatile*)&kEveryExport[i] == NULL) return 0;
  }
  return sizeof(kEveryExport) / sizeof(kEveryExport[0]) == 56;
}

static uint32_t CallOpen(const char* family, int32_t mode) {
  if (strcmp(family, "Osc") == 0) return VornOpen_Osc(0, 0, 0, mode);
  return VornOpen_4848(0, 0, 0, mode);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int32_t mode = (int32_t)strtol(argv[2], NULL, 0);
  const int index = atoi(argv[3]);
  const int hold = argc > 4 && strcmp(argv[4], "hold") == 0;
  if (index < 0 || index >= kTableTestMaxResults || !EveryExportLinked()) return 2;

  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, kTableTestResultsName);
  TableTestResults* results =
      mapping == NULL ? NULL : (TableTestResults*)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  if (results == NULL) return 3;

  results->entry[index].answer = CallOpen(argv[1], mode);
  InterlockedExchange(&results->entry[index].done, kTableTestDone);
  if (hold) {
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kTableTestHeldName);
    HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, kTableTestReleaseName);
    if (held == NULL || release == NULL) return 4;
    SetEvent(held);
    if (WaitForSingleObject(release, kTableTestHoldGuardMs) != WAIT_OBJECT_0) return 5;
  }
  UnmapViewOfFile(results);
  CloseHandle(mapping);
  return 0;
}
