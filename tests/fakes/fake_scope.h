// SPDX-License-Identifier: Apache-2.0
// Marks code that runs inside a fake, so that allocation counting sees only
// what the library itself allocates.
#ifndef TOVRA_TESTS_FAKES_FAKE_SCOPE_H_
#define TOVRA_TESTS_FAKES_FAKE_SCOPE_H_

namespace tovra::testing {

inline thread_local int gFakeDepth = 0;

struct FakeScope {
  FakeScope() { ++gFakeDepth; }
  ~FakeScope() { --gFakeDepth; }
  FakeScope(const FakeScope&) = delete;
  FakeScope& operator=(const FakeScope&) = delete;
};

inline bool insideFake() { return gFakeDepth != 0; }

}  // namespace tovra::testing

#endif  // TOVRA_TESTS_FAKES_FAKE_SCOPE_H_
