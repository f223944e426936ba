// SPDX-License-Identifier: Apache-2.0
#include "property_script.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fake_scope.h"
#include "sentinel_errno.h"

namespace tovra::testing {

// Answers property_get from one script shared by the whole process and guarded by a mutex. Raw
// bytes win over a set value, and a non-empty value wins over the caller's default. set() leaves
// raw bytes in place, so a test that goes back to ordinary values has to call reset() first.
PropertyScript& PropertyScript::instance() {
  static PropertyScript* script = new PropertyScript();
  return *script;
}

void PropertyScript::reset() {
  std::lock_guard<std::mutex> lock(mMutex);
  mValue.reset();
  mRaw.reset();
  mQueries.clear();
}

void PropertyScript::setRawBuffer(std::string bytes) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRaw = std::move(bytes);
}

void PropertyScript::set(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mValue = std::move(value);
}

std::vector<PropertyQuery> PropertyScript::queries() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueries;
}

int PropertyScript::answer(const char* key, char* value,
                           const char* defaultValue) {
  FakeScope scope;
  std::lock_guard<std::mutex> lock(mMutex);
  mQueries.push_back({key, defaultValue != nullptr ? defaultValue : ""});
  if (mRaw) {
    // With 92 or more raw bytes the result is 92, one more than the text path below can return.
    const size_t size = std::min<size_t>(mRaw->size(), 92);
    std::memcpy(value, mRaw->data(), size);
    return static_cast<int>(size);
  }
  const std::string text = mValue && !mValue->empty()
                               ? *mValue
                               : (defaultValue != nullptr ? defaultValue : "");
  // One byte stays free for the terminator: a 100-character value is cut to 91, value[91] ends it
  // and 91 is returned.
  const size_t length = std::min<size_t>(text.size(), 91);
  std::memcpy(value, text.data(), length);
  value[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace tovra::testing

extern "C" int property_get(const char* key, char* value,
                            const char* default_value) {
  const int length = tovra::testing::PropertyScript::instance().answer(
      key, value, default_value);
  errno = tovra::testing::kPropertySentinelErrno;
  return length;
}
