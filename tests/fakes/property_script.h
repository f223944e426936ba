// SPDX-License-Identifier: Apache-2.0
// A scripted property_get: answers every key with one scripted value, or with
// the caller's default when the value is unset or empty, and records what it
// was asked.
#ifndef TOVRA_TESTS_FAKES_PROPERTY_SCRIPT_H_
#define TOVRA_TESTS_FAKES_PROPERTY_SCRIPT_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovra::testing {

struct PropertyQuery {
  std::string key;
  std::string defaultValue;
};

class PropertyScript {
 public:
  static PropertyScript& instance();
  void reset();
  void set(std::optional<std::string> value);
  // A property_get that writes exactly these bytes (up to the buffer's 92)
  // and no terminator: one that fills the whole buffer.
  void setRawBuffer(std::string bytes);
  std::vector<PropertyQuery> queries() const;
  int answer(const char* key, char* value, const char* defaultValue);

 private:
  mutable std::mutex mMutex;
  std::optional<std::string> mValue;
  std::optional<std::string> mRaw;
  std::vector<PropertyQuery> mQueries;
};

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_PROPERTY_SCRIPT_H_
