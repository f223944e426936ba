// SPDX-License-Identifier: Apache-2.0
// One driver event, built once per command: the event sink renders it as a
// JSON object or as a short line for people, and the trace takes its fields.
#ifndef TOVRA_EMU_EVENT_H_
#define TOVRA_EMU_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovra::emu {

// A named value, written as JSON in an events file and as text in a short
// line ("threads [7,42]" for "threads":[7,42]).
struct EventField {
  std::string name;
  std::string json;
  std::string text;
};

EventField numberField(const std::string& name, uint64_t value);
// A string: quoted in JSON, bare in text.
EventField textField(const std::string& name, const std::string& value);
EventField numbersField(const std::string& name,
                        const std::vector<int64_t>& values);
EventField textsField(const std::string& name,
                      const std::vector<std::string>& values);
// Pairs, as objects {"KEY":first,"VALUE":second} in JSON, first:second in
// text.
EventField pairsField(const std::string& name, const std::string& key,
                      const std::string& value,
                      const std::vector<std::pair<int64_t, int64_t>>& pairs);

struct Event {
  std::string op;
  // The file a command came on; none for the emulator's own "exit".
  std::optional<uint64_t> file;
  std::optional<uint64_t> qosId;
  std::vector<EventField> fields;
  // The command's answer: 0 or an errno (0 for "exit", the emulator's own).
  int result = 0;
  std::vector<std::string> violations;

  // "qos_id", the fields, "result" and "violations" as JSON members,
  // without braces: an events line's body and a trace instant's args.
  std::string jsonMembers() const;
  // A line without its number, which the sink puts first: the JSON object
  // after "{\"seq\":N", or the short line after "tovra-emu: #N".
  std::string jsonAfterSeq(double tMs) const;
  std::string textAfterSeq() const;
};

}  // namespace tovra::emu

#endif  // TOVRA_EMU_EVENT_H_
