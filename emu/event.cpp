// SPDX-License-Identifier: Apache-2.0
#include "event.h"

#include <cstdio>

#include "names.h"
#include "output_text.h"

namespace tovra::emu {
namespace {

// Builds the printable forms of one driver event. Each field builder renders its value twice, as
// finished JSON and as short text, and the Event methods only join these pieces. jsonMembers makes
// the common JSON body, which jsonAfterSeq puts after the time, op and file; textAfterSeq joins
// the text halves into the line for people. Both leave out the sequence number, so their results
// start with a comma or a space and are not complete lines on their own.
std::string resultText(int result, bool json) {
  if (result == 0) return "0";
  return json ? jsonString(errnoName(result)) : errnoName(result);
}

// Takes one renderer per form, so that an element can be quoted in JSON and bare in text. An empty
// vector gives [] in both.
template <typename T, typename Json, typename Text>
EventField listField(const std::string& name, const std::vector<T>& values,
                     Json json, Text text) {
  EventField field{name, "[", "["};
  for (size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each element but the first, so {7, 42} becomes [7,42] with no trailing
    // comma.
    field.json += (i ? "," : "") + json(values[i]);
    field.text += (i ? "," : "") + text(values[i]);
  }
  field.json += "]";
  field.text += "]";
  return field;
}

}  // namespace

EventField numberField(const std::string& name, uint64_t value) {
  return {name, std::to_string(value), std::to_string(value)};
}

EventField textField(const std::string& name, const std::string& value) {
  return {name, jsonString(value), value};
}

EventField numbersField(const std::string& name,
                        const std::vector<int64_t>& values) {
  const auto number = [](int64_t value) { return std::to_string(value); };
  return listField(name, values, number, number);
}

EventField textsField(const std::string& name,
                      const std::vector<std::string>& values) {
  return listField(name, values, jsonString,
                   [](const std::string& value) { return value; });
}

EventField pairsField(const std::string& name, const std::string& key,
                      const std::string& value,
                      const std::vector<std::pair<int64_t, int64_t>>& pairs) {
  using Pair = std::pair<int64_t, int64_t>;
  // Capturing by reference is enough, since listField calls both lambdas before it returns. With
  // key "a" and value "b", the pair (3, 50) becomes {"a":3,"b":50} in JSON and 3:50 in text.
  return listField(
      name, pairs,
      [&](const Pair& pair) {
        return "{" + jsonString(key) + ":" + std::to_string(pair.first) + "," +
               jsonString(value) + ":" + std::to_string(pair.second) + "}";
      },
      [](const Pair& pair) {
        return std::to_string(pair.first) + ":" + std::to_string(pair.second);
      });
}

std::string Event::jsonMembers() const {
  std::string members;
  const auto add = [&members](const std::string& name,
                              const std::string& value) {
    members += (members.empty() ? "" : ",") + jsonString(name) + ":" + value;
  };
  // Tests whether an id is present, not its value, so an id of 0 is still written.
  if (qosId) add("qos_id", jsonString(hex(*qosId)));
  // field.json is already rendered; quoting it again would turn a list into a string.
  for (const EventField& field : fields) add(field.name, field.json);
  add("result", resultText(result, true));
  add("violations", jsonList(violations, true));
  return members;
}

std::string Event::jsonAfterSeq(double tMs) const {
  char time[32];
  snprintf(time, sizeof(time), "%.3f", tMs);
  std::string line =
      std::string(",\"t_ms\":") + time + ",\"op\":" + jsonString(op);
  if (file) line += ",\"file\":" + std::to_string(*file);
  const std::string members = jsonMembers();
  // The last brace closes the object that the sink opens before the number.
  return line + (members.empty() ? "" : ",") + members + "}";
}

std::string Event::textAfterSeq() const {
  std::string line = " " + op;
  if (file) line += " file " + std::to_string(*file);
  if (qosId) line += " qos_id " + hex(*qosId);
  for (const EventField& field : fields) {
    line += " " + field.name + " " + field.text;
  }
  line += " -> " + resultText(result, false);
  // Each violation takes a line of its own, so one numbered event can span several lines in this
  // form.
  for (const std::string& violation : violations) {
    line += "\n  violation: " + violation;
  }
  return line;
}

}  // namespace tovra::emu
