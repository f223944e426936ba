/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the three command-line tools share, so that they behave alike: help
 * and version on stdout with a checked flush, one wording for usage errors
 * and getopt's complaints, strict number parsing, and exit statuses 0 (done),
 * 1 (failed, or the output could not be written) and 2 (usage error).
 */
#ifndef TOVRA_TOOLS_TOOL_COMMON_H_
#define TOVRA_TOOLS_TOOL_COMMON_H_

#include <getopt.h>
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TOOL_OK = 0, TOOL_FAILURE = 1, TOOL_USAGE_ERROR = 2 };

/* The tool's name for messages and its --help text. Call first. */
void tool_init(const char* name, const char* usage);

/* Print the help or "NAME VERSION" on stdout; return the exit status: 0, or
 * 1 with a message when stdout could not be written. */
int tool_print_help(void);
int tool_print_version(void);

/* Flushes stdout; a write error turns `status` 0 into 1, with a message. */
int tool_finish(int status);

/* "NAME: message" on stderr, then exit: status 2 with a hint to --help, or
 * status 1. */
__attribute__((noreturn, format(printf, 1, 2))) void tool_usage_error(
    const char* format, ...);
__attribute__((noreturn, format(printf, 1, 2))) void tool_failure(
    const char* format, ...);

/* For getopt_long run with opterr = 0 and an optstring that starts with ':'
 * (after any '+'): the usage error for the ':' or '?' it returned, naming
 * the option as the user wrote it: "option '--node' requires an argument",
 * "unknown option '-V'", "unknown or ambiguous option '--bogus'". Long
 * options are accepted abbreviated where the abbreviation is unambiguous,
 * as getopt_long does. */
__attribute__((noreturn)) void tool_option_error(int choice, char** argv,
                                                 const char* optstring,
                                                 const struct option* options);

/* Decimal digits only, with a leading '-' when allow_negative; no blanks,
 * no '+', nothing after the number; within [min, max]. */
bool tool_parse_integer(const char* text, bool allow_negative, long long min,
                        long long max, long long* value);
/* The same for an unsigned 64-bit number, 0 to UINT64_MAX. */
bool tool_parse_u64(const char* text, uint64_t* value);

#ifdef __cplusplus
}
#endif

#endif /* TOVRA_TOOLS_TOOL_COMMON_H_ */
