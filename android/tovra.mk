# SPDX-License-Identifier: Apache-2.0
# Include from the device's device.mk:
#   $(call inherit-product, vendor/tovra/android/tovra.mk)
# where vendor/tovra is this repository's place in the tree. Nothing here
# depends on that path.

# The library, on the vendor partition of every build.
PRODUCT_PACKAGES += \
    libtovra

# The bring-up tools, on debuggable builds only (eng, userdebug).
PRODUCT_PACKAGES_DEBUG += \
    tovractl \
    tovra-driver-check

# The tests are built with `m libtovra_unit_tests` and run with atest; they
# are not part of the image.

# The policy is a board setting: include android/BoardConfig.tovra.mk from
# the device's BoardConfig.mk (see docs/integration.md).
