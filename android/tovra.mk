# SPDX-License-Identifier: Apache-2.0
# Include from the device's device.mk:
#   $(call inherit-product, vendor/tovra/android/tovra.mk)
# where vendor/tovra is this repository's place in the tree (adapt both the
# path below and the one above).
TOVRA_DIR := vendor/tovra

# The library and its tools, on the vendor partition.
PRODUCT_PACKAGES += \
    libtovra \
    tovractl \
    tovra-driver-check

# The tests are built with `m libtovra_unit_tests` and run with atest; they
# are not part of the image.

# The node's type, the client attribute and the example client.
BOARD_VENDOR_SEPOLICY_DIRS += $(TOVRA_DIR)/android/sepolicy
