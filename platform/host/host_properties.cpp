// SPDX-License-Identifier: Apache-2.0
// Host stand-in for libcutils' property_get. A property is read from the
// environment variable named ANDROID_PROP_ followed by the key with every
// character other than a letter or digit turned into '_':
//   debug.tovra.loglevel  ->  ANDROID_PROP_debug_tovra_loglevel
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host_platform.h"

namespace {

constexpr size_t kPropertyValueMax = 92;  // PROPERTY_VALUE_MAX
constexpr char kEnvironmentPrefix[] = "ANDROID_PROP_";

// ASCII only: a locale must not decide which bytes count as letters.
bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

// Returns the length of the value written, at most 91: the property's value,
// or the default when it is not set or empty, cut to 91 characters.
extern "C" TOVRA_HOST_EXPORT int property_get(const char* key, char* value,
                                              const char* default_value) {
  // As long as the key, so that two keys never share a variable by
  // truncation; on the stack unless the key is very long.
  const size_t keyLength = std::strlen(key);
  const size_t nameSize = sizeof(kEnvironmentPrefix) + keyLength;
  char stackName[256];
  std::string heapName;
  char* name = stackName;
  if (nameSize > sizeof(stackName)) {
    heapName.resize(nameSize);
    name = heapName.data();
  }
  std::memcpy(name, kEnvironmentPrefix, sizeof(kEnvironmentPrefix) - 1);
  char* cursor = name + sizeof(kEnvironmentPrefix) - 1;
  for (size_t i = 0; i < keyLength; ++i) {
    const unsigned char ch = static_cast<unsigned char>(key[i]);
    *cursor++ = isAsciiAlnum(ch) ? static_cast<char>(ch) : '_';
  }
  *cursor = '\0';
  // The environment is the host's property store; nothing here changes it.
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') {
    text = default_value != nullptr ? default_value : "";
  }
  const size_t length = std::min(std::strlen(text), kPropertyValueMax - 1);
  std::memcpy(value, text, length);
  value[length] = '\0';
  return static_cast<int>(length);
}
