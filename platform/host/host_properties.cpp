// SPDX-License-Identifier: Apache-2.0
// Host stand-in for libcutils' property_get. A property is read from the
// environment variable named ANDROID_PROP_ followed by the key with every
// character other than a letter or digit turned into '_':
//   debug.tovra.loglevel  ->  ANDROID_PROP_debug_tovra_loglevel
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "host_platform.h"

namespace {

constexpr size_t kPropertyValueMax = 92;
constexpr char kEnvironmentPrefix[] = "ANDROID_PROP_";
constexpr size_t kPropertyKeyMax = 256;

size_t copyValue(char* value, const char* text) {
  const size_t length = std::min(std::strlen(text), kPropertyValueMax - 1);
  std::memcpy(value, text, length);
  value[length] = '\0';
  return length;
}

}  // namespace

extern "C" TOVRA_HOST_EXPORT int property_get(const char* key, char* value,
                                              const char* default_value) {
  char name[sizeof(kEnvironmentPrefix) + kPropertyKeyMax];
  size_t length = sizeof(kEnvironmentPrefix) - 1;
  std::memcpy(name, kEnvironmentPrefix, length);
  for (const char* c = key; *c != '\0' && length < sizeof(name) - 1; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    name[length++] = std::isalnum(ch) ? static_cast<char>(ch) : '_';
  }
  name[length] = '\0';
  // The environment is the host's property store; nothing here changes it.
  const char* text = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (text == nullptr || *text == '\0') {
    text = default_value != nullptr ? default_value : "";
  }
  return static_cast<int>(copyValue(value, text));
}
