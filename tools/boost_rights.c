/* SPDX-License-Identifier: Apache-2.0 */
#include "boost_rights.h"

#include <errno.h>
#include <stdio.h>

enum { kCapSysNice = 23 };

/* Only the initial user namespace maps every ID onto itself; a kernel
 * without user namespaces has no uid_map, and only the initial one. */
static bool in_initial_user_namespace(const char* task_dir) {
  char path[512];
  snprintf(path, sizeof(path), "%s/uid_map", task_dir);
  FILE* map = fopen(path, "re");
  if (map == NULL) return errno == ENOENT;
  unsigned long long inside = 1, outside = 1, count = 0;
  char more;
  const bool initial =
      fscanf(map, "%llu %llu %llu %c", &inside, &outside, &count, &more) == 3 &&
      inside == 0 && outside == 0 && count == 4294967295ull;
  fclose(map);
  return initial;
}

bool tool_may_boost_others(const char* task_dir) {
  char path[512];
  snprintf(path, sizeof(path), "%s/status", task_dir);
  FILE* status = fopen(path, "re");
  if (status == NULL) return false;
  unsigned long long effective = 0;
  bool found = false;
  char line[256];
  /* A read that fails (the task exited meanwhile) ends the loop. */
  while (!found && fgets(line, sizeof(line), status) != NULL) {
    found = sscanf(line, "CapEff: %llx", &effective) == 1;
  }
  fclose(status);
  return found && ((effective >> kCapSysNice) & 1) != 0 &&
         in_initial_user_namespace(task_dir);
}
