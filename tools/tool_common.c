/* SPDX-License-Identifier: Apache-2.0 */
#include "tool_common.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tovra/tovra_qos.h"

/* Keeps the name and help text that tool_init stores in two globals, and gives command-line
   programs their messages, exit statuses and strict number parsing. Messages go to stderr under
   that name, help and version to stdout. Normal endings and the two fatal ones pass through
   tool_finish, which flushes stdout and may change the status, so tool_init has to come first. The
   parsers touch neither global and report bad input by returning false. */
static const char* g_name = "tovra";
static const char* g_usage = "";

void tool_init(const char* name, const char* usage) {
  /* Only the pointers are stored, so both strings must outlive the last message. */
  g_name = name;
  g_usage = usage;
}

int tool_finish(int status) {
  /* ferror catches a write that failed earlier, even when this last flush has nothing left to
     write. */
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "%s: cannot write the output: %s\n", g_name,
            strerror(errno != 0 ? errno : EIO));
    /* Only success is turned into a failure: a usage error keeps its 2. */
    return status == TOOL_OK ? TOOL_FAILURE : status;
  }
  return status;
}

int tool_print_help(void) {
  fputs(g_usage, stdout);
  return tool_finish(TOOL_OK);
}

int tool_print_version(void) {
  printf("%s %d.%d.%d\n", g_name, TOVRA_VERSION_MAJOR, TOVRA_VERSION_MINOR,
         TOVRA_VERSION_PATCH);
  return tool_finish(TOOL_OK);
}

static void vreport(const char* format, va_list args) {
  fprintf(stderr, "%s: ", g_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void tool_usage_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
  fprintf(stderr, "Try '%s --help'.\n", g_name);
  exit(tool_finish(TOOL_USAGE_ERROR));
}

void tool_failure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vreport(format, args);
  va_end(args);
  exit(tool_finish(TOOL_FAILURE));
}

/* The long option whose getopt value is `value`, if any. */
static const char* long_name(const struct option* options, int value) {
  for (; options != NULL && options->name != NULL; ++options) {
    if (options->flag == NULL && options->val == value) return options->name;
  }
  return NULL;
}

void tool_option_error(int choice, char** argv, const char* optstring,
                       const struct option* options) {
  /* optopt is 0 for a long option getopt could not match, a short option's
   * letter, or the value of the long option at fault. */
  const bool letter = optopt > ' ' && optopt < 0x7f;
  /* --help has the same value as -h, so the letter alone does not tell which was typed. For
     "--help=x" choice is '?' and 'h' is in optstring, so the tests below pass it by and the last
     call names --help. */
  const bool short_option = letter && strchr(optstring, optopt) != NULL;
  const char* name = long_name(options, optopt);
  if (optopt == 0) {
    /* As written, without "=value"; optind has moved past it. */
    const char* written = argv[optind - 1];
    const char* equals = strchr(written, '=');
    const int length =
        equals != NULL ? (int)(equals - written) : (int)strlen(written);
    tool_usage_error("unknown or ambiguous option '%.*s'", length, written);
  }
  if (choice == ':') {
    if (name != NULL && !short_option) {
      tool_usage_error("option '--%s' requires an argument", name);
    }
    tool_usage_error("option '-%c' requires an argument", optopt);
  }
  if (letter && !short_option) tool_usage_error("unknown option '-%c'", optopt);
  tool_usage_error("option '--%s' does not allow an argument",
                   name != NULL ? name : "?");
}

bool tool_parse_integer(const char* text, bool allow_negative, long long min,
                        long long max, long long* value) {
  const char* digits = text;
  if (allow_negative && *digits == '-') ++digits;
  if (*digits == '\0') return false;
  /* strtoll would also take leading blanks and a '+', so each character is checked first. A lone
     "-" has already failed as empty. */
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  /* Overflow is told apart from a genuine LLONG_MAX only by errno, which strtoll does not clear. */
  errno = 0;
  char* end = NULL;
  const long long parsed = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || parsed < min || parsed > max) return false;
  *value = parsed;
  return true;
}

bool tool_parse_u64(const char* text, uint64_t* value) {
  if (*text == '\0') return false;
  /* Keeps out "-1", which strtoull would accept and wrap to a huge value. */
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  errno = 0;
  char* end = NULL;
  const unsigned long long parsed = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}
