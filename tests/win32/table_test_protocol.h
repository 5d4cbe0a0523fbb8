/* What the shared-table coordinator and its clients agree on: the names of
 * the result mapping and of the two events of a held client. Plain Win32
 * objects, so the coordinator never loads vorn.dll itself. */
#ifndef VORN_TABLE_TEST_PROTOCOL_H
#define VORN_TABLE_TEST_PROTOCOL_H

#include <windows.h>

#include <stdint.h>

#define kTableTestResultsName L"VornTableTestResults"
#define kTableTestHeldName L"VornTableTestHeld"
#define kTableTestReleaseName L"VornTableTestRelease"
#define kTableTestMaxResults 64
#define kTableTestDone 0x600D
/* Guard against a hung run only; nothing depends on how long a client runs. */
#define kTableTestHoldGuardMs 90000

typedef struct TableTestEntry {
  volatile LONG done; /* kTableTestDone once the answer is stored */
  uint32_t answer;
} TableTestEntry;

typedef struct TableTestResults {
  TableTestEntry entry[kTableTestMaxResults];
} TableTestResults;

#endif
