# SPDX-License-Identifier: Apache-2.0
# Include from the device's BoardConfig.mk, after any line that assigns
# BOARD_VENDOR_SEPOLICY_DIRS with := (which would drop what is added here):
#   include vendor/tovra/android/BoardConfig.tovra.mk
# where vendor/tovra is this repository's place in the tree; the file works
# out its own folder and reads no variable set elsewhere.
# The folder is found from this file's own place, so that it needs nothing
# set before it (make's global scope is shared by the whole tree).
TOVRA_BOARD_DIR := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))

# The node's type, the client attribute and the example client.
BOARD_VENDOR_SEPOLICY_DIRS += $(TOVRA_BOARD_DIR)/sepolicy
