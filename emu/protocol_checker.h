// SPDX-License-Identifier: Apache-2.0
// The rules of the request record that hold whatever the driver's state:
// boosts, the thread count and list, the tail, the reserved bytes.
#ifndef TOVRA_EMU_PROTOCOL_CHECKER_H_
#define TOVRA_EMU_PROTOCOL_CHECKER_H_

#include <string>
#include <vector>

#include "device/qos_protocol.h"

namespace tovra::emu {

// Each broken rule, in words; empty when the record is sound.
std::vector<std::string> recordViolations(const device::QosRequest& record);

}  // namespace tovra::emu

#endif  // TOVRA_EMU_PROTOCOL_CHECKER_H_
