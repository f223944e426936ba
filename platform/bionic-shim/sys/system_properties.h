/* SPDX-License-Identifier: Apache-2.0 */
/* The one bionic header that libcutils' cutils/properties.h includes, for
 * compiling Android-only code against glibc on a host: only the two limits
 * that cutils takes from it, with bionic's values. */
#ifndef TOVRA_PLATFORM_BIONIC_SHIM_SYS_SYSTEM_PROPERTIES_H_
#define TOVRA_PLATFORM_BIONIC_SHIM_SYS_SYSTEM_PROPERTIES_H_

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92

#endif /* TOVRA_PLATFORM_BIONIC_SHIM_SYS_SYSTEM_PROPERTIES_H_ */
