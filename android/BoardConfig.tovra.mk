# SPDX-License-Identifier: Apache-2.0
# Include from the device's BoardConfig.mk, after any line that assigns
# BOARD_VENDOR_SEPOLICY_DIRS with := (which would drop what is added here):
#   include vendor/tovra/android/BoardConfig.tovra.mk
# where vendor/tovra is this repository's place in the tree.
TOVRA_DIR ?= vendor/tovra

# The node's type, the client attribute and the example client.
BOARD_VENDOR_SEPOLICY_DIRS += $(TOVRA_DIR)/android/sepolicy
