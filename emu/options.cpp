// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <getopt.h>
#include <grp.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tool_common.h"

namespace tovra::emu {
namespace {

// Whether two paths name one file (both existing).
bool sameFile(const std::string& a, const std::string& b) {
  // Device and inode are compared, so a symlink, a hard link or another spelling of a path still
  // counts as the same file. If either stat fails, as for a file not yet created, the answer is
  // false.
  struct stat first {
  }, second{};
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Callers rely on this not returning: they dereference their optionals right after the check, with
// no else branch. The message goes through "%s", so a percent sign in the user's text is not read
// as a format.
[[noreturn]] void usageError(const std::string& message) {
  tool_usage_error("%s", message.c_str());
}

std::optional<uint64_t> parseUnsigned(const std::string& text) {
  uint64_t value = 0;
  if (!tool_parse_u64(text.c_str(), &value)) return std::nullopt;
  return value;
}

// An id in decimal, or in hex after 0x, as the library's log and the
// events print ids (in hex, without the 0x).
std::optional<uint64_t> parseId(const std::string& text) {
  // A bare "0x" is too short for this branch and goes to the decimal parser.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    // Sixteen hex digits fill 64 bits exactly, so stoull below cannot throw; "0x1f" gives 31.
    // Leading zeros count towards the sixteen. The digit check also stops a second "0x", which
    // stoull would accept in base 16.
    if (digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::nullopt;
    return std::stoull(digits, nullptr, 16);
  }
  return parseUnsigned(text);
}

// A group by name, as /etc/group gives it, or by number.
gid_t parseGroup(const std::string& text) {
  // Tried before the name lookup, so text that parses as a number is never looked up as a group
  // name.
  if (const auto number = parseUnsigned(text)) {
    // The largest 32-bit value is left out because it is (gid_t)-1, which calls such as chown take
    // as "leave unchanged"; 4294967294 is the last number accepted.
    if (*number < 0xffffffffu) return static_cast<gid_t>(*number);
    usageError("--node-group: '" + text + "' is not a group number");
  }
  // Read once, at start-up, before any thread exists.
  const group* entry = getgrnam(text.c_str());  // NOLINT(concurrency-mt-unsafe)
  if (entry == nullptr) {
    usageError("--node-group: no group '" + text +
               "' in this system's group "
               "database (give a name or a number)");
  }
  return entry->gr_gid;
}

// An octal mode of the permission bits alone, as chmod takes it.
mode_t parseMode(const std::string& text) {
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so a stale value would refuse a good mode.
  errno = 0;
  const unsigned long mode = strtoul(text.c_str(), &end, 8);
  // "0660" gives 432, while "0680" stops at the 8 and is refused through end. The first character
  // must be a digit because strtoul itself would skip spaces and take a sign.
  if (text.empty() || *end != '\0' || errno != 0 || mode > 0777 ||
      !isdigit(static_cast<unsigned char>(text[0]))) {
    usageError("--node-mode: '" + text +
               "' is not an octal mode from 0 to 0777 (such as 0660)");
  }
  return static_cast<mode_t>(mode);
}

// Splits "CMD=VALUE" and resolves CMD.
std::pair<Operation, std::string> splitRule(const char* option,
                                            const std::string& text) {
  // Only the first '=' splits, so a later one stays in the value, and the value may be empty; the
  // caller has to check it.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    usageError(std::string("--") + option + " wants CMD=VALUE, not '" + text +
               "'");
  }
  const std::string name = text.substr(0, equals);
  const auto operation = parseOperation(name);
  if (!operation) {
    usageError(std::string("--") + option + ": unknown command '" + name +
               "' (open, create, request or delete)");
  }
  return {*operation, text.substr(equals + 1)};
}

// "request=EINVAL@3" gives kRequest, EINVAL and 3; without the "@3" the count stays 0, which
// FailRule reads as every command.
FailRule parseFailRule(const std::string& text) {
  auto [operation, value] = splitRule("fail", text);
  uint64_t nth = 0;
  const size_t at = value.find('@');
  if (at != std::string::npos) {
    const auto parsed = parseUnsigned(value.substr(at + 1));
    // An explicit 0 is refused, since it would otherwise silently mean every command.
    if (!parsed || *parsed == 0) {
      usageError("--fail: '" + value.substr(at + 1) +
                 "' is not a positive count");
    }
    nth = *parsed;
    value = value.substr(0, at);
  }
  const auto error = parseErrno(value);
  if (!error) usageError("--fail: unknown errno '" + value + "'");
  // parseErrno takes numbers up to 4095, so "request=600" gets this far and is refused here.
  if (const std::string why = undeliverableErrno(*error, operation);
      !why.empty()) {
    usageError("--fail: " + value + " cannot reach the client through FUSE (" +
               why + "); use an errno from 1 to 511 other than ENOSYS" +
               (operation == Operation::kOpen ? ", ECHILD and ESTALE" : ""));
  }
  return {operation, *error, nth};
}

}  // namespace

// Scans twice with getopt_long, before and after "run", and then checks what depends on several
// options together. Bad input ends in usageError; --help and --version return early with exitNow
// set. getopt keeps its position in globals, so this must not run in two threads at once.
CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine line;
  const auto finished = [&line](int status) {
    line.exitNow = status;
    return line;
  };
  // Before the subcommand: only --help and --version, parsed as after it.
  {
    // Starts above every character code, so a long-only option cannot collide with 'h', '?' or
    // ':'.
    enum { kTopVersion = 256 };
    // The '+' stops the scan at the first word that is not an option, here the subcommand; the ':'
    // makes a missing argument come back as ':' rather than '?'.
    static const char kTopShortOptions[] = "+:h";
    const option topOptions[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kTopVersion},
                                 {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int choice;
    while ((choice = getopt_long(argc, argv, kTopShortOptions, topOptions,
                                 nullptr)) != -1) {
      if (choice == 'h') return finished(tool_print_help());
      if (choice == kTopVersion) return finished(tool_print_version());
      tool_option_error(choice, argv, kTopShortOptions, topOptions);
    }
  }
  if (optind >= argc || strcmp(argv[optind], "run") != 0) {
    usageError(optind >= argc
                   ? "missing the subcommand 'run'"
                   : std::string("unknown subcommand '") + argv[optind] + "'");
  }
  const int runIndex = optind;

  enum {
    kEvents = 256,
    kTrace,
    kFirstId,
    kFail,
    kDelay,
    kNodeMode,
    kNodeGroup,
    kVersion
  };
  static const char kShortOptions[] = "+:h";
  const option options[] = {
      {"events", required_argument, nullptr, kEvents},
      {"trace", required_argument, nullptr, kTrace},
      {"first-id", required_argument, nullptr, kFirstId},
      {"fail", required_argument, nullptr, kFail},
      {"delay", required_argument, nullptr, kDelay},
      {"node-mode", required_argument, nullptr, kNodeMode},
      {"node-group", required_argument, nullptr, kNodeGroup},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  // Restarts getopt's scan just after "run".
  optind = runIndex + 1;
  int choice;
  while ((choice = getopt_long(argc, argv, kShortOptions, options, nullptr)) !=
         -1) {
    switch (choice) {
      case kEvents:
        line.eventsPath = optarg;
        // Kept apart from the path so that an empty name can be told from an absent option after
        // the loop.
        line.hasEventsPath = true;
        break;
      case kTrace:
        // Refused at once because an empty tracePath is what stands for no trace.
        if (*optarg == '\0') usageError("--trace wants a file name, not ''");
        line.tracePath = optarg;
        break;
      case kFirstId: {
        const std::string text = optarg;
        const auto id = parseId(text);
        if (!id && !text.empty() &&
            text.find_first_not_of("0123456789") == std::string::npos) {
          usageError("--first-id: '" + text +
                     "' is above the largest id, 18446744073709551615");
        }
        if (!id) usageError("--first-id: '" + text + "' is not a number");
        line.driver.firstQosId = *id;
        break;
      }
      case kFail:
        // Rules add up over repeated --fail options, whereas a repeated --delay for the same
        // command replaces the earlier one.
        line.driver.failures.push_back(parseFailRule(optarg));
        break;
      case kDelay: {
        auto [operation, value] = splitRule("delay", optarg);
        const auto ms = parseUnsigned(value);
        // The limit, ten minutes, also keeps the cast to unsigned below from losing bits.
        if (!ms || *ms > 600000)
          usageError("--delay: '" + value +
                     "' is not a number of milliseconds");
        line.driver.delaysMs[operation] = static_cast<unsigned>(*ms);
        break;
      }
      case kNodeMode:
        line.node.mode = parseMode(optarg);
        break;
      case kNodeGroup:
        line.node.group = parseGroup(optarg);
        break;
      case 'h':
        return finished(tool_print_help());
      case kVersion:
        return finished(tool_print_version());
      default:
        tool_option_error(choice, argv, kShortOptions, options);
    }
  }
  if (optind >= argc) usageError("missing the COMMAND to run");
  if (line.hasEventsPath && line.eventsPath.empty()) {
    usageError("--events wants a file name, not ''");
  }
  // Checked after the loop because the two options may come in either order. The plain string
  // comparison covers files that do not exist yet, for which sameFile says false.
  if (line.hasEventsPath && !line.tracePath.empty() &&
      (line.eventsPath == line.tracePath ||
       sameFile(line.eventsPath, line.tracePath))) {
    usageError("--events and --trace name the same file, '" + line.eventsPath +
               "'; each needs a file of its own");
  }

  // For "tovra-emu run --events e.json ls -l" this is 4, the index of "ls"; the '+' in the short
  // options leaves "-l" to the command.
  line.commandIndex = optind;
  return line;
}

}  // namespace tovra::emu
