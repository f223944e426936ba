/* SPDX-License-Identifier: Apache-2.0 */
/*
 * tovractl: create a QoS session, apply a hint, boosts and threads, activate
 * it, optionally hold it, and delete it, printing one line per step.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tool_common.h"
#include "tovra/tovra_qos.h"

static const char kUsage[] =
    "Usage: tovractl [OPTIONS]\n"
    "Create a QoS session on /dev/tovra, set it up, activate it and delete "
    "it.\n"
    "Steps, in order: create, hint, cpu, ddr, threads, activate, hold, "
    "delete.\n"
    "\n"
    "  --hint N          scenario hint (0 to 3)\n"
    "  --cpu N           CPU boost value (0 to 100; 0: the hint's default)\n"
    "  --ddr N           DDR boost value (0 to 100; 0: the hint's default)\n"
    "                    The ranges are the library's: any number up to 65535\n"
    "                    is passed on, so that the library's refusal shows\n"
    "  --threads LIST    comma-separated thread IDs; self is tovractl's own\n"
    "                    thread, which needs no CAP_SYS_NICE\n"
    "  --pid PID         add every thread of process PID (the 32 lowest IDs\n"
    "                    of a process with more)\n"
    "  --hold DURATION   keep the session before deleting it: 500ms, 5s, 2m\n"
    "                    or forever (SIGINT or SIGTERM ends the hold)\n"
    "  --verbose         switch the library's informational lines on\n"
    "  -h, --help        show this help\n"
    "  --version         show the version\n"
    "\n"
    "What the values mean (a floor on each thread's CPU share and on the\n"
    "memory bus, the hint's defaults, how long a boost lasts, whose threads\n"
    "a request may name): tovra(7).\n"
    "\n"
    "A step before activate that the library refuses stops the request:\n"
    "nothing is sent, and the session is deleted.\n"
    "\n"
    "Exit status: 0 when every step succeeded, 1 when one failed (or the\n"
    "output could not be written), 2 on a usage error. The library does not\n"
    "report a delete that the driver refused: that shows only in its log.\n";

/* Only the 16-bit range is checked, so the cast loses nothing. A value such as 101 for --cpu
   passes here and goes to the library, whose answer is then reported as a step. */
static uint16_t parse_u16(const char* option, const char* text) {
  long long value = 0;
  if (!tool_parse_integer(text, false, 0, UINT16_MAX, &value)) {
    tool_usage_error("--%s: '%s' is not a number from 0 to 65535", option,
                     text);
  }
  return (uint16_t)value;
}

struct thread_list {
  /* Room for IDs from repeated --threads and --pid options together, duplicates included; it is
     not the limit of a set. */
  int32_t ids[1024];
  int32_t count;
};

static void add_thread(struct thread_list* list, int32_t tid) {
  /* Checked before the write: the 1025th ID ends the program instead of being stored past the
     array. */
  if (list->count == (int32_t)(sizeof(list->ids) / sizeof(list->ids[0]))) {
    tool_usage_error("too many thread IDs");
  }
  list->ids[list->count++] = tid;
}

static void parse_thread_list(struct thread_list* list, const char* text) {
  char* copy = strdup(text);
  if (copy == NULL) tool_failure("out of memory");
  char* cursor = copy;
  for (;;) {
    char* comma = strchr(cursor, ',');
    if (comma != NULL) *comma = '\0';
    long long tid = 0;
    if (strcmp(cursor, "self") == 0) {
      tid = (long long)gettid();
    } else if (!tool_parse_integer(cursor, true, INT32_MIN, INT32_MAX, &tid)) {
      tool_usage_error(
          "--threads: '%s' is not a thread ID (a 32-bit integer, or self)",
          cursor);
    }
    add_thread(list, (int32_t)tid);
    if (comma == NULL) break;
    cursor = comma + 1;
  }
  free(copy);
}

/* Every thread of the process, in ascending order. A set holds at most
 * QOS_MAX_THREADS: from a larger process the lowest IDs are taken, and a
 * line says so. */
static void add_process_threads(struct thread_list* list, const char* text) {
  long long pid = 0;
  if (!tool_parse_integer(text, false, 1, INT32_MAX, &pid)) {
    tool_usage_error("--pid: '%s' is not a process ID", text);
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%lld/task", pid);
  DIR* tasks = opendir(path);
  if (tasks == NULL) {
    /* A well-formed PID whose process is gone is a failure, not misuse. */
    if (errno == ENOENT) tool_failure("--pid: no process %lld", pid);
    tool_failure("--pid: cannot list %s: %s", path, strerror(errno));
  }
  /* The lowest IDs as they come, in order: any number of threads fits. */
  int32_t lowest[QOS_MAX_THREADS];
  int32_t kept = 0, total = 0;
  const struct dirent* entry;
  while ((entry = readdir(tasks)) != NULL) {
    long long tid = 0;
    /* Skips "." and "..", which are not numbers. */
    if (!tool_parse_integer(entry->d_name, false, 0, INT32_MAX, &tid)) continue;
    ++total;
    /* With the array full, an ID that is not below the largest one kept cannot be among the
       lowest. It has already been counted in total. */
    if (kept == QOS_MAX_THREADS && tid >= lowest[kept - 1]) continue;
    /* Takes a new slot while there is one, else the slot of the largest ID, which drops out.
       Larger entries then move up: with 5, 9, 12 kept, 7 starts at index 3, moves 12 and 9 up and
       lands at index 1. */
    int32_t at = kept < QOS_MAX_THREADS ? kept++ : kept - 1;
    for (; at > 0 && lowest[at - 1] > tid; --at) lowest[at] = lowest[at - 1];
    lowest[at] = (int32_t)tid;
  }
  closedir(tasks);
  if (total > QOS_MAX_THREADS) {
    printf(
        "pid: process %lld has %d threads and a set holds %d: taking the "
        "%d lowest IDs\n",
        pid, total, QOS_MAX_THREADS, QOS_MAX_THREADS);
  }
  for (int32_t i = 0; i < kept; ++i) add_thread(list, lowest[i]);
}

/* Milliseconds, or -1 for forever. */
static long long parse_duration(const char* text) {
  if (strcmp(text, "forever") == 0) return -1;
  /* Splits the text where the digits end: "500ms" gives 3 digits and the unit "ms". A sign, a
     blank or a fraction leaves a unit that matches none of the three. */
  size_t digits = strspn(text, "0123456789");
  const char* unit = text + digits;
  long long scale = 0;
  if (strcmp(unit, "ms") == 0)
    scale = 1;
  else if (strcmp(unit, "s") == 0)
    scale = 1000;
  else if (strcmp(unit, "m") == 0)
    scale = 60000;
  char number[32];
  long long value = 0;
  /* A scale of 0 means an unknown unit. It has to be refused here, since the range check below
     divides by scale. */
  if (digits == 0 || digits >= sizeof(number) || scale == 0) {
    tool_usage_error(
        "--hold: '%s' is not a duration (500ms, 5s, 2m or forever)", text);
  }
  memcpy(number, text, digits);
  number[digits] = '\0';
  /* The upper limit is divided by the unit, so the multiplication at the end cannot overflow. For
     minutes the largest number accepted is 153722867280912. */
  if (!tool_parse_integer(number, false, 0, LLONG_MAX / scale, &value)) {
    tool_usage_error("--hold: '%s' is too long", text);
  }
  return value * scale;
}

/* SIGINT and SIGTERM stay blocked from before the hold is announced, so that
 * one that follows the "hold:" line at once ends the hold, not the process;
 * the hold takes them with sigtimedwait. No handler is involved, so no
 * runtime that defers handlers (a sanitizer's) can let one slip past the
 * hold's end. */
static sigset_t stop_signals(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

static void catch_stop_signals(void) {
  const sigset_t set = stop_signals();
  sigprocmask(SIG_BLOCK, &set, NULL);
}

static long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Returns the signal that ended the hold, or 0 when it ran out. A negative
 * duration holds until a signal comes. */
static int hold(long long milliseconds) {
  const sigset_t set = stop_signals();
  const long long deadline = monotonic_ms() + milliseconds;
  for (;;) {
    long long left = 1000;
    if (milliseconds >= 0) {
      left = deadline - monotonic_ms();
      if (left <= 0) left = 0;
    }
    const struct timespec wait = {left / 1000, (left % 1000) * 1000000L};
    const int signal = sigtimedwait(&set, NULL, &wait);
    if (signal > 0) return signal;
    if (milliseconds >= 0 && left == 0) return 0;
  }
}

/* Describes the list's IDs that cannot be in the set after the batch: the
 * library adds every distinct non-negative ID and skips the others. Returns
 * the number of distinct IDs requested. */
static int32_t distinct_ids(const struct thread_list* list, char* rejected,
                            size_t size) {
  int32_t distinct = 0;
  size_t used = 0;
  rejected[0] = '\0';
  for (int32_t i = 0; i < list->count; ++i) {
    bool seen = false;
    /* Looks for the same ID earlier in the list, so that only its first appearance counts. For 5,
       -1, 5, -7 the result is 3 and rejected becomes "-1,-7". */
    for (int32_t j = 0; j < i && !seen; ++j)
      seen = list->ids[j] == list->ids[i];
    if (seen) continue;
    ++distinct;
    /* snprintf returns the length it needed, so used can pass size when the text is cut. The test
       then stops further writes, before size - used could wrap around. */
    if (list->ids[i] < 0 && used < size) {
      const int written = snprintf(rejected + used, size - used, "%s%d",
                                   used == 0 ? "" : ",", list->ids[i]);
      if (written > 0) used += (size_t)written;
    }
  }
  return distinct;
}

/* One line per step: the result in words and as the library's code. */
static bool report(const char* step, int code) {
  /* The sign tells who refused: negative codes come from the library and positive ones from the
     driver. -EINVAL prints as "refused by the library: Invalid argument (-22)". The partial code
     has its own wording and is tested before the sign. */
  if (code == 0) {
    printf("%s: ok (0)\n", step);
  } else if (code == QOS_ERR_PARTIAL) {
    printf("%s: refused by the library: not every entry was removed (%d)\n",
           step, code);
  } else if (code < 0) {
    printf("%s: refused by the library: %s (%d)\n", step, strerror(-code),
           code);
  } else {
    printf("%s: refused by the driver: %s (%d)\n", step, strerror(code), code);
  }
  /* Makes the line visible before the next step, which may block or be a long hold, even when
     stdout is a pipe. */
  fflush(stdout);
  return code == 0;
}

#ifdef __ANDROID__
#include <cutils/properties.h>
/* The level is read when the session is constructed, so the property itself
 * must say so; the caller's earlier value is put back at the end. */
static char g_saved_level[PROPERTY_VALUE_MAX];
static void enable_info_lines(void) {
  /* Has to come before the set, or the restore would put back the "1" written here. */
  property_get("debug.tovra.loglevel", g_saved_level, "");
  property_set("debug.tovra.loglevel", "1");
}
static void restore_info_lines(void) {
  property_set("debug.tovra.loglevel", g_saved_level);
}
#else
/* The host property stand-in reads the environment. */
static void enable_info_lines(void) {
  /* The last argument replaces a value that is already in the environment. */
  setenv("ANDROID_PROP_debug_tovra_loglevel", "1", 1);
}
/* Nothing to undo: the change was made to this process's own environment and ends with it. */
static void restore_info_lines(void) {}
#endif

int main(int argc, char** argv) {
  enum {
    OPT_HINT = 256,
    OPT_CPU,
    OPT_DDR,
    OPT_THREADS,
    OPT_PID,
    OPT_HOLD,
    OPT_VERBOSE,
    OPT_VERSION
  };
  static const char kShortOptions[] = ":h";
  static const struct option options[] = {
      {"hint", required_argument, NULL, OPT_HINT},
      {"cpu", required_argument, NULL, OPT_CPU},
      {"ddr", required_argument, NULL, OPT_DDR},
      {"threads", required_argument, NULL, OPT_THREADS},
      {"pid", required_argument, NULL, OPT_PID},
      {"hold", required_argument, NULL, OPT_HOLD},
      {"verbose", no_argument, NULL, OPT_VERBOSE},
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, OPT_VERSION},
      {NULL, 0, NULL, 0}};
  /* Separate flags, because 0 is a valid value: "--cpu 0" is a step to run and report, while no
     --cpu means no step. */
  bool has_hint = false, has_cpu = false, has_ddr = false, has_threads = false;
  bool verbose = false;
  uint16_t hint = 0, cpu = 0, ddr = 0;
  long long hold_ms = 0;
  bool has_hold = false;
  /* Static storage starts zeroed, so count is 0 before the first ID is added. */
  static struct thread_list threads;

  /* Comes before the parsing, whose error messages already use the name. */
  tool_init("tovractl", kUsage);
  opterr = 0;
  int choice;
  while ((choice = getopt_long(argc, argv, kShortOptions, options, NULL)) !=
         -1) {
    switch (choice) {
      case OPT_HINT:
        hint = parse_u16("hint", optarg);
        has_hint = true;
        break;
      case OPT_CPU:
        cpu = parse_u16("cpu", optarg);
        has_cpu = true;
        break;
      case OPT_DDR:
        ddr = parse_u16("ddr", optarg);
        has_ddr = true;
        break;
      case OPT_THREADS:
        parse_thread_list(&threads, optarg);
        has_threads = true;
        break;
      case OPT_PID:
        add_process_threads(&threads, optarg);
        has_threads = true;
        break;
      case OPT_HOLD:
        hold_ms = parse_duration(optarg);
        has_hold = true;
        break;
      case OPT_VERBOSE:
        verbose = true;
        break;
      case 'h':
        return tool_print_help();
      case OPT_VERSION:
        return tool_print_version();
      default:
        tool_option_error(choice, argv, kShortOptions, options);
    }
  }
  if (optind < argc) tool_usage_error("unexpected argument '%s'", argv[optind]);

  /* After the parsing, so that a usage error cannot leave the level changed, and before the
     session is created, which is when the level is read. */
  if (verbose) enable_info_lines();
  tovraQos* qos = TovraQoS_createQoS();
  if (qos == NULL) {
    /* Copied at once, since the printf that reports it may change errno. */
    const int reason = errno;
    printf("create: failed, no session: %s (the log has the details)\n",
           strerror(reason));
    if (verbose) restore_info_lines();
    return tool_finish(TOOL_FAILURE);
  }
  printf("create: ok\n");
  fflush(stdout);

  bool ok = true;
  /* "&=" evaluates its right side even when ok is already false, so a refused hint does not keep
     the later settings from being tried and reported. */
  if (has_hint) ok &= report("hint", TovraQoS_setScenarioHint(qos, hint));
  if (has_cpu) ok &= report("cpu", TovraQoS_setCPUBoostValue(qos, cpu));
  if (has_ddr) ok &= report("ddr", TovraQoS_setDDRBoostValue(qos, ddr));
  if (has_threads) {
    const int code = TovraQoS_setThreads(qos, threads.ids, threads.count);
    if (code != 0) {
      ok &= report("threads", code);
    } else {
      char rejected[256];
      const int32_t wanted = distinct_ids(&threads, rejected, sizeof(rejected));
      const int in_set = TovraQoS_getThreadCount(qos);
      /* The set's size is compared with the distinct IDs asked for, because a 0 from the library
         does not mean that all were added. For 5,5,-1 two are wanted and one is in the set, so the
         step fails and names -1. */
      if (in_set == wanted) {
        printf("threads: ok, %d ID%s in the set (0)\n", in_set,
               in_set == 1 ? "" : "s");
      } else {
        printf("threads: only %d of %d ID%s in the set; not added: %s\n",
               in_set, wanted, wanted == 1 ? "" : "s", rejected);
        ok = false;
      }
      fflush(stdout);
    }
  }
  /* A request is sent only for the session the command line asked for. */
  if (ok) {
    ok &= report("activate", TovraQoS_activateQoS(qos));
  } else {
    printf("activate: not sent, since a step before it failed\n");
    fflush(stdout);
  }
  if (has_hold) {
    catch_stop_signals();
    if (hold_ms < 0)
      printf("hold: until SIGINT or SIGTERM\n");
    else
      printf("hold: %lld ms\n", hold_ms);
    fflush(stdout);
    const int signal = hold(hold_ms);
    /* A hold ended by a signal leaves ok alone, so the exit status still depends only on the
       steps. */
    if (signal != 0) printf("hold: ended by %s\n", strsignal(signal));
  }
  /* Reached whether or not the request was sent, so a session that was created is released on both
     paths. */
  const int deleted = TovraQoS_deleteQoS(qos);
  if (deleted == 0) {
    /* The C API releases the handle even when the driver refused. */
    printf(
        "delete: session released (a refusal by the driver shows only in "
        "the log)\n");
  } else {
    ok &= report("delete", deleted);
  }
  /* Put back only after the delete, so the raised level covers the whole life of the session. */
  if (verbose) restore_info_lines();
  return tool_finish(ok ? TOOL_OK : TOOL_FAILURE);
}
